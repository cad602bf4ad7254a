// The elements of a report message's lists as a ProfileReportView gives them: samples, their
// steps, metadata and exchange activities, read from the words of a message that its check
// accepted (wire_places.hpp). A detail of profile_report_view.hpp, which includes it last:
// inline, so that a walk that reads only some fields of each sample (an operation and its
// cycles, say) costs only those.
//
// The wire layout read here is the one profile_report_file.cpp and profile_step_codec.hpp
// describe; data fields are found at their byte offsets below.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>

#include "qor_package/detail/wire_places.hpp"
#include "qor_package/profile_report_view.hpp"

namespace qor_package::report_layout {

// The schema versions a reader takes, all of this layout; a writer writes the newest.
inline constexpr std::uint32_t oldest_schema_version = 1;
inline constexpr std::uint32_t newest_schema_version = 5;

// Byte offsets in the data sections, and pointer indexes: the one statement of where each
// field lies (the readers of the message layer reach the same bytes through the schema).
namespace root {
inline constexpr std::uint32_t schema_version = 0;
inline constexpr std::uint32_t clock_hz = 8;
inline constexpr std::uint16_t tiles = 0;
}  // namespace root
namespace tile {
inline constexpr std::uint32_t physical_tile = 0;
inline constexpr std::uint16_t samples = 0;
}  // namespace tile
namespace sample {
inline constexpr std::uint32_t start_cycle = 0;
inline constexpr std::uint32_t end_cycle = 4;
inline constexpr std::uint16_t step = 0;
}  // namespace sample
namespace step {
inline constexpr std::uint32_t local_index = 0;
inline constexpr std::uint32_t phase = 4;
inline constexpr std::uint32_t epoch = 8;
inline constexpr std::uint32_t kind = 12;
inline constexpr std::uint32_t exchange_event_cycles = 16;
inline constexpr std::uint16_t operation = 0;
inline constexpr std::uint16_t kernel = 1;
inline constexpr std::uint16_t metadata = 2;
inline constexpr std::uint16_t exchange_activities = 3;
}  // namespace step
namespace metadata {
inline constexpr std::uint16_t name = 0;
inline constexpr std::uint16_t value = 1;
}  // namespace metadata
namespace activity {
inline constexpr std::uint32_t kind = 0;
inline constexpr std::uint32_t start_cycle = 4;
inline constexpr std::uint32_t end_cycle = 8;
}  // namespace activity

}  // namespace qor_package::report_layout

namespace qor_package::detail {

[[nodiscard]] inline const wire_places::Segments& segments_of(const WireListPlace& place) noexcept {
    return *static_cast<const wire_places::Segments*>(place.message);
}

// What a visit reads again after the check, each no larger than what the check found
// (Segments::limits) and each kind an enumerant: the same values as the check's for the bytes
// it checked, and bounded ones for bytes rewritten since (which are wrong, but cost no more).
[[nodiscard, gnu::always_inline]] inline std::string_view visited_text(const wire_places::Segments& segments,
                                                                       const std::uint8_t* pointer) noexcept {
    const std::string_view text = wire_places::text_at(segments, pointer);
    return text.size() <= segments.limits.text_bytes ? text : text.substr(0, segments.limits.text_bytes);
}
[[nodiscard, gnu::always_inline]] inline WireListPlace visited_list(const wire_places::Segments& segments,
                                                                    const std::uint8_t* pointer) noexcept {
    WireListPlace list = wire_places::struct_list_at(segments, pointer);
    if (list.count > segments.limits.step_list_elements) list.count = segments.limits.step_list_elements;
    return list;
}
template <class Kind>
[[nodiscard, gnu::always_inline]] inline Kind visited_kind(std::uint16_t value) noexcept {
    return static_cast<Kind>(value < Enumerants<Kind>::names.size() ? value : 0);
}

[[nodiscard, gnu::always_inline]] inline ProfileStepView step_at(const wire_places::Segments& segments,
                                             wire_places::StructPlace step) noexcept {
    using namespace report_layout::step;
    return {.local_index = step.u32(local_index),
            .phase = step.u32(phase),
            .epoch = step.u32(epoch),
            .operation = visited_text(segments, step.pointer(operation)),
            .kind = visited_kind<ProfileStepKind>(step.u16(kind)),
            .kernel = visited_text(segments, step.pointer(kernel)),
            .metadata = WireList<ProfileMetadataView>(visited_list(segments, step.pointer(metadata))),
            .exchange_activities =
                WireList<ProfileExchangeActivity>(visited_list(segments, step.pointer(exchange_activities))),
            .exchange_event_cycles = step.u32(exchange_event_cycles)};
}

template <>
[[gnu::always_inline]] inline ProfileMetadataView wire_element(const WireListPlace& place, std::uint32_t index) noexcept {
    using namespace report_layout::metadata;
    const wire_places::StructPlace entry = wire_places::element(place, index);
    return {.name = visited_text(segments_of(place), entry.pointer(name)),
            .value = visited_text(segments_of(place), entry.pointer(value))};
}

template <>
[[gnu::always_inline]] inline ProfileExchangeActivity wire_element(const WireListPlace& place, std::uint32_t index) noexcept {
    using namespace report_layout::activity;
    const wire_places::StructPlace activity = wire_places::element(place, index);
    return {.kind = visited_kind<ProfileExchangeActivityKind>(activity.u16(kind)),
            .start_cycle = activity.u32(start_cycle),
            .end_cycle = activity.u32(end_cycle)};
}

// A step of a package's profile plan: an element of the plan's step list.
template <>
[[gnu::always_inline]] inline ProfileStepView wire_element(const WireListPlace& place, std::uint32_t index) noexcept {
    return step_at(segments_of(place), wire_places::element(place, index));
}

template <>
[[gnu::always_inline]] inline CycleSampleView wire_element(const WireListPlace& place, std::uint32_t index) noexcept {
    using namespace report_layout::sample;
    const wire_places::Segments& segments = segments_of(place);
    const wire_places::StructPlace sample = wire_places::element(place, index);
    return {.step = step_at(segments, wire_places::struct_at(segments, sample.pointer(step))),
            .start_cycle = sample.u32(start_cycle),
            .end_cycle = sample.u32(end_cycle)};
}

// Calls text(std::string_view) for each text of `step` (its operation and kernel, each metadata
// entry's name and value) and list(std::size_t) with the length of each of its lists (metadata,
// exchange activities): every read whose size a view's check bounds (Segments::limits), for the
// check that finds those bounds and for a walk that holds a rewritten view to them.
template <class Text, class List>
void visit_step_sizes(const ProfileStepView& step, Text&& text, List&& list) {
    text(step.operation);
    text(step.kernel);
    list(step.metadata.size());
    list(step.exchange_activities.size());
    for (const ProfileMetadataView entry : step.metadata) {
        text(entry.name);
        text(entry.value);
    }
}

}  // namespace qor_package::detail

#pragma GCC visibility pop
