// Fuzz target for PackageView, against Application::read.
//
// For every input, from an aligned span, from an unaligned copy and from a file holding it
// (mapped, its tiles' segment lists read with pread), and with the profile plans left in the
// message from a span and from the file, the view and Application::read fail with the same
// error or both succeed. A view that reads gives the same records (its owned copy
// equal to what Application::read returns, its segment data spans into the bytes it read, in
// place when they are aligned) and the same tile images and tile errors. Its size's parts add
// up to its bytes, and it is the same as itself. Its plans read in place are those that
// Application::read decodes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <qor_package/model.hpp>
#include <qor_package/package_diff.hpp>
#include <qor_package/package_size.hpp>
#include <qor_package/package_view.hpp>

#include "fuzz_check.hpp"
#include "owned_copy.hpp"
#include "support/memory_file.hpp"

using namespace qor_package;
using qor_package::fuzz::fail;
using qor_package::fuzz::require;
using Kind = qor_package::PackageError::Kind;

namespace {

bool inside(std::span<const std::uint8_t> inner, std::span<const std::uint8_t> outer) {
    return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

// `in_place`: the view's segment data point into the bytes it read.
void compare(const Result<PackageView>& view, const Result<Application>& read, bool in_place) {
    fuzz::require_error_kind(view, {Kind::Capnp, Kind::Utf8, Kind::SchemaEnum, Kind::Invalid}, "PackageView");
    if (view.has_value() != read.has_value()) {
        fail("the view and Application::read disagree on success",
             fuzz::shown(view ? read.error() : view.error()));
    }
    if (!read) {
        if (!(view.error() == read.error())) {
            fail("the view and Application::read fail differently",
                 fuzz::shown(view.error()) + " against " + fuzz::shown(read.error()));
        }
        return;
    }

    const Application& app = *read;
    require(view->to_application() == app, "the view's records differ from Application::read's");
    const WireList<TileProfilePlanView> plans = view->plans();
    require(plans.size() == app.profile_tiles.size(), "the view has a different number of plans in place");
    for (std::size_t i = 0; i < plans.size(); ++i) {
        require(owned_copy<TileProfilePlan>(plans[i]) == app.profile_tiles[i], "a plan read in place differs");
    }
    require(view->tiles().size() == app.tiles.size(), "the view has a different number of tiles");
    std::uint32_t absent_tile = 0;
    for (std::size_t t = 0; t < app.tiles.size(); ++t) {
        const TileImageView& tile = view->tiles()[t];
        for (const SegmentView& segment : tile.segments) {
            if (segment.data.empty()) continue;
            require(inside(segment.data, view->bytes()) == in_place, "segment data not where the view read them");
        }
        require(view->tile_image(tile.physical_tile) == app.tile_image(tile.physical_tile),
                "the view's tile image differs");
        if (tile.physical_tile == absent_tile) ++absent_tile;
    }
    if (std::none_of(app.tiles.begin(), app.tiles.end(), [&](const TileImage& t) { return t.physical_tile == absent_tile; })) {
        require(view->tile_image(absent_tile) == app.tile_image(absent_tile), "the view's unknown tile differs");
    }

    const auto size = package_size(*view);
    require(size.has_value(), "package_size fails on a package that reads");
    std::uint64_t parts = 0;
    for (const SizePart& part : size->parts) parts += part.bytes;
    require(parts == view->bytes().size(), "the size's parts do not add up to the bytes");
    if (view->plans_kept() == ProfilePlans::in_message) {
        // The plans counted from the runs their check found, as the walk of them counts them.
        const auto walked = PackageView::read(view->bytes());
        require(walked.has_value(), "a package that reads in place does not read decoded");
        const auto walked_size = package_size(*walked);
        require(walked_size.has_value() && walked_size->parts == size->parts,
                "the size's parts differ from those of the plans walked");
    }
    require(diff(*view, *view).empty() && diff(app, app).empty(), "a package differs from itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer's input is a fresh allocation: 8-byte aligned.
    const std::span<const std::uint8_t> input(data, size);
    const Result<Application> read = Application::read(input);
    compare(PackageView::read(input), read, true);

    std::vector<std::uint8_t> shifted(size + 1);
    if (size != 0) std::memcpy(shifted.data() + 1, data, size);
    compare(PackageView::read(std::span<const std::uint8_t>(shifted).subspan(1)), read, false);

    const test::MemoryFile file(input);
    compare(PackageView::map_file(file.path()), read, true);

    // Plans left in the message: to_application() decodes them again.
    compare(PackageView::read(input, ProfilePlans::in_message), read, true);
    compare(PackageView::map_file(file.path(), ProfilePlans::in_message), read, true);
    return 0;
}
