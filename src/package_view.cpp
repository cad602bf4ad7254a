// PackageView: the package reader of package_reader.cpp run with tiles whose segment data stay
// in the message, over the caller's bytes or a read-only mapping of a file.
#include "qor_package/package_view.hpp"

#include <cstdint>
#include <functional>
#include <utility>

#include "file_mapping.hpp"
#include "owned_copy.hpp"
#include "package_core.hpp"
#include "wire_io.hpp"

namespace qor_package {

struct PackageView::State {
    FileMapping mapping;  // map_file only
    std::span<const std::uint8_t> bytes;
    wire_io::MessageWords message;  // borrows `bytes` when aligned, else an aligned copy of the message
    Application records;            // tiles left empty
    std::vector<TileImageView> tiles;
};

PackageView::PackageView(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PackageView::PackageView(PackageView&&) noexcept = default;
PackageView& PackageView::operator=(PackageView&&) noexcept = default;
PackageView::~PackageView() = default;

Result<PackageView> PackageView::open(std::unique_ptr<State> state) {
    // A mapped file gives back what lies behind each decoded tile's data.
    FileMapping& mapping = state->mapping;
    const std::function<void(const TileImageView&)> release_behind = [&mapping](const TileImageView& tile) {
        for (const SegmentView& segment : tile.segments) mapping.release_before(segment.data.data());
    };
    auto message = read_package(state->bytes, state->records, state->tiles, release_behind, mapping.descriptor());
    mapping.close_descriptor();
    if (!message) return std::unexpected(std::move(message.error()));
    state->message = std::move(*message);
    return PackageView(std::move(state));
}

Result<PackageView> PackageView::read(std::span<const std::uint8_t> bytes) {
    auto state = std::make_unique<State>();
    state->bytes = bytes;
    return open(std::move(state));
}

Result<PackageView> PackageView::map_file(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    if (auto mapped = state->mapping.map(path); !mapped) return std::unexpected(std::move(mapped.error()));
    state->bytes = state->mapping.bytes();
    return open(std::move(state));
}

std::span<const std::uint8_t> PackageView::bytes() const noexcept { return state_->bytes; }

const Application& PackageView::records() const noexcept { return state_->records; }

std::span<const TileImageView> PackageView::tiles() const noexcept { return state_->tiles; }

Result<std::vector<std::uint8_t>> PackageView::tile_image(std::uint32_t physical_tile) const {
    return qor_package::tile_image(tiles(), physical_tile);
}

Application PackageView::to_application() const {
    Application app = state_->records;
    copy_value(state_->tiles, app.tiles);
    return app;
}

}  // namespace qor_package
