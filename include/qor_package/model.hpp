// The records of an application package and of a profile report, and the operations on them.
//
// Records are plain aggregates that own their texts, bytes and lists; copying one copies
// everything it owns, and `==` compares field by field (lists position by position).
// `operator<<` prints the diagnostic form, `Segment { address: 311296, ... }`, which is
// what GoogleTest shows when a comparison fails. Each record is followed by its `Fields`
// declaration and each enumeration by its `Enumerants` (fields.hpp): the one list of its
// fields or names that everything else walks.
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

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <concepts>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "qor_package/error.hpp"
#include "qor_package/fields.hpp"
#include "qor_package/text.hpp"

namespace qor_package {

// The format version and target that a package header stores and that reading requires.
inline constexpr std::uint32_t package_format_version = 5;
inline constexpr std::string_view package_target = "qor21";

// Lowest tile memory address, window length and exclusive end: every tile's local memory
// (also fixed in a package header).
inline constexpr std::uint32_t tile_memory_base = 0x4c000;
inline constexpr std::uint32_t tile_memory_size = 0x9c000;
inline constexpr std::uint32_t tile_memory_end = tile_memory_base + tile_memory_size;

// The output binding that carries the cycle counters of a profiled run.
inline constexpr std::string_view cycle_profile_binding_name = "profile.cycles";

// The ordinals are the numbers stored in package and report files.
enum class ProfileStepKind : std::uint16_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };
template <>
struct Enumerants<ProfileStepKind> {
    static constexpr std::string_view name = "ProfileStepKind";
    static constexpr std::array<std::string_view, 4> names{"Exchange", "Compute", "Synchronization", "Idle"};
};

enum class ProfileExchangeActivityKind : std::uint16_t { Send = 0, Receive = 1, PartnerBusy = 2 };
template <>
struct Enumerants<ProfileExchangeActivityKind> {
    static constexpr std::string_view name = "ProfileExchangeActivityKind";
    static constexpr std::array<std::string_view, 3> names{"Send", "Receive", "PartnerBusy"};
};

// Profile steps, samples and tile profiles come in two forms that differ only in who holds
// their texts and lists: ProfileMetadata, ProfileStep, CycleSample and TileProfile own them
// (the Owned form); the view forms that a ProfileReportView gives (profile_report_view.hpp)
// point into a report's bytes. One template declares the fields of both.
struct Owned {
    using Text = std::string;
    template <class T>
    using List = std::vector<T>;
};

template <class Form>
struct BasicProfileMetadata {
    typename Form::Text name;
    typename Form::Text value;

    friend bool operator==(const BasicProfileMetadata&, const BasicProfileMetadata&) = default;
};
using ProfileMetadata = BasicProfileMetadata<Owned>;
template <class Form>
struct Fields<BasicProfileMetadata<Form>> {
    using M = BasicProfileMetadata<Form>;
    static constexpr std::string_view name = std::same_as<Form, Owned> ? "ProfileMetadata" : "ProfileMetadataView";
    static constexpr std::tuple fields{field("name", &M::name), field("value", &M::value)};
};

struct ProfileExchangeActivity {
    ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};
template <>
struct Fields<ProfileExchangeActivity> {
    static constexpr std::string_view name = "ProfileExchangeActivity";
    static constexpr std::tuple fields{
        field("kind", &ProfileExchangeActivity::kind), field("start_cycle", &ProfileExchangeActivity::start_cycle),
        field("end_cycle", &ProfileExchangeActivity::end_cycle)};
};

// One step of a tile's profile plan. Only `local_index` is checked by validation; the rest
// is descriptive and copied whole into profile reports.
template <class Form>
struct BasicProfileStep {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    typename Form::Text operation;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    typename Form::Text kernel;
    typename Form::template List<BasicProfileMetadata<Form>> metadata;
    typename Form::template List<ProfileExchangeActivity> exchange_activities;
    std::uint32_t exchange_event_cycles = 0;

    friend bool operator==(const BasicProfileStep&, const BasicProfileStep&) = default;
};
using ProfileStep = BasicProfileStep<Owned>;
template <class Form>
struct Fields<BasicProfileStep<Form>> {
    using S = BasicProfileStep<Form>;
    static constexpr std::string_view name = std::same_as<Form, Owned> ? "ProfileStep" : "ProfileStepView";
    static constexpr std::tuple fields{
        field("local_index", &S::local_index), field("phase", &S::phase), field("epoch", &S::epoch),
        field("operation", &S::operation), field("kind", &S::kind), field("kernel", &S::kernel),
        field("metadata", &S::metadata), field("exchange_activities", &S::exchange_activities),
        field("exchange_event_cycles", &S::exchange_event_cycles)};
};

// A planned step with the counter reading at its start and the one at the start of the
// next step (or after the last step). Readings are kept as read: the end may be below the
// start when a 32-bit counter wrapped.
template <class Form>
struct BasicCycleSample {
    BasicProfileStep<Form> step;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    friend bool operator==(const BasicCycleSample&, const BasicCycleSample&) = default;
};
using CycleSample = BasicCycleSample<Owned>;
template <class Form>
struct Fields<BasicCycleSample<Form>> {
    using C = BasicCycleSample<Form>;
    static constexpr std::string_view name = std::same_as<Form, Owned> ? "CycleSample" : "CycleSampleView";
    static constexpr std::tuple fields{
        field("step", &C::step), field("start_cycle", &C::start_cycle), field("end_cycle", &C::end_cycle)};
};

template <class Form>
struct BasicTileProfile {
    std::uint32_t physical_tile = 0;
    typename Form::template List<BasicCycleSample<Form>> samples;

    friend bool operator==(const BasicTileProfile&, const BasicTileProfile&) = default;
};
using TileProfile = BasicTileProfile<Owned>;
template <class Form>
struct Fields<BasicTileProfile<Form>> {
    using T = BasicTileProfile<Form>;
    static constexpr std::string_view name = std::same_as<Form, Owned> ? "TileProfile" : "TileProfileView";
    static constexpr std::tuple fields{field("physical_tile", &T::physical_tile), field("samples", &T::samples)};
};

// The result of a profiled run, built by Application::profile_report and stored as its own
// message by write and read.
struct ProfileReport {
    std::uint64_t clock_hz = 0;
    std::vector<TileProfile> tiles;

    // Appends one report message to `sink`. Does not validate.
    // Errors: Capnp (a list too long for a message, or the stream failed).
    [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& sink) const;
    [[nodiscard]] Result<void> write(std::ostream& sink) const;
    // Reads one report message from the start of the source; bytes after it are left alone.
    // Errors: Capnp (truncated or malformed message, or the stream failed), Utf8 (a text),
    // SchemaEnum (a step or activity kind), Invalid (a schema version other than 1 to 5).
    [[nodiscard]] static Result<ProfileReport> read(std::span<const std::uint8_t> source);
    [[nodiscard]] static Result<ProfileReport> read(std::istream& source);

    friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};
template <>
struct Fields<ProfileReport> {
    static constexpr std::string_view name = "ProfileReport";
    static constexpr std::tuple fields{
        field("clock_hz", &ProfileReport::clock_hz), field("tiles", &ProfileReport::tiles)};
};

// A tile's segments and images come in two forms that differ only in who holds the segment
// data: Segment and TileImage own it; SegmentView and TileImageView, which a PackageView
// (package_view.hpp) gives, point into a package's bytes. One template declares the fields of
// both. The view forms have no ==: a span does not compare its bytes.
template <class Data>
struct BasicSegment {
    std::uint32_t address = 0;
    std::uint32_t memory_size = 0;
    Data data;  // at most memory_size bytes; the rest of the segment is zero
    std::uint32_t flags = 0;

    friend bool operator==(const BasicSegment&, const BasicSegment&) = default;
};
using Segment = BasicSegment<std::vector<std::uint8_t>>;
using SegmentView = BasicSegment<std::span<const std::uint8_t>>;
template <class Data>
struct Fields<BasicSegment<Data>> {
    using S = BasicSegment<Data>;
    static constexpr std::string_view name =
        std::same_as<Data, std::span<const std::uint8_t>> ? "SegmentView" : "Segment";
    static constexpr std::tuple fields{
        field("address", &S::address), field("memory_size", &S::memory_size), field("data", &S::data),
        field("flags", &S::flags)};
};

template <class SegmentType>
struct BasicTileImage {
    std::uint32_t physical_tile = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t command_address = 0;
    std::uint32_t diagnostic_address = 0;
    std::vector<SegmentType> segments;

    friend bool operator==(const BasicTileImage&, const BasicTileImage&) = default;
};
using TileImage = BasicTileImage<Segment>;
using TileImageView = BasicTileImage<SegmentView>;
template <class SegmentType>
struct Fields<BasicTileImage<SegmentType>> {
    using T = BasicTileImage<SegmentType>;
    static constexpr std::string_view name = std::same_as<SegmentType, SegmentView> ? "TileImageView" : "TileImage";
    static constexpr std::tuple fields{
        field("physical_tile", &T::physical_tile), field("entry_point", &T::entry_point),
        field("command_address", &T::command_address), field("diagnostic_address", &T::diagnostic_address),
        field("segments", &T::segments)};
};
template <class SegmentType>
struct ListKeys<BasicTileImage<SegmentType>> {
    static constexpr std::array keys{ListKey{"segments", "address"}};
};

struct RegionSlice {
    std::uint32_t tile = 0;
    std::uint32_t tile_address = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};
template <>
struct Fields<RegionSlice> {
    static constexpr std::string_view name = "RegionSlice";
    static constexpr std::tuple fields{
        field("tile", &RegionSlice::tile), field("tile_address", &RegionSlice::tile_address),
        field("file_offset", &RegionSlice::file_offset), field("size", &RegionSlice::size)};
};

struct Binding {
    std::string name;
    std::string dtype;
    std::vector<std::uint32_t> shape;
    std::vector<RegionSlice> slices;

    friend bool operator==(const Binding&, const Binding&) = default;
};
template <>
struct Fields<Binding> {
    static constexpr std::string_view name = "Binding";
    static constexpr std::tuple fields{
        field("name", &Binding::name), field("dtype", &Binding::dtype), field("shape", &Binding::shape),
        field("slices", &Binding::slices)};
};

struct HostPage {
    std::uint32_t index = 0;
    std::uint64_t size = 0;

    friend bool operator==(const HostPage&, const HostPage&) = default;
};
template <>
struct Fields<HostPage> {
    static constexpr std::string_view name = "HostPage";
    static constexpr std::tuple fields{
        field("index", &HostPage::index), field("size", &HostPage::size)};
};

struct HostSlice {
    std::uint32_t page = 0;
    std::uint64_t page_offset = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const HostSlice&, const HostSlice&) = default;
};
template <>
struct Fields<HostSlice> {
    static constexpr std::string_view name = "HostSlice";
    static constexpr std::tuple fields{
        field("page", &HostSlice::page), field("page_offset", &HostSlice::page_offset),
        field("file_offset", &HostSlice::file_offset), field("size", &HostSlice::size)};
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
template <>
struct Fields<HostCall> {
    static constexpr std::string_view name = "HostCall";
    static constexpr std::tuple fields{
        field("name", &HostCall::name), field("command", &HostCall::command), field("phases", &HostCall::phases),
        field("inputs", &HostCall::inputs), field("outputs", &HostCall::outputs),
        field("invocations", &HostCall::invocations), field("input_batch_ends", &HostCall::input_batch_ends),
        field("output_batch_ends", &HostCall::output_batch_ends)};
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
template <>
struct Fields<HostExchange> {
    static constexpr std::string_view name = "HostExchange";
    static constexpr std::tuple fields{
        field("startup_mark", &HostExchange::startup_mark), field("command_page", &HostExchange::command_page),
        field("command_offset", &HostExchange::command_offset), field("pages", &HostExchange::pages),
        field("attach_order", &HostExchange::attach_order), field("calls", &HostExchange::calls)};
};
template <>
struct ListKeys<HostExchange> {
    static constexpr std::array keys{ListKey{"pages", "index"}, ListKey{"calls", "name"}};
};

struct EntryPoint {
    std::string name;
    std::uint32_t command = 0;
    std::uint32_t external_syncs = 0;

    friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};
template <>
struct Fields<EntryPoint> {
    static constexpr std::string_view name = "EntryPoint";
    static constexpr std::tuple fields{
        field("name", &EntryPoint::name), field("command", &EntryPoint::command),
        field("external_syncs", &EntryPoint::external_syncs)};
};

struct DeviceConfigWrite {
    std::uint32_t offset = 0;
    std::uint32_t value = 0;

    friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};
template <>
struct Fields<DeviceConfigWrite> {
    static constexpr std::string_view name = "DeviceConfigWrite";
    static constexpr std::tuple fields{
        field("offset", &DeviceConfigWrite::offset), field("value", &DeviceConfigWrite::value)};
};

struct DebugSymbol {
    std::string name;
    std::uint32_t address = 0;

    friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};
template <>
struct Fields<DebugSymbol> {
    static constexpr std::string_view name = "DebugSymbol";
    static constexpr std::tuple fields{
        field("name", &DebugSymbol::name), field("address", &DebugSymbol::address)};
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
template <>
struct Fields<DebugRegion> {
    static constexpr std::string_view name = "DebugRegion";
    static constexpr std::tuple fields{
        field("physical_tile", &DebugRegion::physical_tile), field("address", &DebugRegion::address),
        field("size", &DebugRegion::size), field("name", &DebugRegion::name)};
};

struct TileProfilePlan {
    std::uint32_t physical_tile = 0;
    std::vector<ProfileStep> steps;

    friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};
template <>
struct Fields<TileProfilePlan> {
    static constexpr std::string_view name = "TileProfilePlan";
    static constexpr std::tuple fields{
        field("physical_tile", &TileProfilePlan::physical_tile), field("steps", &TileProfilePlan::steps)};
};

template <class Tile>
struct BasicApplication;
using Application = BasicApplication<TileImage>;

// What Application's operations call; defined in the library.
namespace detail {
[[nodiscard]] Result<Application> read_application(std::span<const std::uint8_t> source);
[[nodiscard]] Result<Application> read_application(std::istream& source);
[[nodiscard]] Result<void> write_application(const Application& app, std::vector<std::uint8_t>& sink);
[[nodiscard]] Result<void> write_application(const Application& app, std::ostream& sink);
[[nodiscard]] Result<void> validate_application(const Application& app);
[[nodiscard]] Result<std::vector<std::uint8_t>> application_tile_image(const Application& app,
                                                                      std::uint32_t physical_tile);
[[nodiscard]] Result<ProfileReport> application_profile_report(const Application& app,
                                                               std::span<const std::uint8_t> runtime_output,
                                                               std::uint64_t clock_hz);
}  // namespace detail

// One compiled application package, in two forms that differ only in their tiles:
// Application owns them and has the operations; ApplicationView, which a PackageView
// (package_view.hpp) gives, holds TileImageView tiles whose segment data point into the
// package's bytes, and has no operations (validate or write a view's package through the
// PackageView, or through to_application()). One template declares the fields of both.
//
// A default-constructed Application is the empty application: compiler_version "0.1.0",
// every list empty, every number zero.
template <class Tile>
struct BasicApplication {
    // The operations exist for the owned form only.
    static constexpr bool owned = std::same_as<Tile, TileImage>;

    std::string compiler_version = "0.1.0";
    std::vector<Tile> tiles;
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
    // Errors: Capnp (truncated or malformed message, or the stream failed), Utf8 (a text),
    // SchemaEnum (a step or activity kind), Invalid (an incompatible header, or a rule of
    // validate()).
    [[nodiscard]] static Result<Application> read(std::span<const std::uint8_t> source)
        requires owned
    {
        return detail::read_application(source);
    }
    [[nodiscard]] static Result<Application> read(std::istream& source)
        requires owned
    {
        return detail::read_application(source);
    }

    // Validates, then appends one package message to the sink. Nothing reaches the sink when
    // validation fails or a list is too long.
    // Errors: Invalid (a rule of validate()), Capnp (a list too long for a message, or the
    // stream failed).
    [[nodiscard]] Result<void> write(std::vector<std::uint8_t>& sink) const
        requires owned
    {
        return detail::write_application(*this, sink);
    }
    [[nodiscard]] Result<void> write(std::ostream& sink) const
        requires owned
    {
        return detail::write_application(*this, sink);
    }

    // Checks every consistency rule of the format; the error names the first offender.
    // Errors: Invalid.
    [[nodiscard]] Result<void> validate() const
        requires owned
    {
        return detail::validate_application(*this);
    }

    // The memory image of one tile: its segments laid out from the lowest segment address,
    // gaps and the bytes beyond each segment's data zero.
    // Errors: Invalid (no such tile, a tile without segments, segments that do not fit).
    [[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const
        requires owned
    {
        return detail::application_tile_image(*this, physical_tile);
    }

    // Pairs every planned step of every profiled tile with its counter readings from the raw
    // output of a profiled run (all output bindings back to back, in `outputs` order).
    // Errors: Invalid (no "profile.cycles" output, a profiled tile without its slice or with
    // one of the wrong size, offsets that overflow, readings beyond the output).
    [[nodiscard]] Result<ProfileReport> profile_report(std::span<const std::uint8_t> runtime_output,
                                                       std::uint64_t clock_hz) const
        requires owned
    {
        return detail::application_profile_report(*this, runtime_output, clock_hz);
    }

    friend bool operator==(const BasicApplication&, const BasicApplication&) = default;
};
using ApplicationView = BasicApplication<TileImageView>;
template <class Tile>
struct Fields<BasicApplication<Tile>> {
    using A = BasicApplication<Tile>;
    static constexpr std::string_view name = A::owned ? "Application" : "ApplicationView";
    static constexpr std::tuple fields{
        field("compiler_version", &A::compiler_version), field("tiles", &A::tiles), field("inputs", &A::inputs),
        field("outputs", &A::outputs), field("weights", &A::weights), field("host_exchange", &A::host_exchange),
        field("entry_points", &A::entry_points), field("device_config_writes", &A::device_config_writes),
        field("profile_tiles", &A::profile_tiles), field("debug_symbols", &A::debug_symbols),
        field("debug_regions", &A::debug_regions)};
};
// The lists whose elements are told apart by a field (a tile by its number, a binding by its
// name); every other list's elements by their place.
template <class Tile>
struct ListKeys<BasicApplication<Tile>> {
    static constexpr std::array keys{
        ListKey{"tiles", "physical_tile"}, ListKey{"inputs", "name"},          ListKey{"outputs", "name"},
        ListKey{"weights", "name"},        ListKey{"entry_points", "name"},    ListKey{"profile_tiles", "physical_tile"},
        ListKey{"debug_symbols", "name"}};
};

// Checks one direction of a host call's batch boundaries against a slice count: they rise
// strictly from above 0 and end exactly at the count. `direction` is "input" or "output".
// Errors: Invalid.
[[nodiscard]] Result<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                    std::span<const std::uint32_t> batch_ends,
                                                    std::uint64_t slice_count);

// Diagnostic text forms: enumerations by name; a record as `Type { field: value, ... }` in
// declaration order, texts quoted and escaped, lists in brackets, numbers in decimal, an
// optional value as Some(value) or None, a variant as the value it holds.
[[nodiscard]] const char* to_string(ProfileStepKind kind) noexcept;
[[nodiscard]] const char* to_string(ProfileExchangeActivityKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, ProfileStepKind kind);
std::ostream& operator<<(std::ostream& out, ProfileExchangeActivityKind kind);

namespace detail {

// A vector, a span (SegmentView's data) or a report view's WireList: printed element by element.
template <class T>
concept Sequence = !std::is_convertible_v<T, std::string_view> && requires(const T& list) {
    list.size();
    list[0];
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <class T>
void print_diagnostic(std::ostream& out, const T& value) {
    if constexpr (Record<T>) {
        out << Fields<T>::name << " {";
        bool first = true;
        for_each_field(value, [&](std::string_view name, const auto& member) {
            out << (first ? " " : ", ") << name << ": ";
            print_diagnostic(out, member);
            first = false;
        });
        out << (first ? "}" : " }");
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        out << '"' << escape_text(value, TextEscape::diagnostic) << '"';
    } else if constexpr (Sequence<T>) {
        out << '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i != 0) out << ", ";
            print_diagnostic(out, value[i]);
        }
        out << ']';
    } else if constexpr (is_optional<T>::value) {
        if (value) {
            out << "Some(";
            print_diagnostic(out, *value);
            out << ')';
        } else {
            out << "None";
        }
    } else if constexpr (is_variant<T>::value) {
        std::visit([&](const auto& alternative) { print_diagnostic(out, alternative); }, value);
    } else if constexpr (Enumeration<T>) {
        out << enumerant_name(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        out << static_cast<std::int64_t>(value);
    } else if constexpr (std::is_integral_v<T>) {
        out << static_cast<std::uint64_t>(value);  // bytes as numbers, not characters
    } else {
        out << value;
    }
}

}  // namespace detail

template <Record R>
std::ostream& operator<<(std::ostream& out, const R& record) {
    detail::print_diagnostic(out, record);
    return out;
}

}  // namespace qor_package

#pragma GCC visibility pop
