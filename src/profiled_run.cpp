// ProfiledRun: Application::profile_report's pairing (profile_pairing.hpp) over a package
// view's plan outlines, then ProfileReport::write's encoder (profile_report_encoder.hpp) fed
// one decoded plan at a time.
#include "qor_package/profiled_run.hpp"

#include <utility>

#include "profile_pairing.hpp"
#include "profile_report_encoder.hpp"
#include "wire_io.hpp"

namespace qor_package {

struct ProfileReportMessage::State {
    std::unique_ptr<capnp::MallocMessageBuilder> message;
};

// The special members are defined here because unique_ptr needs the complete State to delete it. A
// moved-from message has a null state_, so size() and write() must not be called on it.
ProfileReportMessage::ProfileReportMessage(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ProfileReportMessage::ProfileReportMessage(ProfileReportMessage&&) noexcept = default;
ProfileReportMessage& ProfileReportMessage::operator=(ProfileReportMessage&&) noexcept = default;
ProfileReportMessage::~ProfileReportMessage() = default;

std::uint64_t ProfileReportMessage::size() const noexcept {
    return wire_io::framed_size(state_->message->getSegmentsForOutput());
}

Result<void> ProfileReportMessage::write(std::vector<std::uint8_t>& sink) const {
    return wire_io::write_message(*state_->message, sink);
}

Result<void> ProfileReportMessage::write(std::ostream& sink) const {
    return wire_io::write_message(*state_->message, sink);
}

// Borrows the package and the runtime output: the caller must keep both alive and unchanged until
// the last encode().
struct ProfiledRun::State {
    const PackageView& package;
    std::span<const std::uint8_t> runtime_output;
    std::uint64_t clock_hz;
    CycleBlocks blocks;
    std::vector<std::uint32_t> tiles_without_readings;
};

ProfiledRun::ProfiledRun(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ProfiledRun::ProfiledRun(ProfiledRun&&) noexcept = default;
ProfiledRun& ProfiledRun::operator=(ProfiledRun&&) noexcept = default;
ProfiledRun::~ProfiledRun() = default;

// Looks up the block of every plan now, so a plan that does not pair with the output fails here
// and not in encode().
Result<ProfiledRun> ProfiledRun::pair(const PackageView& package, std::span<const std::uint8_t> runtime_output,
                                      std::uint64_t clock_hz) {
    auto blocks = CycleBlocks::find(package.records().outputs);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    std::vector<std::uint32_t> without_readings;
    for (const ProfilePlanOutline& plan : package.profile_plans()) {
        auto block = blocks->block(plan.physical_tile, plan.steps, runtime_output);
        if (!block) return std::unexpected(std::move(block.error()));
        bool zero = true;
        // A plan of n steps has n + 1 readings, hence the <=: 3 steps check readings 0 to 3. The
        // scan stops at the first non-zero one, so only a block that is zero throughout lists its
        // tile.
        for (std::uint64_t i = 0; i <= plan.steps && zero; ++i) zero = (*block)[i] == 0;
        if (zero) without_readings.push_back(plan.physical_tile);
    }
    return ProfiledRun(std::make_unique<State>(package, runtime_output, clock_hz, std::move(*blocks),
                                               std::move(without_readings)));
}

// The span points into the state, which keeps its address when the ProfiledRun is moved; it ends
// with that state.
std::span<const std::uint32_t> ProfiledRun::tiles_without_readings() const noexcept {
    return state_->tiles_without_readings;
}

// Builds a fresh message on each call and leaves the run unchanged. The function-level try turns a
// kj::Exception thrown anywhere in the body into an error result.
Result<ProfileReportMessage> ProfiledRun::encode() const try {
    const State& run = *state_;
    const std::size_t plan_count = run.package.profile_plans().size();
    ReportEncoder encoder;
    if (auto r = encoder.start(run.clock_hz, plan_count); !r) return std::unexpected(std::move(r.error()));
    // Reused for every plan, so a decoded plan must be treated as valid only until the next
    // profile_plan call; add_tile has to finish with it within the iteration.
    TileProfilePlan scratch;
    for (std::size_t i = 0; i < plan_count; ++i) {
        auto plan = run.package.profile_plan(i, scratch);
        if (!plan) return std::unexpected(std::move(plan.error()));
        const TileProfilePlan& steps = plan->get();
        // The block of the plan as decoded: pair() saw the same count, unless the bytes changed.
        auto block = run.blocks.block(steps.physical_tile, steps.steps.size(), run.runtime_output);
        if (!block) return std::unexpected(std::move(block.error()));
        // Step k lies between readings k and k + 1, so neighbouring steps share one: readings 100,
        // 350, 900 give two steps the pairs 100, 350 and 350, 900. The lambda refers to locals of
        // this iteration and must not be kept.
        const auto sample_at = [&](std::size_t k) {
            return SampleFields{steps.steps[k], (*block)[k], (*block)[k + 1]};
        };
        if (auto r = encoder.add_tile(steps.physical_tile, steps.steps.size(), sample_at); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    // Reached only once every tile has been added, so a failure part way returns no partial
    // report.
    return ProfileReportMessage(std::make_unique<ProfileReportMessage::State>(encoder.take_message()));
} catch (const kj::Exception& exception) {
    return std::unexpected(wire_io::from_kj(exception));
}

}  // namespace qor_package
