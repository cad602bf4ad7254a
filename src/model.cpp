// Diagnostic text forms of the records: `Type { field: value, ... }` in declaration order,
// texts quoted and escaped, lists in brackets, numbers in decimal, enumerations by name.
#include <ostream>

#include "qor_package/model.hpp"
#include "text_escape.hpp"

namespace qor_package {

namespace {

void print(std::ostream& out, std::uint8_t value) { out << static_cast<unsigned>(value); }
void print(std::ostream& out, std::uint32_t value) { out << value; }
void print(std::ostream& out, std::uint64_t value) { out << value; }
void print(std::ostream& out, const std::string& value) { out << '"' << escape_text(value) << '"'; }
template <class T>
void print(std::ostream& out, const T& value) {
    out << value;
}
template <class T>
void print(std::ostream& out, const std::vector<T>& values) {
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out << ", ";
        print(out, values[i]);
    }
    out << ']';
}

class StructPrinter {
public:
    StructPrinter(std::ostream& out, const char* type) : out_(out) { out_ << type << " {"; }
    template <class T>
    StructPrinter& field(const char* name, const T& value) {
        out_ << (first_ ? " " : ", ") << name << ": ";
        print(out_, value);
        first_ = false;
        return *this;
    }
    std::ostream& end() { return out_ << (first_ ? "}" : " }"); }

private:
    std::ostream& out_;
    bool first_ = true;
};

}  // namespace

const char* to_string(ProfileStepKind kind) noexcept {
    switch (kind) {
        case ProfileStepKind::Exchange: return "Exchange";
        case ProfileStepKind::Compute: return "Compute";
        case ProfileStepKind::Synchronization: return "Synchronization";
        case ProfileStepKind::Idle: return "Idle";
    }
    return "?";
}

const char* to_string(ProfileExchangeActivityKind kind) noexcept {
    switch (kind) {
        case ProfileExchangeActivityKind::Send: return "Send";
        case ProfileExchangeActivityKind::Receive: return "Receive";
        case ProfileExchangeActivityKind::PartnerBusy: return "PartnerBusy";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, ProfileStepKind kind) { return out << to_string(kind); }
std::ostream& operator<<(std::ostream& out, ProfileExchangeActivityKind kind) { return out << to_string(kind); }

std::ostream& operator<<(std::ostream& out, const ProfileMetadata& v) {
    return StructPrinter(out, "ProfileMetadata").field("name", v.name).field("value", v.value).end();
}

std::ostream& operator<<(std::ostream& out, const ProfileExchangeActivity& v) {
    return StructPrinter(out, "ProfileExchangeActivity")
        .field("kind", v.kind)
        .field("start_cycle", v.start_cycle)
        .field("end_cycle", v.end_cycle)
        .end();
}

std::ostream& operator<<(std::ostream& out, const ProfileStep& v) {
    return StructPrinter(out, "ProfileStep")
        .field("local_index", v.local_index)
        .field("phase", v.phase)
        .field("epoch", v.epoch)
        .field("operation", v.operation)
        .field("kind", v.kind)
        .field("kernel", v.kernel)
        .field("metadata", v.metadata)
        .field("exchange_activities", v.exchange_activities)
        .field("exchange_event_cycles", v.exchange_event_cycles)
        .end();
}

std::ostream& operator<<(std::ostream& out, const CycleSample& v) {
    return StructPrinter(out, "CycleSample")
        .field("step", v.step)
        .field("start_cycle", v.start_cycle)
        .field("end_cycle", v.end_cycle)
        .end();
}

std::ostream& operator<<(std::ostream& out, const TileProfile& v) {
    return StructPrinter(out, "TileProfile").field("physical_tile", v.physical_tile).field("samples", v.samples).end();
}

std::ostream& operator<<(std::ostream& out, const ProfileReport& v) {
    return StructPrinter(out, "ProfileReport").field("clock_hz", v.clock_hz).field("tiles", v.tiles).end();
}

std::ostream& operator<<(std::ostream& out, const Segment& v) {
    return StructPrinter(out, "Segment")
        .field("address", v.address)
        .field("memory_size", v.memory_size)
        .field("data", v.data)
        .field("flags", v.flags)
        .end();
}

std::ostream& operator<<(std::ostream& out, const TileImage& v) {
    return StructPrinter(out, "TileImage")
        .field("physical_tile", v.physical_tile)
        .field("entry_point", v.entry_point)
        .field("command_address", v.command_address)
        .field("diagnostic_address", v.diagnostic_address)
        .field("segments", v.segments)
        .end();
}

std::ostream& operator<<(std::ostream& out, const RegionSlice& v) {
    return StructPrinter(out, "RegionSlice")
        .field("tile", v.tile)
        .field("tile_address", v.tile_address)
        .field("file_offset", v.file_offset)
        .field("size", v.size)
        .end();
}

std::ostream& operator<<(std::ostream& out, const Binding& v) {
    return StructPrinter(out, "Binding")
        .field("name", v.name)
        .field("dtype", v.dtype)
        .field("shape", v.shape)
        .field("slices", v.slices)
        .end();
}

std::ostream& operator<<(std::ostream& out, const HostPage& v) {
    return StructPrinter(out, "HostPage").field("index", v.index).field("size", v.size).end();
}

std::ostream& operator<<(std::ostream& out, const HostSlice& v) {
    return StructPrinter(out, "HostSlice")
        .field("page", v.page)
        .field("page_offset", v.page_offset)
        .field("file_offset", v.file_offset)
        .field("size", v.size)
        .end();
}

std::ostream& operator<<(std::ostream& out, const HostCall& v) {
    return StructPrinter(out, "HostCall")
        .field("name", v.name)
        .field("command", v.command)
        .field("phases", v.phases)
        .field("inputs", v.inputs)
        .field("outputs", v.outputs)
        .field("invocations", v.invocations)
        .field("input_batch_ends", v.input_batch_ends)
        .field("output_batch_ends", v.output_batch_ends)
        .end();
}

std::ostream& operator<<(std::ostream& out, const HostExchange& v) {
    return StructPrinter(out, "HostExchange")
        .field("startup_mark", v.startup_mark)
        .field("command_page", v.command_page)
        .field("command_offset", v.command_offset)
        .field("pages", v.pages)
        .field("attach_order", v.attach_order)
        .field("calls", v.calls)
        .end();
}

std::ostream& operator<<(std::ostream& out, const EntryPoint& v) {
    return StructPrinter(out, "EntryPoint")
        .field("name", v.name)
        .field("command", v.command)
        .field("external_syncs", v.external_syncs)
        .end();
}

std::ostream& operator<<(std::ostream& out, const DeviceConfigWrite& v) {
    return StructPrinter(out, "DeviceConfigWrite").field("offset", v.offset).field("value", v.value).end();
}

std::ostream& operator<<(std::ostream& out, const DebugSymbol& v) {
    return StructPrinter(out, "DebugSymbol").field("name", v.name).field("address", v.address).end();
}

std::ostream& operator<<(std::ostream& out, const DebugRegion& v) {
    return StructPrinter(out, "DebugRegion")
        .field("physical_tile", v.physical_tile)
        .field("address", v.address)
        .field("size", v.size)
        .field("name", v.name)
        .end();
}

std::ostream& operator<<(std::ostream& out, const TileProfilePlan& v) {
    return StructPrinter(out, "TileProfilePlan").field("physical_tile", v.physical_tile).field("steps", v.steps).end();
}

std::ostream& operator<<(std::ostream& out, const Application& v) {
    return StructPrinter(out, "Application")
        .field("compiler_version", v.compiler_version)
        .field("tiles", v.tiles)
        .field("inputs", v.inputs)
        .field("outputs", v.outputs)
        .field("weights", v.weights)
        .field("host_exchange", v.host_exchange)
        .field("entry_points", v.entry_points)
        .field("device_config_writes", v.device_config_writes)
        .field("profile_tiles", v.profile_tiles)
        .field("debug_symbols", v.debug_symbols)
        .field("debug_regions", v.debug_regions)
        .end();
}

}  // namespace qor_package
