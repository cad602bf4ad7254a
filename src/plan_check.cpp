// quick_check_plans: a package's profile plans checked by reading the message's words directly
// (wire_check.hpp), with the checks that the decoder of Application::read makes the message
// layer make as it decodes them: the root's plan list, each plan's step list, and every step
// with its texts and lists. Anything else gives up, and the message layer's decoder decides.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "package_core.hpp"
#include "wire_check.hpp"

namespace qor_package {

namespace {

using namespace wire_check;

}  // namespace

std::optional<CheckedPlans> quick_check_plans(const wire_io::MessageWords& message, const PlanReached& plan_reached) {
    const kj::ArrayPtr<const capnp::word> words = message.words();
    const wire_places::Segments segments(
        std::span(reinterpret_cast<const std::uint8_t*>(words.begin()), words.size() * sizeof(capnp::word)));
    WireCheck wire(segments, wire_io::reader_options(words.size()).traversalLimitInWords);
    const std::span<const std::uint8_t> first = segments.segment(0);
    Struct root;
    if (first.size() < word_bytes || !wire.struct_at(WireCheck::segment_of(first), first.data(), root)) {
        return std::nullopt;
    }
    // The root is charged to the decoding of the rest of the package.
    wire.set_charged(0);
    List plans;
    if (!wire.list_at(root, package_layout::root::profile_tiles, plans)) return std::nullopt;
    CheckedPlans checked;
    checked.summaries.reserve(plans.count);
    for (std::uint64_t i = 0; i < plans.count; ++i) {
        const Struct plan = plans.element(i);
        List steps;
        if (!wire.list_at(plan, package_layout::plan::steps, steps)) return std::nullopt;
        if (plan_reached && steps.count != 0) plan_reached(steps.first);
        PlanSummary summary{.physical_tile = plan.place.u32(package_layout::plan::physical_tile), .steps = steps.count};
        const bool plain = steps.data_bytes == plain_step_struct.data_bytes && steps.pointers == plain_step_struct.pointers;
        for (std::uint64_t k = 0; k < steps.count; ++k) {
            const Struct step = steps.element(k);
            summary.steps_in_order = summary.steps_in_order && step.place.u32(report_layout::step::local_index) == k;
            if (plain) {
                const std::uint64_t charged = wire.charged();
                if (wire.plain_step(step.place.data, step.segment)) continue;
                wire.set_charged(charged);  // checked again, and charged again, below
            }
            if (!wire.step(step)) return std::nullopt;
        }
        checked.summaries.push_back(summary);
    }
    checked.charged_words = wire.charged();
    return checked;
}

}  // namespace qor_package
