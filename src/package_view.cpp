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

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "package_core.hpp"
#include "wire_io.hpp"

namespace qor_package {

namespace {

// The owned record of a view record: each field copied into the owned record's field of the
// same name (both Fields declarations list the same names in the same order).
template <class Owned, class View>
Owned owned_copy(const View& view);

template <class T>
void copy_value(const T& from, T& to) {
    to = from;
}
void copy_value(std::span<const std::uint8_t> from, std::vector<std::uint8_t>& to) {
    to.assign(from.begin(), from.end());
}
template <class View, class Owned>
    requires(!std::same_as<View, Owned>)
void copy_value(const std::vector<View>& from, std::vector<Owned>& to) {
    to.reserve(from.size());
    for (const View& element : from) to.push_back(owned_copy<Owned>(element));
}

template <class Owned, class View>
Owned owned_copy(const View& view) {
    static_assert(field_names<Owned>() == field_names<View>());
    Owned owned;
    std::apply(
        [&](const auto&... to) {
            std::apply([&](const auto&... from) { (copy_value(view.*(from.member), owned.*(to.member)), ...); },
                       Fields<View>::fields);
        },
        Fields<Owned>::fields);
    return owned;
}

}  // namespace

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

Result<std::vector<std::uint8_t>> PackageView::tile_image(std::uint32_t physical_tile) const {
    return qor_package::tile_image(tiles(), physical_tile);
}

Application PackageView::to_application() const { return owned_copy<Application>(state_->records); }

}  // namespace qor_package
