// quick_check_plans: a package's profile plans checked by reading the message's words directly
// (wire_check.hpp), with the checks that the decoder of Application::read makes the message
// layer make as it decodes them: the root's plan list, each plan's step list, and every step
// with its texts and lists. Anything else gives up, and the message layer's decoder decides.
// Several threads may check the plans, a few plans each; the caller takes their findings in
// plan order.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "package_core.hpp"
#include "qor_package/ordered_jobs.hpp"
#include "wire_check.hpp"

namespace qor_package {

namespace {

using namespace wire_check;

// Plans checked together by one thread: half a MiB of a full device's plans, enough to keep
// the threads' hand-over rare, few enough (with two chunks ahead beyond one a thread) to keep
// the pages resident ahead of the caller few.
constexpr std::size_t plans_per_chunk = 2;
constexpr std::size_t spare_chunks = 2;

// Checks plan `plan`'s steps with `wire`, summarizing it into `summary`.
bool check_plan(WireCheck& wire, const Struct& plan, PlanSummary& summary) {
    List steps;
    if (!wire.list_at(plan, package_layout::plan::steps, steps)) return false;
    summary = {.physical_tile = plan.place.u32(package_layout::plan::physical_tile), .steps = steps.count};
    const bool plain = steps.data_bytes == plain_step_struct.data_bytes && steps.pointers == plain_step_struct.pointers;
    for (std::uint64_t k = 0; k < steps.count; ++k) {
        const Struct step = steps.element(k);
        summary.steps_in_order = summary.steps_in_order && step.place.u32(report_layout::step::local_index) == k;
        const std::uint64_t charged = wire.charged();
        const std::uint64_t activities = wire.activities();
        const WireCheck::Extent::Mark reached = wire.extent().mark();
        if (!plain || !wire.plain_step(step.place.data, step.segment)) {
            wire.set_charged(charged);  // checked again, and charged again
            wire.set_activities(activities);
            wire.set_extent(reached);
            if (!wire.step(step)) return false;
        }
        ++summary.steps_by_kind[step.place.u16(report_layout::step::kind)];  // checked: an enumerant
    }
    summary.exchange_activities = wire.activities();
    return true;
}

// What a thread found of one chunk of plans.
struct CheckedChunk {
    bool passed = false;
    std::uint64_t charged_words = 0;
    std::vector<PlanSummary> summaries;
    std::vector<const std::uint8_t*> first_steps;  // of each plan, nullptr for one without steps
    WireCheck::Extent extent;                      // of the chunk's plans' objects
};

// `runs` (of a message whose words begin at `words_begin`) in the order of their words, those
// that touch made one; nullopt when two share a word.
std::optional<PlanWords> disjoint_runs(std::vector<WireCheck::Extent::Run> runs, std::uintptr_t words_begin) {
    std::ranges::sort(runs, {}, &WireCheck::Extent::Run::first);
    PlanWords filled;
    for (const WireCheck::Extent::Run& run : runs) {
        const WordRun next{.begin = (run.first - words_begin) / word_bytes,
                           .end = (run.end - words_begin) / word_bytes,
                           .pads = run.pads};
        if (filled.empty() || next.begin > filled.back().end) {
            filled.push_back(next);
        } else if (next.begin == filled.back().end) {
            filled.back().end = next.end;
            filled.back().pads += next.pads;
        } else {
            return std::nullopt;
        }
    }
    return filled;
}

}  // namespace

std::optional<CheckedPlans> quick_check_plans(const wire_io::MessageWords& message, const PlanReached& plan_reached,
                                              unsigned jobs) {
    const kj::ArrayPtr<const capnp::word> words = message.words();
    const wire_places::Segments segments(
        std::span(reinterpret_cast<const std::uint8_t*>(words.begin()), words.size() * sizeof(capnp::word)));
    const std::uint64_t limit = wire_io::reader_options(words.size()).traversalLimitInWords;
    WireCheck wire(segments, limit);
    const std::span<const std::uint8_t> first = segments.segment(0);
    Struct root;
    if (first.size() < word_bytes || !wire.struct_at(WireCheck::segment_of(first), first.data(), root)) {
        return std::nullopt;
    }
    // The root is charged to the decoding of the rest of the package, and is not the plans'.
    wire.set_charged(0);
    wire.start_extent();
    List plans;
    if (!wire.list_at(root, package_layout::root::profile_tiles, plans)) return std::nullopt;
    CheckedPlans checked{.summaries = {}, .charged_words = wire.charged()};
    checked.summaries.reserve(plans.count);
    WireCheck::Extent extent = wire.extent();
    // Each chunk is checked with a charge of its own; the charges add up, in order, to what
    // the message layer charges, and the first chunk that takes the total past the limit ends
    // the check as the message layer would end its walk.
    bool passed = true;
    const std::size_t chunks = (plans.count + plans_per_chunk - 1) / plans_per_chunk;
    ordered_jobs<CheckedChunk>(
        chunks, jobs,
        [&](std::size_t chunk, CheckedChunk& out) {
            out.summaries.clear();
            out.first_steps.clear();
            out.charged_words = 0;
            out.passed = true;
            out.extent = {};
            const std::uint64_t end = std::min<std::uint64_t>(plans.count, (chunk + 1) * plans_per_chunk);
            for (std::uint64_t i = chunk * plans_per_chunk; i < end && out.passed; ++i) {
                const Struct plan = plans.element(i);
                WireCheck plan_wire(segments, limit);
                plan_wire.start_extent();
                out.passed = check_plan(plan_wire, plan, out.summaries.emplace_back());
                out.charged_words += plan_wire.charged();
                out.extent.append(plan_wire.extent());
                const detail::WireListPlace steps = wire_places::struct_list_at(
                    segments, plan.place.pointer(package_layout::plan::steps));
                out.first_steps.push_back(steps.count != 0 ? steps.first : nullptr);
            }
        },
        [&](std::size_t, CheckedChunk& chunk) {
            if (!chunk.passed || chunk.charged_words > limit - checked.charged_words) {
                passed = false;
                return false;
            }
            checked.charged_words += chunk.charged_words;
            extent.append(chunk.extent);
            checked.summaries.insert(checked.summaries.end(), chunk.summaries.begin(), chunk.summaries.end());
            if (plan_reached) {
                for (const std::uint8_t* steps : chunk.first_steps) {
                    if (steps != nullptr) plan_reached(steps);
                }
            }
            return true;
        },
        std::size_t{jobs} + spare_chunks);
    if (!passed) return std::nullopt;
    if (extent.kept) checked.words = disjoint_runs(extent.runs(), reinterpret_cast<std::uintptr_t>(words.begin()));
    return checked;
}

}  // namespace qor_package
