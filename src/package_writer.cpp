// Application::write: validation, then one package message built in memory and handed to the
// sink in the standard stream framing.
//
// Objects are created in a fixed order (root header, compiler_version, target, tiles with
// their segments, inputs, outputs, weights, host exchange, entry points, configuration
// writes, profile plans, debug symbols, debug regions) with the default builder (first
// segment of 1024 words, later ones grown heuristically), so a given package always comes
// out as the same bytes. Every text and list is written even when empty.
#include "package_codec.hpp"

#include <capnp/message.h>

#include <ostream>

#include "profile_step_codec.hpp"
#include "qor_package/log.hpp"
#include "wire_io.hpp"

namespace qor_package {

namespace {

constexpr std::uint32_t format_version = 5;
constexpr std::string_view target_name = "qor21";

capnp::Text::Reader as_text(std::string_view text) { return capnp::Text::Reader(text.data(), text.size()); }

unsigned list_size(std::size_t size) { return static_cast<unsigned>(size); }

void write_u32_list(capnp::List<std::uint32_t>::Builder list, std::span<const std::uint32_t> values) {
    for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

void write_host_slices(capnp::List<wire::HostSlice>::Builder list, std::span<const HostSlice> slices) {
    for (unsigned i = 0; i < slices.size(); ++i) {
        auto out = list[i];
        out.setPage(slices[i].page);
        out.setPageOffset(slices[i].page_offset);
        out.setFileOffset(slices[i].file_offset);
        out.setSize(slices[i].size);
    }
}

void write_tiles(wire::Application::Builder root, const std::vector<TileImage>& tiles) {
    auto list = root.initTiles(list_size(tiles.size()));
    for (unsigned i = 0; i < tiles.size(); ++i) {
        const TileImage& tile = tiles[i];
        auto out = list[i];
        out.setPhysicalTile(tile.physical_tile);
        out.setEntryPoint(tile.entry_point);
        out.setCommandAddress(tile.command_address);
        out.setDiagnosticAddress(tile.diagnostic_address);
        auto segments = out.initSegments(list_size(tile.segments.size()));
        for (unsigned j = 0; j < tile.segments.size(); ++j) {
            const Segment& segment = tile.segments[j];
            auto seg = segments[j];
            seg.setAddress(segment.address);
            seg.setMemorySize(segment.memory_size);
            seg.setData(capnp::Data::Reader(segment.data.data(), segment.data.size()));
            seg.setFlags(segment.flags);
        }
    }
}

void write_host_exchange(wire::HostExchange::Builder out, const HostExchange& exchange) {
    out.setStartupMark(exchange.startup_mark);
    out.setCommandPage(exchange.command_page);
    out.setCommandOffset(exchange.command_offset);
    auto pages = out.initPages(list_size(exchange.pages.size()));
    for (unsigned i = 0; i < exchange.pages.size(); ++i) {
        pages[i].setIndex(exchange.pages[i].index);
        pages[i].setSize(exchange.pages[i].size);
    }
    write_u32_list(out.initAttachOrder(list_size(exchange.attach_order.size())), exchange.attach_order);
    auto calls = out.initCalls(list_size(exchange.calls.size()));
    for (unsigned i = 0; i < exchange.calls.size(); ++i) {
        const HostCall& call = exchange.calls[i];
        auto c = calls[i];
        c.setName(as_text(call.name));
        c.setCommand(call.command);
        c.setPhases(call.phases);
        c.setInvocations(call.invocations);  // stored as value XOR 1, the field's default
        // The batch-end lists come before the slice lists in the message.
        write_u32_list(c.initInputBatchEnds(list_size(call.input_batch_ends.size())), call.input_batch_ends);
        write_u32_list(c.initOutputBatchEnds(list_size(call.output_batch_ends.size())), call.output_batch_ends);
        write_host_slices(c.initInputs(list_size(call.inputs.size())), call.inputs);
        write_host_slices(c.initOutputs(list_size(call.outputs.size())), call.outputs);
    }
}

void build(wire::Application::Builder root, const Application& app) {
    root.setFormatVersion(format_version);
    root.setCompilerVersion(as_text(app.compiler_version));
    root.setTarget(as_text(target_name));
    root.setTileMemoryBase(tile_memory_base);
    root.setTileMemorySize(tile_memory_size);
    write_tiles(root, app.tiles);
    write_bindings(root.initInputs(list_size(app.inputs.size())), app.inputs);
    write_bindings(root.initOutputs(list_size(app.outputs.size())), app.outputs);
    write_bindings(root.initWeights(list_size(app.weights.size())), app.weights);
    write_host_exchange(root.initHostExchange(), app.host_exchange);

    auto entry_points = root.initEntryPoints(list_size(app.entry_points.size()));
    for (unsigned i = 0; i < app.entry_points.size(); ++i) {
        const EntryPoint& entry = app.entry_points[i];
        entry_points[i].setName(as_text(entry.name));
        entry_points[i].setCommand(entry.command);
        entry_points[i].setExternalSyncs(entry.external_syncs);
    }

    auto config_writes = root.initDeviceConfigWrites(list_size(app.device_config_writes.size()));
    for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
        config_writes[i].setOffset(app.device_config_writes[i].offset);
        config_writes[i].setValue(app.device_config_writes[i].value);
    }

    auto plans = root.initProfileTiles(list_size(app.profile_tiles.size()));
    for (unsigned i = 0; i < app.profile_tiles.size(); ++i) {
        const TileProfilePlan& plan = app.profile_tiles[i];
        plans[i].setPhysicalTile(plan.physical_tile);
        auto steps = plans[i].initSteps(list_size(plan.steps.size()));
        for (unsigned j = 0; j < plan.steps.size(); ++j) encode_profile_step(steps[j], plan.steps[j]);
    }

    auto symbols = root.initDebugSymbols(list_size(app.debug_symbols.size()));
    for (unsigned i = 0; i < app.debug_symbols.size(); ++i) {
        symbols[i].setName(as_text(app.debug_symbols[i].name));
        symbols[i].setAddress(app.debug_symbols[i].address);
    }

    auto regions = root.initDebugRegions(list_size(app.debug_regions.size()));
    for (unsigned i = 0; i < app.debug_regions.size(); ++i) {
        const DebugRegion& region = app.debug_regions[i];
        regions[i].setPhysicalTile(region.physical_tile);
        regions[i].setAddress(region.address);
        regions[i].setSize(region.size);
        regions[i].setName(as_text(region.name));
    }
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

template <class Sink>
Result<void> write_package(const Application& app, Sink& sink) {
    if (auto valid = app.validate(); !valid) return valid;
    if (log::enabled(log::Level::info)) {
        log::emit(log::Level::info, "writing application package",
                  {{"tiles", static_cast<std::uint64_t>(app.tiles.size())}});
    }
    try {
        if (auto fits = check_wire_sizes(app); !fits) return fits;
        capnp::MallocMessageBuilder builder;
        build(builder.initRoot<wire::Application>(), app);
        if (auto written = wire_io::write_message(builder, sink); !written) return written;
    } catch (const kj::Exception& exception) {
        return std::unexpected(wire_io::from_kj(exception));
    }
    if (log::enabled(log::Level::info)) log::emit(log::Level::info, "application package written", {});
    return {};
}

}  // namespace

void write_bindings(capnp::List<wire::Binding>::Builder list, std::span<const Binding> bindings) {
    for (unsigned i = 0; i < bindings.size(); ++i) {
        const Binding& binding = bindings[i];
        auto out = list[i];
        out.setName(as_text(binding.name));
        out.setDtype(as_text(binding.dtype));
        write_u32_list(out.initShape(list_size(binding.shape.size())), binding.shape);
        auto slices = out.initSlices(list_size(binding.slices.size()));
        for (unsigned j = 0; j < binding.slices.size(); ++j) {
            const RegionSlice& slice = binding.slices[j];
            slices[j].setTile(slice.tile);
            slices[j].setTileAddress(slice.tile_address);
            slices[j].setFileOffset(slice.file_offset);
            slices[j].setSize(slice.size);
        }
    }
}

Result<void> check_wire_sizes(const Application& app) {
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
    if (auto r = check_struct_list<wire::TileProfilePlan>(app.profile_tiles.size(), "profile_tiles"); !r) return r;
    for (const TileProfilePlan& plan : app.profile_tiles) {
        if (auto r = check_struct_list<wire::ProfileStep>(plan.steps.size(), "profile plan steps"); !r) return r;
        for (const ProfileStep& step : plan.steps) {
            if (auto r = check_profile_step(step); !r) return r;
        }
    }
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

Result<void> Application::write(std::vector<std::uint8_t>& sink) const { return write_package(*this, sink); }

Result<void> Application::write(std::ostream& sink) const { return write_package(*this, sink); }

}  // namespace qor_package
