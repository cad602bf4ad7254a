// PackageView: the package reader of package_reader.cpp run with tiles whose segment data stay
// in the message, over the caller's bytes or a read-only mapping of a file.
//
// A mapped file's tiles' segment lists are read through its descriptor with pread
// (segment_lists.hpp), since reaching each through the mapping costs a page fault per tile.
// Where that cannot be done (an unusual encoding), decoding goes through the mapping and reads
// a little of every 624 KiB of a full device's package: the mapping then gives back what lies
// behind the decoder as it goes (MappedFile::release_before), so that the view's resident
// memory stays near one window however large the file. Plans left in the message are given
// back the same way, at open and as they are decoded again.
#include "qor_package/package_view.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "invalid_messages.hpp"
#include "owned_copy.hpp"
#include "package_core.hpp"
#include "wire_io.hpp"

namespace qor_package {

struct PackageView::State {
    std::optional<MappedFile> mapping;  // a view of a mapped file only
    std::span<const std::uint8_t> bytes;
    wire_io::MessageWords message;  // borrows `bytes` when aligned, else an aligned copy of the message
    ApplicationView records;
    ProfilePlans plans = ProfilePlans::decoded;
    std::vector<ProfilePlanOutline> plan_outlines;
    std::optional<wire_places::Segments> segments;  // of `message`
    detail::WireListPlace plan_list;                // the root's profile plans
    std::optional<PlanWords> plan_words;            // what they fill, when checked where they lie

    // Tells the mapping that decoding has reached `position`.
    void reached(const void* position) const {
        if (mapping) mapping->release_before(position);
    }
};

PackageView::PackageView(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PackageView::PackageView(PackageView&&) noexcept = default;
PackageView& PackageView::operator=(PackageView&&) noexcept = default;
PackageView::~PackageView() = default;

Result<PackageView> PackageView::open(std::unique_ptr<State> state, ProfilePlans plans, unsigned jobs) {
    PackageDecoding<TileImageView> decoding;
    std::vector<PlanSummary> summaries;
    State& opened = *state;
    if (opened.mapping) {
        // A mapped file gives back what lies behind each decoded tile's data.
        decoding.tile_decoded = [&opened](const TileImageView& tile) {
            for (const SegmentView& segment : tile.segments) opened.reached(segment.data.data());
        };
        decoding.file = opened.mapping->descriptor();
    }
    if (plans == ProfilePlans::in_message) {
        decoding.plan_summaries = &summaries;
        decoding.plan_reached = [&opened](const void* first_step) { opened.reached(first_step); };
        decoding.plan_words = &opened.plan_words;
        decoding.jobs = jobs;
    }
    auto message = read_package(opened.bytes, opened.records, decoding);
    if (!message) return std::unexpected(std::move(message.error()));
    opened.message = std::move(*message);
    opened.plans = plans;
    const kj::ArrayPtr<const capnp::word> words = opened.message.words();
    const wire_places::Segments& segments = opened.segments.emplace(
        std::span(reinterpret_cast<const std::uint8_t*>(words.begin()), words.size() * sizeof(capnp::word)));
    opened.plan_list = wire_places::struct_list_at(
        segments, wire_places::root(segments).pointer(package_layout::root::profile_tiles));
    if (plans == ProfilePlans::decoded) {
        for (const TileProfilePlan& plan : opened.records.profile_tiles) summaries.push_back(summarize_plan(plan));
    }
    opened.plan_outlines.reserve(summaries.size());
    for (const PlanSummary& plan : summaries) {
        opened.plan_outlines.push_back({.physical_tile = plan.physical_tile,
                                        .steps = plan.steps,
                                        .steps_by_kind = plan.steps_by_kind,
                                        .exchange_activities = plan.exchange_activities});
    }
    return PackageView(std::move(state));
}

Result<PackageView> PackageView::read(std::span<const std::uint8_t> bytes, ProfilePlans plans, unsigned jobs) {
    auto state = std::make_unique<State>();
    state->bytes = bytes;
    return open(std::move(state), plans, jobs);
}

Result<PackageView> PackageView::read(MappedFile file, ProfilePlans plans, unsigned jobs) {
    auto state = std::make_unique<State>();
    state->bytes = state->mapping.emplace(std::move(file)).bytes();
    return open(std::move(state), plans, jobs);
}

Result<PackageView> PackageView::map_file(const std::filesystem::path& path, ProfilePlans plans, unsigned jobs) {
    auto mapped = MappedFile::map(path);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return read(std::move(*mapped), plans, jobs);
}

std::span<const std::uint8_t> PackageView::bytes() const noexcept { return state_->bytes; }

bool PackageView::changed() const noexcept { return state_->mapping && state_->mapping->changed(); }

const ApplicationView& PackageView::records() const noexcept { return state_->records; }

std::span<const TileImageView> PackageView::tiles() const noexcept { return state_->records.tiles; }

void PackageView::release(std::span<const std::uint8_t> bytes) const noexcept {
    if (state_->mapping) state_->mapping->release(bytes);
}

const PlanWords* PackageViewAccess::plan_words(const PackageView& view) noexcept {
    return view.state_->plan_words ? &*view.state_->plan_words : nullptr;
}

ProfilePlans PackageView::plans_kept() const noexcept { return state_->plans; }

std::span<const ProfilePlanOutline> PackageView::profile_plans() const noexcept { return state_->plan_outlines; }

Result<std::reference_wrapper<const TileProfilePlan>> PackageView::profile_plan(std::size_t index,
                                                                                TileProfilePlan& scratch) const {
    if (state_->plans == ProfilePlans::decoded) {
        if (index >= state_->records.profile_tiles.size()) {
            return std::unexpected(invalid::make<InvalidRule::invalid_tile_profile_plan>());
        }
        return std::cref(state_->records.profile_tiles[index]);
    }
    const State& state = *state_;
    auto decoded = decode_profile_plan(state.message, index, scratch,
                                       [&state](const void* first_step) { state.reached(first_step); });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::cref(scratch);
}

WireList<TileProfilePlanView> PackageView::plans() const noexcept { return WireList<TileProfilePlanView>(state_->plan_list); }

void PackageView::release_before(const TileProfilePlanView& plan) const noexcept {
    if (!plan.steps.empty()) state_->reached(plan.steps.place().first);
}

Result<std::vector<std::uint8_t>> PackageView::tile_image(std::uint32_t physical_tile) const {
    return qor_package::tile_image(tiles(), physical_tile);
}

Application PackageView::to_application() const {
    Application app = owned_copy<Application>(state_->records);
    if (state_->plans == ProfilePlans::in_message) decode_plans_into(*this, app);
    return app;
}

}  // namespace qor_package
