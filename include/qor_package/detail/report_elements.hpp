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

[[nodiscard, gnu::always_inline]] inline ProfileStepView step_at(const wire_places::Segments& segments,
                                             wire_places::StructPlace step) noexcept {
    using namespace report_layout::step;
    using wire_places::struct_list_at;
    using wire_places::text_at;
    // The check admitted only kinds that name an enumerant.
    return {.local_index = step.u32(local_index),
            .phase = step.u32(phase),
            .epoch = step.u32(epoch),
            .operation = text_at(segments, step.pointer(operation)),
            .kind = static_cast<ProfileStepKind>(step.u16(kind)),
            .kernel = text_at(segments, step.pointer(kernel)),
            .metadata = WireList<ProfileMetadataView>(struct_list_at(segments, step.pointer(metadata))),
            .exchange_activities =
                WireList<ProfileExchangeActivity>(struct_list_at(segments, step.pointer(exchange_activities))),
            .exchange_event_cycles = step.u32(exchange_event_cycles)};
}

template <>
[[gnu::always_inline]] inline ProfileMetadataView wire_element(const WireListPlace& place, std::uint32_t index) noexcept {
    using namespace report_layout::metadata;
    const wire_places::StructPlace entry = wire_places::element(place, index);
    return {.name = wire_places::text_at(segments_of(place), entry.pointer(name)),
            .value = wire_places::text_at(segments_of(place), entry.pointer(value))};
}

template <>
[[gnu::always_inline]] inline ProfileExchangeActivity wire_element(const WireListPlace& place, std::uint32_t index) noexcept {
    using namespace report_layout::activity;
    const wire_places::StructPlace activity = wire_places::element(place, index);
    return {.kind = static_cast<ProfileExchangeActivityKind>(activity.u16(kind)),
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

}  // namespace qor_package::detail

#pragma GCC visibility pop
