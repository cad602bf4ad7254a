// The records of an application package and of a profile report, and the operations on them.
//
// Records are plain aggregates that own their texts, bytes and lists; copying one copies
// everything it owns, and `==` compares field by field (lists position by position).
// `operator<<` prints the diagnostic form, `Segment { address: 311296, ... }`, which is
// what GoogleTest shows when a comparison fails.
//
//   qor_package::Application app;                 // the empty application
//   app.tiles.push_back({.physical_tile = 0,
//                        .segments = {{.address = 0x4c000, .memory_size = 8,
//                                      .data = {1, 2, 3, 4}, .flags = 5}}});
//   std::vector<std::uint8_t> bytes;
//   if (auto written = app.write(bytes); !written) { /* written.error() */ }
//   auto back = qor_package::Application::read(bytes);   // validated on the way in
//
// No operation modifies the records it is given; several threads may call operations on
// the same records at once as long as nobody modifies them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_package/error.hpp"

namespace qor_package {

// Lowest tile memory address, window length and exclusive end: every tile's local memory.
inline constexpr std::uint32_t tile_memory_base = 0x4c000;
inline constexpr std::uint32_t tile_memory_size = 0x9c000;
inline constexpr std::uint32_t tile_memory_end = tile_memory_base + tile_memory_size;

// The output binding that carries the cycle counters of a profiled run.
inline constexpr std::string_view cycle_profile_binding_name = "profile.cycles";

// The ordinals are the numbers stored in package and report files.
enum class ProfileStepKind : std::uint16_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };
enum class ProfileExchangeActivityKind : std::uint16_t { Send = 0, Receive = 1, PartnerBusy = 2 };

struct ProfileMetadata {
    std::string name;
    std::string value;

    friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileExchangeActivity {
    ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

// One step of a tile's profile plan. Only `local_index` is checked by validation; the rest
// is descriptive and copied whole into profile reports.
struct ProfileStep {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string operation;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    std::string kernel;
    std::vector<ProfileMetadata> metadata;
    std::vector<ProfileExchangeActivity> exchange_activities;
    std::uint32_t exchange_event_cycles = 0;

    friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// A planned step with the counter reading at its start and the one at the start of the
// next step (or after the last step). Readings are kept as read: the end may be below the
// start when a 32-bit counter wrapped.
struct CycleSample {
    ProfileStep step;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
    std::uint32_t physical_tile = 0;
    std::vector<CycleSample> samples;

    friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

// The result of a profiled run, built by Application::profile_report and stored as its own
// message by write and read.
struct ProfileReport {
    std::uint64_t clock_hz = 0;
    std::vector<TileProfile> tiles;

    // Appends one report message to `sink`. Does not validate; fails only with `Capnp`.
    [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& sink) const;
    [[nodiscard]] Result<void> write(std::ostream& sink) const;
    // Reads one report message from the start of the source; bytes after it are left alone.
    [[nodiscard]] static Result<ProfileReport> read(std::span<const std::uint8_t> source);
    [[nodiscard]] static Result<ProfileReport> read(std::istream& source);

    friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

struct Segment {
    std::uint32_t address = 0;
    std::uint32_t memory_size = 0;
    std::vector<std::uint8_t> data;  // at most memory_size bytes; the rest of the segment is zero
    std::uint32_t flags = 0;

    friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
    std::uint32_t physical_tile = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t command_address = 0;
    std::uint32_t diagnostic_address = 0;
    std::vector<Segment> segments;

    friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct RegionSlice {
    std::uint32_t tile = 0;
    std::uint32_t tile_address = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
    std::string name;
    std::string dtype;
    std::vector<std::uint32_t> shape;
    std::vector<RegionSlice> slices;

    friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
    std::uint32_t index = 0;
    std::uint64_t size = 0;

    friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
    std::uint32_t page = 0;
    std::uint64_t page_offset = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
    std::string name;
    std::uint32_t command = 0;
    std::uint32_t phases = 0;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    std::uint32_t invocations = 0;
    // Running slice counts: each entry is the number of slices covered by the batches up
    // to and including that batch. [2, 5] over five slices is slices 0-1, then 2-4.
    std::vector<std::uint32_t> input_batch_ends;
    std::vector<std::uint32_t> output_batch_ends;

    friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
    std::uint32_t startup_mark = 0;
    std::uint32_t command_page = 0;
    std::uint64_t command_offset = 0;
    std::vector<HostPage> pages;
    std::vector<std::uint32_t> attach_order;
    std::vector<HostCall> calls;

    friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
    std::string name;
    std::uint32_t command = 0;
    std::uint32_t external_syncs = 0;

    friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
    std::uint32_t offset = 0;
    std::uint32_t value = 0;

    friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

struct DebugSymbol {
    std::string name;
    std::uint32_t address = 0;

    friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};

// A debug region with this physical_tile is tied to no single tile.
inline constexpr std::uint32_t debug_region_any_tile = 0xFFFFFFFF;

struct DebugRegion {
    std::uint32_t physical_tile = 0;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::string name;

    friend bool operator==(const DebugRegion&, const DebugRegion&) = default;
};

struct TileProfilePlan {
    std::uint32_t physical_tile = 0;
    std::vector<ProfileStep> steps;

    friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};

// One compiled application package. A default-constructed Application is the empty
// application: compiler_version "0.1.0", every list empty, every number zero.
struct Application {
    std::string compiler_version = "0.1.0";
    std::vector<TileImage> tiles;
    std::vector<Binding> inputs;
    std::vector<Binding> outputs;
    std::vector<Binding> weights;
    HostExchange host_exchange;
    std::vector<EntryPoint> entry_points;
    std::vector<DeviceConfigWrite> device_config_writes;
    std::vector<TileProfilePlan> profile_tiles;
    std::vector<DebugSymbol> debug_symbols;
    std::vector<DebugRegion> debug_regions;

    // Reads one package message from the start of the source, checks its header, decodes it
    // and validates the result. Bytes after the message are neither examined nor consumed.
    [[nodiscard]] static Result<Application> read(std::span<const std::uint8_t> source);
    [[nodiscard]] static Result<Application> read(std::istream& source);

    // Validates, then appends one package message to the sink. Nothing reaches the sink when
    // validation fails.
    [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& sink) const;
    [[nodiscard]] Result<void> write(std::ostream& sink) const;

    // Checks every consistency rule of the format; the error names the first offender.
    [[nodiscard]] Result<void> validate() const;

    // The memory image of one tile: its segments laid out from the lowest segment address,
    // gaps and the bytes beyond each segment's data zero.
    [[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;

    // Pairs every planned step of every profiled tile with its counter readings from the raw
    // output of a profiled run (all output bindings back to back, in `outputs` order).
    [[nodiscard]] Result<ProfileReport> profile_report(std::span<const std::uint8_t> runtime_output,
                                                       std::uint64_t clock_hz) const;

    friend bool operator==(const Application&, const Application&) = default;
};

// Checks one direction of a host call's batch boundaries against a slice count: they rise
// strictly from above 0 and end exactly at the count. `direction` is "input" or "output".
[[nodiscard]] Result<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                    std::span<const std::uint32_t> batch_ends,
                                                    std::uint64_t slice_count);

// Diagnostic text forms.
[[nodiscard]] const char* to_string(ProfileStepKind kind) noexcept;
[[nodiscard]] const char* to_string(ProfileExchangeActivityKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, ProfileStepKind kind);
std::ostream& operator<<(std::ostream& out, ProfileExchangeActivityKind kind);
std::ostream& operator<<(std::ostream& out, const ProfileMetadata& value);
std::ostream& operator<<(std::ostream& out, const ProfileExchangeActivity& value);
std::ostream& operator<<(std::ostream& out, const ProfileStep& value);
std::ostream& operator<<(std::ostream& out, const CycleSample& value);
std::ostream& operator<<(std::ostream& out, const TileProfile& value);
std::ostream& operator<<(std::ostream& out, const ProfileReport& value);
std::ostream& operator<<(std::ostream& out, const Segment& value);
std::ostream& operator<<(std::ostream& out, const TileImage& value);
std::ostream& operator<<(std::ostream& out, const RegionSlice& value);
std::ostream& operator<<(std::ostream& out, const Binding& value);
std::ostream& operator<<(std::ostream& out, const HostPage& value);
std::ostream& operator<<(std::ostream& out, const HostSlice& value);
std::ostream& operator<<(std::ostream& out, const HostCall& value);
std::ostream& operator<<(std::ostream& out, const HostExchange& value);
std::ostream& operator<<(std::ostream& out, const EntryPoint& value);
std::ostream& operator<<(std::ostream& out, const DeviceConfigWrite& value);
std::ostream& operator<<(std::ostream& out, const DebugSymbol& value);
std::ostream& operator<<(std::ostream& out, const DebugRegion& value);
std::ostream& operator<<(std::ostream& out, const TileProfilePlan& value);
std::ostream& operator<<(std::ostream& out, const Application& value);

}  // namespace qor_package
