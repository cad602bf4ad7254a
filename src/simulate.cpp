// simulate_run: a bulk-synchronous run of a package's profile plans (simulate.hpp). Two passes
// over the plans: the first draws every step's cycles and finds, for each barrier, the longest
// any tile worked since the barrier before; the second places every reading, each barrier's
// release being the one before plus that longest work plus the latency. A view's plans are
// decoded once each, in the first pass; the second needs only their cycles.
#include "qor_package/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "invalid_messages.hpp"
#include "profile_pairing.hpp"
#include "seeded_hash.hpp"

namespace qor_package {

namespace {

// The cycles of a step, at most: what a 32-bit counter measures without doubt.
constexpr std::uint64_t longest_step = std::uint64_t{1} << 31;
// Among a plan's drawn cycles, a Synchronization step (a barrier), which no step's cycles equal.
constexpr std::uint32_t at_barrier = std::numeric_limits<std::uint32_t>::max();

struct CycleRange {
    std::uint32_t low;
    std::uint32_t high;
};

CycleRange cycles_of(ProfileStepKind kind) {
    switch (kind) {
        case ProfileStepKind::Exchange: return {600, 1200};
        case ProfileStepKind::Compute: return {8000, 12000};
        case ProfileStepKind::Idle: return {100, 400};
        case ProfileStepKind::Synchronization: break;
    }
    return {0, 0};
}

// The draw of the step at `position` of `tile`'s plan: fixed by the package, then scaled by
// the seed's jitter (970 to 1030 thousandths).
std::uint64_t step_cycles(ProfileStepKind kind, std::uint32_t tile, std::uint64_t position, std::uint64_t seed) {
    const CycleRange range = cycles_of(kind);
    const std::uint64_t work = detail::mix(detail::mix(0x51ed'270b'27e1'ad33ULL ^ tile) + position);
    const std::uint64_t jitter = detail::mix(work ^ detail::mix(seed + 0x2545'f491'4f6c'dd1dULL));
    const std::uint64_t base = range.low + work % (range.high - range.low + 1);
    return base * (970 + jitter % 61) / 1000;
}

// Pseudo-random bytes from the seed, 8 at a time.
void fill_values(std::vector<std::uint8_t>& bytes, std::uint64_t seed) {
    std::uint64_t state = detail::mix(seed ^ 0x6a09'e667'f3bc'c908ULL);
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t word = detail::mix(state += 0x9e37'79b9'7f4a'7c15ULL);
        std::memcpy(bytes.data() + at, &word, 8);
    }
    const std::uint64_t word = detail::mix(state + 0x9e37'79b9'7f4a'7c15ULL);
    for (unsigned b = 0; at < bytes.size(); ++at, ++b) bytes[at] = static_cast<std::uint8_t>(word >> (8 * b));
}

// The slowdowns of one tile, and the factor they give a Compute step of an epoch.
class TileSlowdowns {
public:
    TileSlowdowns(std::span<const Slowdown> all, std::uint32_t tile) {
        for (const Slowdown& slowdown : all) {
            if (slowdown.physical_tile == tile) mine_.push_back(&slowdown);
        }
    }
    [[nodiscard]] double factor(std::uint32_t epoch) const {
        double factor = 1;
        for (const Slowdown* slowdown : mine_) {
            if (slowdown->epochs.contains(epoch)) factor *= slowdown->factor;
        }
        return factor;
    }
    [[nodiscard]] bool empty() const noexcept { return mine_.empty(); }

private:
    std::vector<const Slowdown*> mine_;
};

// The run of plans outlined by `outlines`, decoded one after another by `for_each_plan(visit)`
// (visit(const TileProfilePlan&) for each, in the outlines' order; its error stops the run).
template <class ForEachPlan>
Result<std::vector<std::uint8_t>> simulate(const std::vector<Binding>& outputs,
                                           std::span<const ProfilePlanOutline> outlines, const SimulationOptions& options,
                                           ForEachPlan&& for_each_plan) {
    for (const Slowdown& slowdown : options.slow) {
        if (!(slowdown.factor > 0 && slowdown.factor <= max_slowdown_factor)) {
            return std::unexpected(
                invalid::make<InvalidRule::slowdown_factor_out_of_range>(slowdown.factor, slowdown.physical_tile,
                                                                         max_slowdown_factor));
        }
        if (std::ranges::none_of(outlines, [&](const auto& plan) { return plan.physical_tile == slowdown.physical_tile; })) {
            return std::unexpected(invalid::make<InvalidRule::slowed_tile_not_profiled>(slowdown.physical_tile));
        }
    }
    const auto size = run_output_size(outputs);
    if (!size) return std::unexpected(std::move(size.error()));
    if (*size > max_simulated_output) {
        return std::unexpected(invalid::make<InvalidRule::simulated_output_too_large>(*size, max_simulated_output));
    }
    // Where each plan's readings go, checked as a profile report pairs them.
    std::vector<std::uint64_t> places;
    places.reserve(outlines.size());
    std::uint64_t steps = 0;
    if (!outlines.empty()) {
        auto blocks = CycleBlocks::find(outputs);
        if (!blocks) return std::unexpected(std::move(blocks.error()));
        for (const ProfilePlanOutline& plan : outlines) {
            auto place = blocks->place(plan.physical_tile, plan.steps, *size);
            if (!place) return std::unexpected(std::move(place.error()));
            places.push_back(*place);
            steps += plan.steps;
        }
    }
    std::vector<std::uint8_t> output(*size);
    fill_values(output, options.seed);

    // Pass 1: every step's cycles, and the longest work of a tile before each barrier.
    std::vector<std::uint32_t> drawn;
    drawn.reserve(steps);
    std::vector<std::uint64_t> longest_work;  // by barrier
    auto decoded = for_each_plan([&](const TileProfilePlan& plan) {
        const TileSlowdowns slowdowns(options.slow, plan.physical_tile);
        std::uint64_t work = 0;
        std::size_t barrier = 0;
        for (std::size_t position = 0; position < plan.steps.size(); ++position) {
            const ProfileStep& step = plan.steps[position];
            if (step.kind == ProfileStepKind::Synchronization) {
                if (barrier == longest_work.size()) longest_work.push_back(0);
                longest_work[barrier] = std::max(longest_work[barrier], work);
                ++barrier;
                work = 0;
                drawn.push_back(at_barrier);
                continue;
            }
            std::uint64_t cycles = step_cycles(step.kind, plan.physical_tile, position, options.seed);
            if (step.kind == ProfileStepKind::Compute && !slowdowns.empty()) {
                cycles = static_cast<std::uint64_t>(std::min<double>(
                    std::round(static_cast<double>(cycles) * slowdowns.factor(step.epoch)), longest_step));
            }
            drawn.push_back(static_cast<std::uint32_t>(cycles));
            work += cycles;
        }
    });
    if (!decoded) return std::unexpected(std::move(decoded.error()));

    // Each barrier ends at one reading for all: the latency after the last arrival.
    std::vector<std::uint64_t> release(longest_work.size());
    std::uint64_t time = options.first_reading;
    for (std::size_t barrier = 0; barrier < release.size(); ++barrier) {
        time += longest_work[barrier] + options.barrier_latency_cycles;
        release[barrier] = time;
    }

    // Pass 2: the readings, one before each step and one after the last.
    std::size_t next = 0;
    for (std::size_t i = 0; i < outlines.size(); ++i) {
        std::uint8_t* readings = output.data() + places[i];
        const auto put = [&](std::uint64_t reading) {
            const auto value = static_cast<std::uint32_t>(reading);  // the counter keeps 32 bits
            for (unsigned b = 0; b < 4; ++b) *readings++ = static_cast<std::uint8_t>(value >> (8 * b));
        };
        std::uint64_t now = options.first_reading;
        std::size_t barrier = 0;
        put(now);
        for (std::uint64_t k = 0; k < outlines[i].steps; ++k) {
            const std::uint32_t cycles = drawn[next++];
            now = cycles == at_barrier ? release[barrier++] : now + cycles;
            put(now);
        }
    }
    return output;
}

}  // namespace

Result<std::vector<std::uint8_t>> simulate_run(const Application& application, const SimulationOptions& options) {
    std::vector<ProfilePlanOutline> outlines;
    outlines.reserve(application.profile_tiles.size());
    for (const TileProfilePlan& plan : application.profile_tiles) {
        outlines.push_back({.physical_tile = plan.physical_tile, .steps = plan.steps.size()});
    }
    return simulate(application.outputs, outlines, options, [&](const auto& visit) -> Result<void> {
        for (const TileProfilePlan& plan : application.profile_tiles) visit(plan);
        return {};
    });
}

Result<std::vector<std::uint8_t>> simulate_run(const PackageView& package, const SimulationOptions& options) {
    const std::span<const ProfilePlanOutline> outlines = package.profile_plans();
    return simulate(package.records().outputs, outlines, options, [&](const auto& visit) -> Result<void> {
        TileProfilePlan scratch;
        for (std::size_t i = 0; i < outlines.size(); ++i) {
            auto plan = package.profile_plan(i, scratch);
            if (!plan) return std::unexpected(std::move(plan.error()));
            visit(plan->get());
        }
        return {};
    });
}

}  // namespace qor_package
