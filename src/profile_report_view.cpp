// ProfileReportView: the report checked once (quick_check_report, or where that does not decide
// the decoder of ProfileReport::read), then read in place with pointer arithmetic
// (detail/wire_places.hpp, detail/report_elements.hpp), over the caller's bytes or a mapped file.
#include "qor_package/profile_report_view.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "huge_pages.hpp"
#include "owned_copy.hpp"
#include "qor_package/profile_walk.hpp"
#include "profile_report_core.hpp"
#include "wire_io.hpp"
#include "qor_package/detail/wire_places.hpp"

namespace qor_package {

namespace {

using wire_places::element;
using wire_places::Segments;
using wire_places::StructPlace;
using wire_places::struct_at;
using wire_places::struct_list_at;
using wire_places::text_at;

// Gives back the whole blocks of huge-page size (the mapping starts on one) that hold any byte
// of [from, to], given in either order; nothing for addresses outside the mapping.
void release_blocks(const MappedFile& mapping, const std::uint8_t* from, const std::uint8_t* to) noexcept {
    const std::span<const std::uint8_t> file = mapping.bytes();
    const auto base = reinterpret_cast<std::uintptr_t>(file.data());
    auto low = reinterpret_cast<std::uintptr_t>(from);
    auto high = reinterpret_cast<std::uintptr_t>(to);
    if (low > high) std::swap(low, high);
    if (low < base || high - base >= file.size()) return;
    constexpr std::size_t block = huge_pages::huge_page_bytes;
    const std::size_t first = (low - base) & ~(block - 1);
    const std::size_t last = std::min<std::size_t>(((high - base) | (block - 1)) + 1, file.size());
    mapping.release(file.subspan(first, last - first));
}

// The longest text and step list of the tiles' samples, for a message that the message layer
// has checked (its shapes are not all the quick check's): read by a visit without limits.
wire_places::VisitLimits longest_found(const std::vector<TileProfileView>& tiles) {
    wire_places::VisitLimits found{.text_bytes = 0, .step_list_elements = 0};
    const auto text = [&](std::string_view seen) { found.text_bytes = std::max<std::uint64_t>(found.text_bytes, seen.size()); };
    const auto list = [&](std::size_t count) {
        found.step_list_elements = std::max(found.step_list_elements, static_cast<std::uint32_t>(count));
    };
    for (const TileProfileView& tile : tiles) {
        for (const CycleSampleView sample : tile.samples) detail::visit_step_sizes(sample.step, text, list);
    }
    return found;
}

}  // namespace

namespace detail {

// The report's tiles, found once when the view is made: a pass over the tiles (choosing them,
// counting their samples) then reads no page of the message, where reading each sample list's
// tag would fault in a page (and the kernel maps the pages around it too) per tile.
struct TileViews {
    std::vector<TileProfileView> tiles;
    std::vector<std::uint32_t> first_readings;  // each tile's first start_cycle; 0 for a tile without samples
};

// The one list of tiles is the root's, whose place points to the view's TileViews.
template <>
TileProfileView wire_element(const WireListPlace& place, std::uint32_t index) noexcept {
    return static_cast<const TileViews*>(place.message)->tiles[index];
}

}  // namespace detail

struct ProfileReportView::State {
    std::optional<MappedFile> mapping;  // a view of a mapped file only
    std::span<const std::uint8_t> bytes;
    wire_io::MessageWords message;        // borrows `bytes` when aligned, else an aligned copy of the message
    std::optional<Segments> segments;     // of `message`; the view's lists point here
    std::uint64_t clock_hz = 0;
    detail::TileViews tile_views;         // the tile list's place points here
    WireList<TileProfileView> tiles;
};

ProfileReportView::ProfileReportView(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ProfileReportView::ProfileReportView(ProfileReportView&&) noexcept = default;
ProfileReportView& ProfileReportView::operator=(ProfileReportView&&) noexcept = default;
ProfileReportView::~ProfileReportView() = default;

namespace {

// A ReportWalk as a check runs: the tiles chosen once the tile list is known, each visited
// once every tile up to it has passed.
class Walking {
public:
    Walking(const ReportWalk* walk, const std::vector<TileProfileView>& tiles) : walk_(walk), tiles_(tiles) {}

    void choose(std::span<const std::uint32_t> physical_tiles) {
        if (walk_ == nullptr) return;
        chosen_ = walk_->choose(physical_tiles);
        chosen_yet_ = true;
    }
    // Tiles [0, passed) have passed the check; tiles_ holds at least those.
    void visit_up_to(std::size_t passed) {
        if (walk_ == nullptr) return;
        for (; next_ < chosen_.size() && chosen_[next_] < passed; ++next_) walk_->visit(tiles_[chosen_[next_]]);
    }
    // Every tile has passed: those not visited yet are now.
    void finish() {
        if (walk_ == nullptr) return;
        if (!chosen_yet_) {
            std::vector<std::uint32_t> physical_tiles;
            physical_tiles.reserve(tiles_.size());
            for (const TileProfileView& tile : tiles_) physical_tiles.push_back(tile.physical_tile);
            choose(physical_tiles);
        }
        visit_up_to(tiles_.size());
    }

private:
    const ReportWalk* walk_;
    const std::vector<TileProfileView>& tiles_;
    std::vector<std::uint32_t> chosen_;
    bool chosen_yet_ = false;
    std::size_t next_ = 0;
};

}  // namespace

Result<ProfileReportView> ProfileReportView::open(std::unique_ptr<State> state, const ReportWalk* walk) {
    auto message = wire_io::take_message(state->bytes);
    if (!message) return std::unexpected(std::move(message.error()));
    state->message = std::move(*message);  // its words stay where they are
    const kj::ArrayPtr<const capnp::word> words = state->message.words();
    const Segments& segments = state->segments.emplace(
        std::span(reinterpret_cast<const std::uint8_t*>(words.begin()), words.size() * sizeof(capnp::word)));

    // The check reaches the tiles in order: each tile's samples are found then, and a mapped
    // file gives back what lies before them.
    std::vector<TileProfileView>& tiles = state->tile_views.tiles;
    std::vector<std::uint32_t>& first_readings = state->tile_views.first_readings;
    const std::optional<MappedFile>& mapping = state->mapping;
    const auto tile_reached = [&](const StructPlace& tile) {
        const detail::WireListPlace samples = struct_list_at(segments, tile.pointer(report_layout::tile::samples));
        if (mapping && samples.count != 0) mapping->release_before(samples.first);
        tiles.push_back({.physical_tile = tile.u32(report_layout::tile::physical_tile),
                         .samples = WireList<CycleSampleView>(samples)});
        first_readings.push_back(samples.count != 0 ? element(samples, 0).u32(report_layout::sample::start_cycle) : 0);
    };
    Walking walking(walk, tiles);
    const QuickCheckProgress progress{
        .tile_reached = tile_reached,
        .tiles_listed = [&](std::span<const std::uint32_t> physical_tiles) { walking.choose(physical_tiles); },
        .tile_passed = [&](std::uint64_t index) { walking.visit_up_to(index + 1); }};
    Result<void> checked;
    wire_places::VisitLimits found;
    if (!quick_check_report(state->message, progress, &found)) {
        // The message layer decides; tiles the walk has visited stay visited.
        tiles.clear();
        first_readings.clear();
        checked = check_report(state->message, tile_reached);
        if (checked) found = longest_found(tiles);
    }
    if (checked) walking.finish();
    if (state->mapping) state->mapping->release(state->mapping->bytes());  // the check's last window
    if (!checked) return std::unexpected(std::move(checked.error()));
    // From here on no visit finds more than the check did, whatever the bytes become.
    state->segments->limits = found;

    const StructPlace root = wire_places::root(segments);
    state->clock_hz = root.u64(report_layout::root::clock_hz);
    detail::WireListPlace tile_list = struct_list_at(segments, root.pointer(report_layout::root::tiles));
    tile_list.message = &state->tile_views;
    state->tiles = WireList<TileProfileView>(tile_list);
    return ProfileReportView(std::move(state));
}

Result<ProfileReportView> ProfileReportView::read(std::span<const std::uint8_t> bytes) {
    auto state = std::make_unique<State>();
    state->bytes = bytes;
    return open(std::move(state), nullptr);
}

Result<ProfileReportView> ProfileReportView::read(MappedFile file) {
    auto state = std::make_unique<State>();
    state->bytes = state->mapping.emplace(std::move(file)).bytes();
    return open(std::move(state), nullptr);
}

Result<ProfileReportView> ProfileReportView::read(std::span<const std::uint8_t> bytes, const ReportWalk& walk) {
    auto state = std::make_unique<State>();
    state->bytes = bytes;
    return open(std::move(state), &walk);
}

Result<ProfileReportView> ProfileReportView::read(MappedFile file, const ReportWalk& walk) {
    auto state = std::make_unique<State>();
    state->bytes = state->mapping.emplace(std::move(file)).bytes();
    return open(std::move(state), &walk);
}

Result<ProfileReportView> ProfileReportView::map_file(const std::filesystem::path& path) {
    auto mapped = MappedFile::map(path);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return read(std::move(*mapped));
}

std::span<const std::uint8_t> ProfileReportView::bytes() const noexcept { return state_->bytes; }

bool ProfileReportView::changed() const noexcept { return state_->mapping && state_->mapping->changed(); }

std::uint64_t ProfileReportView::clock_hz() const noexcept { return state_->clock_hz; }

WireList<TileProfileView> ProfileReportView::tiles() const noexcept { return state_->tiles; }

std::vector<std::uint32_t> physical_tiles(const ProfileReportView& report) {
    std::vector<std::uint32_t> tiles;
    tiles.reserve(report.tiles().size());
    for (const TileProfileView tile : report.tiles()) tiles.push_back(tile.physical_tile);
    return tiles;
}

std::uint64_t earliest_reading(const WireList<TileProfileView>& tiles, std::span<const std::uint32_t> positions) {
    if (tiles.empty()) return 0;
    const auto& views = *static_cast<const detail::TileViews*>(tiles.place().message);
    std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint32_t position : positions) {
        if (!views.tiles[position].samples.empty()) origin = std::min<std::uint64_t>(origin, views.first_readings[position]);
    }
    return origin == std::numeric_limits<std::uint64_t>::max() ? 0 : origin;
}

std::uint64_t earliest_reading(const WireList<TileProfileView>& tiles) {
    std::vector<std::uint32_t> every_tile(tiles.size());
    std::iota(every_tile.begin(), every_tile.end(), 0u);
    return earliest_reading(tiles, every_tile);
}

void ProfileReportView::release_before(const TileProfileView& tile) const noexcept {
    if (state_->mapping && !tile.samples.empty()) state_->mapping->release_before(tile.samples.place().first);
}

void ProfileReportView::release_samples(const TileProfileView& tile, std::size_t begin,
                                        std::size_t end) const noexcept {
    const detail::WireListPlace& list = tile.samples.place();
    if (!state_->mapping || begin >= end || end > list.count) return;
    const Segments& segments = *state_->segments;
    const auto step_of = [&](std::size_t index) {
        return struct_at(segments, element(list, static_cast<std::uint32_t>(index)).pointer(report_layout::sample::step)).data;
    };
    // The samples' steps lie from the first one's to the next sample's (within the last
    // sample's block when there is none); a file in another order gets other blocks given
    // back, which costs faults only.
    const std::uint8_t* first_step = step_of(begin);
    const std::uint8_t* last_step = step_of(end < list.count ? end : end - 1);
    const MappedFile& mapping = *state_->mapping;
    release_blocks(mapping, list.first + std::size_t{list.stride} * begin, list.first + std::size_t{list.stride} * end);
    if (first_step != nullptr && last_step != nullptr) release_blocks(mapping, first_step, last_step);
}

CycleSample to_owned(const CycleSampleView& sample) { return owned_copy<CycleSample>(sample); }

void ProfileReportView::release_all() const noexcept {
    if (state_->mapping) state_->mapping->release(state_->mapping->bytes());
}

ProfileReport ProfileReportView::to_report() const {
    ProfileReport report{.clock_hz = clock_hz(), .tiles = {}};
    copy_value(tiles(), report.tiles);
    return report;
}

}  // namespace qor_package
