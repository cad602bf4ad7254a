/*
 * Converts a profile step between its in-memory form and its wire struct, and measures a step
 * before it is written. Encoding returns no result, so check_profile_step_sizes has to pass first.
 * Decoding returns the first fault it meets and runs the same code whether texts are kept or only
 * checked. Kinds cross as plain numbers, checked on the way in but not on the way out.
 */
#include "profile_step_codec.hpp"

#include "wire_io.hpp"

namespace qor_package {

namespace {

using wire_io::as_text;
using wire_io::read_text;

// An enumeration stored as a raw 16-bit number: checked against the enumerants before it is
// converted, since the generated getter hands back whatever number was stored.
template <Enumeration E, class WireEnum>
Result<E> decode_enum(WireEnum stored) {
    const auto raw = static_cast<std::uint16_t>(stored);
    // The check relies on kinds numbered from 0 with no gaps, so the number of names is the first
    // invalid value: with three names, 2 is converted and 3 is returned in the error.
    if (raw >= Enumerants<E>::names.size()) return std::unexpected(PackageError::schema_enum(raw));
    return static_cast<E>(raw);
}

void encode_metadata(wire::ProfileMetadata::Builder out, const ProfileMetadata& entry) {
    out.setName(as_text(entry.name));
    out.setValue(as_text(entry.value));
}

void encode_activity(wire::ProfileExchangeActivity::Builder out, const ProfileExchangeActivity& activity) {
    // Cast without a check: both enums must give a kind the same number, or decode_activity would
    // read back a different one.
    out.setKind(static_cast<wire::ProfileExchangeActivityKind>(activity.kind));
    out.setStartCycle(activity.start_cycle);
    out.setEndCycle(activity.end_cycle);
}

// name, value. `Metadata` is ProfileMetadata, or CheckedMetadata.
template <class Metadata>
Result<void> decode_metadata(wire::ProfileMetadata::Reader in, Metadata& out) {
    if (auto r = read_text(in.getName(), out.name); !r) return r;
    return read_text(in.getValue(), out.value);
}

// kind, start_cycle, end_cycle.
Result<void> decode_activity(wire::ProfileExchangeActivity::Reader in, ProfileExchangeActivity& out) {
    auto kind = decode_enum<ProfileExchangeActivityKind>(in.getKind());
    if (!kind) return std::unexpected(std::move(kind.error()));
    out = {.kind = *kind, .start_cycle = in.getStartCycle(), .end_cycle = in.getEndCycle()};
    return {};
}

}  // namespace

void encode_profile_step(wire::ProfileStep::Builder builder, const ProfileStep& step) {
    builder.setLocalIndex(step.local_index);
    builder.setPhase(step.phase);
    builder.setEpoch(step.epoch);
    builder.setOperation(as_text(step.operation));
    builder.setKind(static_cast<wire::ProfileStepKind>(step.kind));
    builder.setKernel(as_text(step.kernel));
    builder.setExchangeEventCycles(step.exchange_event_cycles);
    wire_io::encode_list(builder.initMetadata(wire_io::list_size(step.metadata)), step.metadata, encode_metadata);
    wire_io::encode_list(builder.initExchangeActivities(wire_io::list_size(step.exchange_activities)),
                         step.exchange_activities, encode_activity);
}

template <class Step>
Result<void> decode_profile_step(wire::ProfileStep::Reader reader, Step& step) {
    // The generated getters return the default for a field beyond a short data section.
    step.local_index = reader.getLocalIndex();
    step.phase = reader.getPhase();
    step.epoch = reader.getEpoch();
    if (auto r = read_text(reader.getOperation(), step.operation); !r) return r;
    auto kind = decode_enum<ProfileStepKind>(reader.getKind());
    if (!kind) return std::unexpected(std::move(kind.error()));
    step.kind = *kind;
    if (auto r = read_text(reader.getKernel(), step.kernel); !r) return r;
    // Both lists are emptied before either is decoded, so a fault in the metadata cannot leave an
    // earlier step's activities behind. A fault above this point returns with the old lists still
    // in place.
    step.metadata.clear();
    step.exchange_activities.clear();
    // A template's name alone cannot be passed as the callback, so a generic lambda lets the entry
    // type choose the decode_metadata instance.
    const auto metadata = [](wire::ProfileMetadata::Reader in, auto& out) { return decode_metadata(in, out); };
    if (auto r = wire_io::decode_list(reader.getMetadata(), step.metadata, metadata); !r) return r;
    if (auto r = wire_io::decode_list(reader.getExchangeActivities(), step.exchange_activities, decode_activity); !r) {
        return r;
    }
    step.exchange_event_cycles = reader.getExchangeEventCycles();
    return {};
}

// The template's body is visible only in this source file, so a further Step type needs its own
// line here or its callers fail to link.
template Result<void> decode_profile_step(wire::ProfileStep::Reader, ProfileStep&);
template Result<void> decode_profile_step(wire::ProfileStep::Reader, CheckedStep&);

Result<void> check_profile_step_sizes(const ProfileStep& step) {
    using namespace wire_limits;
    if (auto r = check_text(step.operation.size(), "profile step operation"); !r) return r;
    if (auto r = check_text(step.kernel.size(), "profile step kernel"); !r) return r;
    if (auto r = check_struct_list<wire::ProfileMetadata>(step.metadata.size(), "profile step metadata"); !r) return r;
    // A list of acceptable length can still hold a text that is too long, so each entry is
    // measured too. Activities hold just numbers, so their count is enough.
    for (const ProfileMetadata& entry : step.metadata) {
        if (auto r = check_text(entry.name.size(), "profile metadata name"); !r) return r;
        if (auto r = check_text(entry.value.size(), "profile metadata value"); !r) return r;
    }
    return check_struct_list<wire::ProfileExchangeActivity>(step.exchange_activities.size(),
                                                            "profile step exchange activities");
}

}  // namespace qor_package
