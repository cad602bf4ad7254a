// Encoding and decoding of a ProfileStep, shared by the package and the profile report
// formats (both store steps in the same wire struct), and the size check that keeps a step's
// lists from being cut short when it is written.
//
// Wire layout of a step: 3 data words and 4 pointers; of an exchange activity, 2 data words.
// Where each field lies: report_layout::step and report_layout::activity
// (qor_package/detail/report_elements.hpp).
//
//   if (auto fits = check_profile_step_sizes(step); !fits) return fits;
//   encode_profile_step(list[i], step);
//   ...
//   if (auto r = decode_profile_step(reader_list[i], steps.emplace_back()); !r) return r;
#pragma once

#include "capnp_compat.hpp"

#include "package.capnp.h"
#include "qor_package/error.hpp"
#include "qor_package/model.hpp"
#include "wire_io.hpp"

namespace qor_package {

// Writes every field of `step`, lists and texts included even when empty. Sizes must have
// been checked with check_profile_step_sizes: a list longer than the wire can hold would
// otherwise be cut to its low 32 bits or make the builder throw.
void encode_profile_step(wire::ProfileStep::Builder builder, const ProfileStep& step);

// Decodes one step into `step`, fields in this order: local_index, phase, epoch, operation, kind,
// kernel, metadata, exchange_activities, exchange_event_cycles. The first fault wins:
// Capnp for a malformed pointer, Utf8 for a text that is not UTF-8, SchemaEnum for a kind
// that names no enumerant. Data fields beyond a short data section take their defaults.
// May throw kj::Exception (run it inside wire_io::decode_message).
// Every field of `step` is overwritten, its lists replaced, so one step can take decode after
// decode (a check that keeps nothing reuses its storage). On failure it holds what was decoded
// so far and is discarded with the rest of the result.
// `Step` is ProfileStep, or CheckedStep for a check that keeps nothing (texts checked, not
// copied).
template <class Step>
[[nodiscard]] Result<void> decode_profile_step(wire::ProfileStep::Reader reader, Step& step);

// What a check decodes a step to: the fields of ProfileStep, with texts and lists that keep
// nothing.
struct CheckedMetadata {
    wire_io::CheckedText name;
    wire_io::CheckedText value;
};
struct CheckedStep {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    wire_io::CheckedText operation;
    ProfileStepKind kind{};
    wire_io::CheckedText kernel;
    wire_io::Scratch<CheckedMetadata> metadata;
    wire_io::Scratch<ProfileExchangeActivity> exchange_activities;
    std::uint32_t exchange_event_cycles = 0;
};

// Capnp when a text or list of `step` is longer than a message list can hold (wire_limits).
[[nodiscard]] Result<void> check_profile_step_sizes(const ProfileStep& step);

}  // namespace qor_package
