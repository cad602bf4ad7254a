// PackageView: the package reader of package_reader.cpp run with tiles whose segment data stay
// in the message, over the caller's bytes or a read-only mapping of a file.
//
// A mapped file's tiles' segment lists are read through its descriptor with pread
// (segment_lists.hpp), since reaching each through the mapping costs a page fault per tile.
// Where that cannot be done (an unusual encoding), decoding goes through the mapping and reads
// a little of every 624 KiB of a full device's package: the mapping then gives back what lies
// behind the decoder as it goes (MappedFile::release_before), so that the view's resident
// memory stays near one window however large the file.
#include "qor_package/package_view.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "owned_copy.hpp"
#include "package_core.hpp"
#include "wire_io.hpp"

namespace qor_package {

struct PackageView::State {
    std::optional<MappedFile> mapping;  // a view of a mapped file only
    std::span<const std::uint8_t> bytes;
    wire_io::MessageWords message;  // borrows `bytes` when aligned, else an aligned copy of the message
    ApplicationView records;
};

PackageView::PackageView(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PackageView::PackageView(PackageView&&) noexcept = default;
PackageView& PackageView::operator=(PackageView&&) noexcept = default;
PackageView::~PackageView() = default;

Result<PackageView> PackageView::open(std::unique_ptr<State> state) {
    std::function<void(const TileImageView&)> release_behind;
    int descriptor = -1;
    if (state->mapping) {
        // A mapped file gives back what lies behind each decoded tile's data.
        MappedFile& mapping = *state->mapping;
        release_behind = [&mapping](const TileImageView& tile) {
            for (const SegmentView& segment : tile.segments) mapping.release_before(segment.data.data());
        };
        descriptor = mapping.descriptor();
    }
    auto message = read_package(state->bytes, state->records, release_behind, descriptor);
    if (state->mapping) state->mapping->close_descriptor();
    if (!message) return std::unexpected(std::move(message.error()));
    state->message = std::move(*message);
    return PackageView(std::move(state));
}

Result<PackageView> PackageView::read(std::span<const std::uint8_t> bytes) {
    auto state = std::make_unique<State>();
    state->bytes = bytes;
    return open(std::move(state));
}

Result<PackageView> PackageView::read(MappedFile file) {
    auto state = std::make_unique<State>();
    state->bytes = state->mapping.emplace(std::move(file)).bytes();
    return open(std::move(state));
}

Result<PackageView> PackageView::map_file(const std::filesystem::path& path) {
    auto mapped = MappedFile::map(path);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return read(std::move(*mapped));
}

std::span<const std::uint8_t> PackageView::bytes() const noexcept { return state_->bytes; }

const ApplicationView& PackageView::records() const noexcept { return state_->records; }

std::span<const TileImageView> PackageView::tiles() const noexcept { return state_->records.tiles; }

void PackageView::release(std::span<const std::uint8_t> bytes) const noexcept {
    if (state_->mapping) state_->mapping->release(bytes);
}

Result<std::vector<std::uint8_t>> PackageView::tile_image(std::uint32_t physical_tile) const {
    return qor_package::tile_image(tiles(), physical_tile);
}

Application PackageView::to_application() const { return owned_copy<Application>(state_->records); }

}  // namespace qor_package
