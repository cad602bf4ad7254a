// Application::write: validation, then one package message built in memory and handed to the
// sink in the standard stream framing. Large segment data are the exception: the builder
// allocates their space but they go to the sink straight from the records (DeferredBytes of
// wire_io), so they are copied once into a byte buffer and not at all into a stream.
//
// Objects are created in a fixed order (root header, compiler_version, target, tiles with
// their segments, inputs, outputs, weights, host exchange, entry points, configuration
// writes, profile plans, debug symbols, debug regions) with the default builder (first
// segment of 1024 words, later ones grown heuristically), so a given package always comes
// out as the same bytes. Every text and list is written even when empty.
#include <capnp/message.h>

#include <optional>
#include <ostream>

#include "package_core.hpp"
#include "profile_step_codec.hpp"
#include "qor_package/package_writer.hpp"
#include "qor_package/log.hpp"
#include "wire_io.hpp"

namespace qor_package {

namespace {

using wire_io::as_text;
using wire_io::encode_list;
using wire_io::list_size;

void write_u32_list(capnp::List<std::uint32_t>::Builder list, const std::vector<std::uint32_t>& values) {
    for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// Each element's fields are set, and its objects created, in the order listed. Records with a
// text or a list have an encoder of their own; those of plain numbers are set where their
// list is made.

// Segment data of at least this many bytes are not copied into the builder: their space is
// allocated there and left unwritten, and write_message takes the bytes from the record.
constexpr std::size_t deferred_data_bytes = 4096;

// address, memory_size, data, flags.
void encode_segment(wire::Segment::Builder out, const Segment& segment,
                    std::vector<wire_io::DeferredBytes>& deferred) {
    out.setAddress(segment.address);
    out.setMemorySize(segment.memory_size);
    if (segment.data.size() >= deferred_data_bytes) {
        // The same allocation as setData, without the copy.
        const capnp::Data::Builder space = out.initData(list_size(segment.data));
        deferred.push_back({.place = space.begin(), .source = segment.data});
    } else {
        out.setData(capnp::Data::Reader(segment.data.data(), segment.data.size()));
    }
    out.setFlags(segment.flags);
}

// physical_tile, entry_point, command_address, diagnostic_address, then segments.
void encode_tile(wire::TileImage::Builder out, const TileImage& tile, std::vector<wire_io::DeferredBytes>& deferred) {
    out.setPhysicalTile(tile.physical_tile);
    out.setEntryPoint(tile.entry_point);
    out.setCommandAddress(tile.command_address);
    out.setDiagnosticAddress(tile.diagnostic_address);
    encode_list(out.initSegments(list_size(tile.segments)), tile.segments,
                [&](wire::Segment::Builder segment_out, const Segment& segment) {
                    encode_segment(segment_out, segment, deferred);
                });
}

// name, dtype, shape, then slices (tile, tile_address, file_offset, size).
void encode_binding(wire::Binding::Builder out, const Binding& binding) {
    out.setName(as_text(binding.name));
    out.setDtype(as_text(binding.dtype));
    write_u32_list(out.initShape(list_size(binding.shape)), binding.shape);
    encode_list(out.initSlices(list_size(binding.slices)), binding.slices,
                [](wire::RegionSlice::Builder slice_out, const RegionSlice& slice) {
                    slice_out.setTile(slice.tile);
                    slice_out.setTileAddress(slice.tile_address);
                    slice_out.setFileOffset(slice.file_offset);
                    slice_out.setSize(slice.size);
                });
}

// name, command, phases, invocations, then the batch-end lists before the slice lists, as
// they come in the message: input_batch_ends, output_batch_ends, inputs, outputs (each slice
// page, page_offset, file_offset, size).
void encode_host_call(wire::HostCall::Builder out, const HostCall& call) {
    const auto encode_slice = [](wire::HostSlice::Builder slice_out, const HostSlice& slice) {
        slice_out.setPage(slice.page);
        slice_out.setPageOffset(slice.page_offset);
        slice_out.setFileOffset(slice.file_offset);
        slice_out.setSize(slice.size);
    };
    out.setName(as_text(call.name));
    out.setCommand(call.command);
    out.setPhases(call.phases);
    out.setInvocations(call.invocations);  // stored as value XOR 1, the field's default
    write_u32_list(out.initInputBatchEnds(list_size(call.input_batch_ends)), call.input_batch_ends);
    write_u32_list(out.initOutputBatchEnds(list_size(call.output_batch_ends)), call.output_batch_ends);
    encode_list(out.initInputs(list_size(call.inputs)), call.inputs, encode_slice);
    encode_list(out.initOutputs(list_size(call.outputs)), call.outputs, encode_slice);
}

// startup_mark, command_page, command_offset, pages (index, size), attach_order, calls.
void encode_host_exchange(wire::HostExchange::Builder out, const HostExchange& exchange) {
    out.setStartupMark(exchange.startup_mark);
    out.setCommandPage(exchange.command_page);
    out.setCommandOffset(exchange.command_offset);
    encode_list(out.initPages(list_size(exchange.pages)), exchange.pages,
                [](wire::HostPage::Builder page_out, const HostPage& page) {
                    page_out.setIndex(page.index);
                    page_out.setSize(page.size);
                });
    write_u32_list(out.initAttachOrder(list_size(exchange.attach_order)), exchange.attach_order);
    encode_list(out.initCalls(list_size(exchange.calls)), exchange.calls, encode_host_call);
}

// name, command, external_syncs.
void encode_entry_point(wire::EntryPoint::Builder out, const EntryPoint& entry) {
    out.setName(as_text(entry.name));
    out.setCommand(entry.command);
    out.setExternalSyncs(entry.external_syncs);
}

// physical_tile, then steps.
void encode_profile_plan(wire::TileProfilePlan::Builder out, const TileProfilePlan& plan) {
    out.setPhysicalTile(plan.physical_tile);
    encode_list(out.initSteps(list_size(plan.steps)), plan.steps, encode_profile_step);
}

// name, address.
void encode_debug_symbol(wire::DebugSymbol::Builder out, const DebugSymbol& symbol) {
    out.setName(as_text(symbol.name));
    out.setAddress(symbol.address);
}

// physical_tile, address, size, name.
void encode_debug_region(wire::DebugRegion::Builder out, const DebugRegion& region) {
    out.setPhysicalTile(region.physical_tile);
    out.setAddress(region.address);
    out.setSize(region.size);
    out.setName(as_text(region.name));
}

// The root and its lists in pointer order; the elements of each list in the field order of
// their record: those before the profile plans, the plans, then those after them. The segment
// data left for write_message go to `deferred`.
void build_before_plans(wire::Application::Builder root, const Application& app,
                        std::vector<wire_io::DeferredBytes>& deferred) {
    root.setFormatVersion(package_format_version);
    root.setCompilerVersion(as_text(app.compiler_version));
    root.setTarget(as_text(package_target));
    root.setTileMemoryBase(tile_memory_base);
    root.setTileMemorySize(tile_memory_size);
    encode_list(root.initTiles(list_size(app.tiles)), app.tiles,
                [&](wire::TileImage::Builder out, const TileImage& tile) { encode_tile(out, tile, deferred); });
    encode_list(root.initInputs(list_size(app.inputs)), app.inputs, encode_binding);
    encode_list(root.initOutputs(list_size(app.outputs)), app.outputs, encode_binding);
    encode_list(root.initWeights(list_size(app.weights)), app.weights, encode_binding);
    encode_host_exchange(root.initHostExchange(), app.host_exchange);
    encode_list(root.initEntryPoints(list_size(app.entry_points)), app.entry_points, encode_entry_point);
    encode_list(root.initDeviceConfigWrites(list_size(app.device_config_writes)), app.device_config_writes,
                [](wire::DeviceConfigWrite::Builder out, const DeviceConfigWrite& write) {
                    out.setOffset(write.offset);
                    out.setValue(write.value);
                });
}

void build_after_plans(wire::Application::Builder root, const Application& app) {
    encode_list(root.initDebugSymbols(list_size(app.debug_symbols)), app.debug_symbols, encode_debug_symbol);
    encode_list(root.initDebugRegions(list_size(app.debug_regions)), app.debug_regions, encode_debug_region);
}

void build(wire::Application::Builder root, const Application& app, std::vector<wire_io::DeferredBytes>& deferred) {
    build_before_plans(root, app, deferred);
    encode_list(root.initProfileTiles(list_size(app.profile_tiles)), app.profile_tiles, encode_profile_plan);
    build_after_plans(root, app);
}

Result<void> check_binding_sizes(const std::vector<Binding>& bindings, std::string_view list_name) {
    using namespace wire_limits;
    if (auto r = check_struct_list<wire::Binding>(bindings.size(), list_name); !r) return r;
    for (const Binding& binding : bindings) {
        if (auto r = check_text(binding.name.size(), "binding name"); !r) return r;
        if (auto r = check_text(binding.dtype.size(), "binding dtype"); !r) return r;
        if (auto r = check_list(binding.shape.size(), "binding shape"); !r) return r;
        if (auto r = check_struct_list<wire::RegionSlice>(binding.slices.size(), "binding slices"); !r) return r;
    }
    return {};
}

// Capnp when any text, byte list or list of `app` is longer than a message list can hold; run
// before the message is built, so that nothing is truncated. In the order of the message: the
// parts before the profile plans, the plans, the parts after them.
Result<void> check_sizes_before_plans(const Application& app) {
    using namespace wire_limits;
    if (auto r = check_text(app.compiler_version.size(), "compiler_version"); !r) return r;
    if (auto r = check_struct_list<wire::TileImage>(app.tiles.size(), "tiles"); !r) return r;
    for (const TileImage& tile : app.tiles) {
        if (auto r = check_struct_list<wire::Segment>(tile.segments.size(), "tile segments"); !r) return r;
        for (const Segment& segment : tile.segments) {
            if (auto r = check_bytes(segment.data.size(), "segment data"); !r) return r;
        }
    }
    if (auto r = check_binding_sizes(app.inputs, "inputs"); !r) return r;
    if (auto r = check_binding_sizes(app.outputs, "outputs"); !r) return r;
    if (auto r = check_binding_sizes(app.weights, "weights"); !r) return r;

    const HostExchange& exchange = app.host_exchange;
    if (auto r = check_struct_list<wire::HostPage>(exchange.pages.size(), "host pages"); !r) return r;
    if (auto r = check_list(exchange.attach_order.size(), "host attach_order"); !r) return r;
    if (auto r = check_struct_list<wire::HostCall>(exchange.calls.size(), "host calls"); !r) return r;
    for (const HostCall& call : exchange.calls) {
        if (auto r = check_text(call.name.size(), "host call name"); !r) return r;
        if (auto r = check_struct_list<wire::HostSlice>(call.inputs.size(), "host call inputs"); !r) return r;
        if (auto r = check_struct_list<wire::HostSlice>(call.outputs.size(), "host call outputs"); !r) return r;
        if (auto r = check_list(call.input_batch_ends.size(), "host call input_batch_ends"); !r) return r;
        if (auto r = check_list(call.output_batch_ends.size(), "host call output_batch_ends"); !r) return r;
    }

    if (auto r = check_struct_list<wire::EntryPoint>(app.entry_points.size(), "entry_points"); !r) return r;
    for (const EntryPoint& entry : app.entry_points) {
        if (auto r = check_text(entry.name.size(), "entry point name"); !r) return r;
    }
    if (auto r = check_struct_list<wire::DeviceConfigWrite>(app.device_config_writes.size(), "device_config_writes");
        !r) {
        return r;
    }
    return {};
}

Result<void> check_plan_count(std::size_t plans) {
    return wire_limits::check_struct_list<wire::TileProfilePlan>(plans, "profile_tiles");
}

Result<void> check_plan_sizes(const TileProfilePlan& plan) {
    using namespace wire_limits;
    if (auto r = check_struct_list<wire::ProfileStep>(plan.steps.size(), "profile plan steps"); !r) return r;
    for (const ProfileStep& step : plan.steps) {
        if (auto r = check_profile_step_sizes(step); !r) return r;
    }
    return {};
}

Result<void> check_sizes_after_plans(const Application& app) {
    using namespace wire_limits;
    if (auto r = check_struct_list<wire::DebugSymbol>(app.debug_symbols.size(), "debug_symbols"); !r) return r;
    for (const DebugSymbol& symbol : app.debug_symbols) {
        if (auto r = check_text(symbol.name.size(), "debug symbol name"); !r) return r;
    }
    if (auto r = check_struct_list<wire::DebugRegion>(app.debug_regions.size(), "debug_regions"); !r) return r;
    for (const DebugRegion& region : app.debug_regions) {
        if (auto r = check_text(region.name.size(), "debug region name"); !r) return r;
    }
    return {};
}

Result<void> check_wire_sizes(const Application& app) {
    if (auto r = check_sizes_before_plans(app); !r) return r;
    if (auto r = check_plan_count(app.profile_tiles.size()); !r) return r;
    for (const TileProfilePlan& plan : app.profile_tiles) {
        if (auto r = check_plan_sizes(plan); !r) return r;
    }
    return check_sizes_after_plans(app);
}

void log_writing(const Application& app) {
    if (log::enabled(log::Level::info)) {
        log::emit(log::Level::info, "writing application package",
                  {{"tiles", static_cast<std::uint64_t>(app.tiles.size())}});
    }
}

void log_written() {
    if (log::enabled(log::Level::info)) log::emit(log::Level::info, "application package written", {});
}

template <class Sink>
Result<void> write_package(const Application& app, Sink& sink) {
    if (auto valid = app.validate(); !valid) return valid;
    log_writing(app);
    try {
        if (auto fits = check_wire_sizes(app); !fits) return fits;
        capnp::MallocMessageBuilder builder;
        std::vector<wire_io::DeferredBytes> deferred;
        build(builder.initRoot<wire::Application>(), app, deferred);
        if (auto written = wire_io::write_message(builder, sink, deferred); !written) return written;
    } catch (const kj::Exception& exception) {
        return std::unexpected(wire_io::from_kj(exception));
    }
    log_written();
    return {};
}

}  // namespace

struct PackageWriter::State {
    const Application& app;
    std::size_t plan_count;
    capnp::MallocMessageBuilder builder;
    std::vector<wire_io::DeferredBytes> deferred;
    std::optional<capnp::List<wire::TileProfilePlan>::Builder> plans;  // while the message is built
    std::vector<PlanSummary> summaries;
    std::size_t added = 0;
    // The first fault that Application::write would report after validation, in its order:
    // a size of the parts before the plans, of the plans, after them; or the message layer's.
    std::optional<PackageError> fault;

    State(const Application& application, std::size_t count) : app(application), plan_count(count) {}

    // The lists after the plans, once every plan is added.
    void after_plans() {
        plans.reset();
        if (auto fits = check_sizes_after_plans(app); !fits) {
            fault = std::move(fits.error());
            return;
        }
        build_after_plans(builder.getRoot<wire::Application>(), app);
    }
};

PackageWriter::PackageWriter(const Application& app, std::size_t plan_count)
    : state_(std::make_unique<State>(app, plan_count)) {
    State& state = *state_;
    state.summaries.reserve(plan_count);
    try {
        if (auto fits = check_sizes_before_plans(app); !fits) {
            state.fault = std::move(fits.error());
        } else if (auto count = check_plan_count(plan_count); !count) {
            state.fault = std::move(count.error());
        } else {
            auto root = state.builder.initRoot<wire::Application>();
            build_before_plans(root, app, state.deferred);
            state.plans = root.initProfileTiles(static_cast<unsigned>(plan_count));
            if (plan_count == 0) state.after_plans();
        }
    } catch (const kj::Exception& exception) {
        state.fault = wire_io::from_kj(exception);
    }
}

PackageWriter::~PackageWriter() = default;

void PackageWriter::add_plan(const TileProfilePlan& plan) {
    State& state = *state_;
    state.summaries.push_back(summarize_plan(plan));
    const std::size_t index = state.added++;
    if (state.fault || !state.plans) return;
    try {
        if (auto fits = check_plan_sizes(plan); !fits) {
            state.fault = std::move(fits.error());
            return;
        }
        encode_profile_plan((*state.plans)[static_cast<unsigned>(index)], plan);
        if (state.added == state.plan_count) state.after_plans();
    } catch (const kj::Exception& exception) {
        state.fault = wire_io::from_kj(exception);
    }
}

Result<void> PackageWriter::check() const {
    const State& state = *state_;
    if (auto valid = validate_package(state.app, state.summaries); !valid) return valid;
    if (state.fault) return std::unexpected(*state.fault);
    return {};
}

Result<void> PackageWriter::write(std::ostream& sink) {
    if (auto ready = check(); !ready) return ready;
    State& state = *state_;
    log_writing(state.app);
    if (auto written = wire_io::write_message(state.builder, sink, state.deferred); !written) return written;
    log_written();
    return {};
}

Result<void> detail::write_application(const Application& app, std::vector<std::uint8_t>& sink) {
    return write_package(app, sink);
}

Result<void> detail::write_application(const Application& app, std::ostream& sink) { return write_package(app, sink); }

}  // namespace qor_package
