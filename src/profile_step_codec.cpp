#include "profile_step_codec.hpp"

#include <fmt/format.h>

#include "wire_io.hpp"

namespace qor_package {

namespace {

capnp::Text::Reader as_text(const std::string& text) { return capnp::Text::Reader(text.data(), text.size()); }

}  // namespace

void encode_profile_step(wire::ProfileStep::Builder builder, const ProfileStep& step) {
    builder.setLocalIndex(step.local_index);
    builder.setPhase(step.phase);
    builder.setEpoch(step.epoch);
    builder.setOperation(as_text(step.operation));
    builder.setKind(static_cast<wire::ProfileStepKind>(static_cast<std::uint16_t>(step.kind)));
    builder.setKernel(as_text(step.kernel));
    builder.setExchangeEventCycles(step.exchange_event_cycles);
    auto metadata = builder.initMetadata(static_cast<unsigned>(step.metadata.size()));
    for (unsigned i = 0; i < step.metadata.size(); ++i) {
        auto entry = metadata[i];
        entry.setName(as_text(step.metadata[i].name));
        entry.setValue(as_text(step.metadata[i].value));
    }
    auto activities = builder.initExchangeActivities(static_cast<unsigned>(step.exchange_activities.size()));
    for (unsigned i = 0; i < step.exchange_activities.size(); ++i) {
        const ProfileExchangeActivity& activity = step.exchange_activities[i];
        auto entry = activities[i];
        entry.setKind(static_cast<wire::ProfileExchangeActivityKind>(static_cast<std::uint16_t>(activity.kind)));
        entry.setStartCycle(activity.start_cycle);
        entry.setEndCycle(activity.end_cycle);
    }
}

Result<ProfileStepKind> decode_step_kind(std::uint16_t raw) {
    if (raw > static_cast<std::uint16_t>(ProfileStepKind::Idle)) return std::unexpected(PackageError::schema_enum(raw));
    return static_cast<ProfileStepKind>(raw);
}

Result<ProfileExchangeActivityKind> decode_activity_kind(std::uint16_t raw) {
    if (raw > static_cast<std::uint16_t>(ProfileExchangeActivityKind::PartnerBusy)) {
        return std::unexpected(PackageError::schema_enum(raw));
    }
    return static_cast<ProfileExchangeActivityKind>(raw);
}

Result<void> decode_profile_step(wire::ProfileStep::Reader reader, ProfileStep& step) {
    // The generated getters return the default for a field beyond a short data section.
    step.local_index = reader.getLocalIndex();
    step.phase = reader.getPhase();
    step.epoch = reader.getEpoch();
    if (auto r = wire_io::read_text(reader.getOperation(), step.operation); !r) return r;
    // The enum getter hands back the stored number unchanged; check it before it is used.
    auto kind = decode_step_kind(static_cast<std::uint16_t>(reader.getKind()));
    if (!kind) return std::unexpected(std::move(kind.error()));
    step.kind = *kind;
    if (auto r = wire_io::read_text(reader.getKernel(), step.kernel); !r) return r;

    const auto metadata = reader.getMetadata();
    step.metadata.reserve(metadata.size());
    for (const auto entry : metadata) {
        ProfileMetadata& out = step.metadata.emplace_back();
        if (auto r = wire_io::read_text(entry.getName(), out.name); !r) return r;
        if (auto r = wire_io::read_text(entry.getValue(), out.value); !r) return r;
    }

    const auto activities = reader.getExchangeActivities();
    step.exchange_activities.reserve(activities.size());
    for (const auto entry : activities) {
        auto activity_kind = decode_activity_kind(static_cast<std::uint16_t>(entry.getKind()));
        if (!activity_kind) return std::unexpected(std::move(activity_kind.error()));
        step.exchange_activities.push_back({*activity_kind, entry.getStartCycle(), entry.getEndCycle()});
    }

    step.exchange_event_cycles = reader.getExchangeEventCycles();
    return {};
}

namespace wire_limits {

namespace {

PackageError too_long(std::string_view what, std::size_t count, std::string_view unit, std::uint64_t limit) {
    return PackageError::capnp(CapnpErrorKind::failed,
                               fmt::format("{} has {} {}, more than the {} a message list can hold", what, count,
                                           unit, limit));
}

}  // namespace

Result<void> check_bytes(std::size_t size, std::string_view what) {
    if (size > max_list_elements) return std::unexpected(too_long(what, size, "bytes", max_list_elements));
    return {};
}

Result<void> check_text(std::size_t size, std::string_view what) {
    // The terminating NUL is one more element of the byte list.
    if (size > max_list_elements - 1) return std::unexpected(too_long(what, size, "bytes", max_list_elements - 1));
    return {};
}

Result<void> check_list(std::size_t count, std::string_view what) {
    if (count > max_list_elements) return std::unexpected(too_long(what, count, "elements", max_list_elements));
    return {};
}

Result<void> check_struct_list(std::size_t count, std::uint64_t words_per_element, std::string_view what) {
    const std::uint64_t limit = words_per_element == 0 ? max_list_elements : max_struct_list_words / words_per_element;
    if (count > limit) return std::unexpected(too_long(what, count, "elements", limit));
    return {};
}

Result<void> check_profile_step(const ProfileStep& step) {
    if (auto r = check_text(step.operation.size(), "profile step operation"); !r) return r;
    if (auto r = check_text(step.kernel.size(), "profile step kernel"); !r) return r;
    if (auto r = check_struct_list<wire::ProfileMetadata>(step.metadata.size(), "profile step metadata"); !r) return r;
    for (const ProfileMetadata& entry : step.metadata) {
        if (auto r = check_text(entry.name.size(), "profile metadata name"); !r) return r;
        if (auto r = check_text(entry.value.size(), "profile metadata value"); !r) return r;
    }
    return check_struct_list<wire::ProfileExchangeActivity>(step.exchange_activities.size(),
                                                            "profile step exchange activities");
}

}  // namespace wire_limits

}  // namespace qor_package
