// Encoding and decoding of a ProfileStep, shared by the package and the profile report
// formats (both store steps in the same wire struct), and the size checks that keep an
// in-memory list from being cut short when it is written.
//
// Wire layout of a step: 3 data words (local_index at byte 0, phase 4, epoch 8, kind as a
// u16 at byte 12, exchange_event_cycles 16) and 4 pointers (operation, kernel, metadata,
// exchange_activities). An exchange activity has 2 data words (kind as a u16 at byte 0,
// start_cycle 4, end_cycle 8).
//
//   if (auto fits = wire_limits::check_profile_step(step); !fits) return fits;
//   encode_profile_step(list[i], step);
//   ...
//   if (auto r = decode_profile_step(reader_list[i], steps.emplace_back()); !r) return r;
#pragma once

#include "capnp_compat.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package.capnp.h"
#include "qor_package/error.hpp"
#include "qor_package/model.hpp"

namespace qor_package {

// Writes every field of `step`, lists and texts included even when empty. Sizes must have
// been checked with wire_limits::check_profile_step: a list longer than the wire can hold
// would otherwise be cut to its low 32 bits or make the builder throw.
void encode_profile_step(wire::ProfileStep::Builder builder, const ProfileStep& step);

// Decodes one step into `step`, fields in this order: local_index, phase, epoch, operation, kind,
// kernel, metadata, exchange_activities, exchange_event_cycles. The first fault wins:
// Capnp for a malformed pointer, Utf8 for a text that is not UTF-8, SchemaEnum for a kind
// that names no enumerant. Data fields beyond a short data section take their defaults.
// May throw kj::Exception (run it inside wire_io::decode_message).
// `step` must be default-constructed: typically the new last element of the list being
// filled, so that nothing is moved afterwards. On failure it holds what was decoded so far
// and is discarded with the rest of the result.
[[nodiscard]] Result<void> decode_profile_step(wire::ProfileStep::Reader reader, ProfileStep& step);

// Enumerations read as raw 16-bit numbers, checked before conversion.
[[nodiscard]] Result<ProfileStepKind> decode_step_kind(std::uint16_t raw);
[[nodiscard]] Result<ProfileExchangeActivityKind> decode_activity_kind(std::uint16_t raw);

// What a list pointer can describe: 29 bits of element count for byte and 32-bit lists,
// 29 bits of words for a struct list (its elements times the words of one element, data
// and pointers together). A text needs one more byte for its terminating NUL. Writers check
// every length against these before they build anything, so that an oversized list fails
// with Capnp instead of being truncated.
namespace wire_limits {

inline constexpr std::uint64_t max_list_elements = (std::uint64_t{1} << 29) - 1;
inline constexpr std::uint64_t max_struct_list_words = (std::uint64_t{1} << 29) - 1;

// Words of one element of a struct list: data words plus pointers.
template <class Struct>
constexpr std::uint64_t element_words() {
    return std::uint64_t{Struct::_capnpPrivate::dataWordSize} + Struct::_capnpPrivate::pointerCount;
}

// `what` names the list in the error's description.
[[nodiscard]] Result<void> check_bytes(std::size_t size, std::string_view what);
[[nodiscard]] Result<void> check_text(std::size_t size, std::string_view what);
[[nodiscard]] Result<void> check_list(std::size_t count, std::string_view what);
[[nodiscard]] Result<void> check_struct_list(std::size_t count, std::uint64_t words_per_element,
                                             std::string_view what);

template <class Struct>
[[nodiscard]] Result<void> check_struct_list(std::size_t count, std::string_view what) {
    return check_struct_list(count, element_words<Struct>(), what);
}

// Every text and list of one step.
[[nodiscard]] Result<void> check_profile_step(const ProfileStep& step);

}  // namespace wire_limits

}  // namespace qor_package
