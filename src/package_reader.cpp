// Application::read: one package message from the start of a source, its header checked,
// every list decoded in root pointer order, the result validated.
//
// Which fault wins when a message holds several is fixed by the decoding order: the header
// (format_version, then target's UTF-8, then target, tile_memory_base, tile_memory_size),
// compiler_version, then the lists in pointer order, each element completely (nested lists
// included) before the next, and within an element the field order listed at each decoder.
// Data fields beyond a struct's data section read as their defaults (the generated getters
// do that); enumerations are read as raw numbers and checked before conversion. Each pointer
// is read once: every read is charged against the traversal limit of wire_io.
#include "package_codec.hpp"

#include <capnp/any.h>

#include <istream>

#include "invalid_messages.hpp"
#include "profile_step_codec.hpp"
#include "qor_package/log.hpp"
#include "wire_io.hpp"

// Evaluates `expression`, a Result<void>; returns its error from the enclosing function.
#define QOR_PACKAGE_TRY(expression)                                                             \
    do {                                                                                        \
        auto try_result_ = (expression);                                                        \
        if (!try_result_) return std::unexpected(std::move(try_result_.error()));               \
    } while (false)

// Evaluates `expression`, a Result; returns its error from the enclosing function, or moves
// its value into `target`.
#define QOR_PACKAGE_TRY_ASSIGN(target, expression)                                              \
    do {                                                                                        \
        auto try_result_ = (expression);                                                        \
        if (!try_result_) return std::unexpected(std::move(try_result_.error()));               \
        (target) = std::move(*try_result_);                                                    \
    } while (false)

namespace qor_package {

namespace {

constexpr std::uint32_t format_version = 5;
constexpr std::string_view target_name = "qor21";

std::vector<std::uint32_t> read_u32_list(capnp::List<std::uint32_t>::Reader list) {
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (const std::uint32_t value : list) out.push_back(value);
    return out;
}

std::vector<HostSlice> read_host_slices(capnp::List<wire::HostSlice>::Reader list) {
    std::vector<HostSlice> out;
    out.reserve(list.size());
    for (const auto slice : list) {
        out.push_back({.page = slice.getPage(),
                       .page_offset = slice.getPageOffset(),
                       .file_offset = slice.getFileOffset(),
                       .size = slice.getSize()});
    }
    return out;
}

// physical_tile, entry_point, command_address, diagnostic_address, then segments (address,
// memory_size, data, flags).
Result<std::vector<TileImage>> read_tiles(capnp::List<wire::TileImage>::Reader list) {
    std::vector<TileImage> tiles;
    tiles.reserve(list.size());
    for (const auto tile : list) {
        TileImage out{.physical_tile = tile.getPhysicalTile(),
                      .entry_point = tile.getEntryPoint(),
                      .command_address = tile.getCommandAddress(),
                      .diagnostic_address = tile.getDiagnosticAddress(),
                      .segments = {}};
        const auto segments = tile.getSegments();
        out.segments.reserve(segments.size());
        for (const auto segment : segments) {
            Segment seg{.address = segment.getAddress(), .memory_size = segment.getMemorySize(), .data = {}, .flags = 0};
            const capnp::Data::Reader data = segment.getData();
            seg.data.assign(data.begin(), data.end());
            seg.flags = segment.getFlags();
            out.segments.push_back(std::move(seg));
        }
        tiles.push_back(std::move(out));
    }
    return tiles;
}

// name, dtype, shape, slices.
Result<std::vector<Binding>> read_bindings(capnp::List<wire::Binding>::Reader list) {
    std::vector<Binding> bindings;
    bindings.reserve(list.size());
    for (const auto binding : list) {
        Binding out;
        QOR_PACKAGE_TRY(wire_io::read_text(binding.getName(), out.name));
        QOR_PACKAGE_TRY(wire_io::read_text(binding.getDtype(), out.dtype));
        out.shape = read_u32_list(binding.getShape());
        const auto slices = binding.getSlices();
        out.slices.reserve(slices.size());
        for (const auto slice : slices) {
            out.slices.push_back({.tile = slice.getTile(),
                                  .tile_address = slice.getTileAddress(),
                                  .file_offset = slice.getFileOffset(),
                                  .size = slice.getSize()});
        }
        bindings.push_back(std::move(out));
    }
    return bindings;
}

// name, then command, external_syncs.
Result<std::vector<EntryPoint>> read_entry_points(capnp::List<wire::EntryPoint>::Reader list) {
    std::vector<EntryPoint> entries;
    entries.reserve(list.size());
    for (const auto entry : list) {
        EntryPoint out;
        QOR_PACKAGE_TRY(wire_io::read_text(entry.getName(), out.name));
        out.command = entry.getCommand();
        out.external_syncs = entry.getExternalSyncs();
        entries.push_back(std::move(out));
    }
    return entries;
}

// physical_tile, then steps.
Result<std::vector<TileProfilePlan>> read_profile_tiles(capnp::List<wire::TileProfilePlan>::Reader list) {
    std::vector<TileProfilePlan> plans;
    plans.reserve(list.size());
    for (const auto plan : list) {
        TileProfilePlan out{.physical_tile = plan.getPhysicalTile(), .steps = {}};
        const auto steps = plan.getSteps();
        // Each step is decoded straight into its place in the list.
        out.steps.reserve(steps.size());
        for (const auto step : steps) {
            if (auto r = decode_profile_step(step, out.steps.emplace_back()); !r) {
                return std::unexpected(std::move(r.error()));
            }
        }
        plans.push_back(std::move(out));
    }
    return plans;
}

// name, then address.
Result<std::vector<DebugSymbol>> read_debug_symbols(capnp::List<wire::DebugSymbol>::Reader list) {
    std::vector<DebugSymbol> symbols;
    symbols.reserve(list.size());
    for (const auto symbol : list) {
        DebugSymbol out;
        QOR_PACKAGE_TRY(wire_io::read_text(symbol.getName(), out.name));
        out.address = symbol.getAddress();
        symbols.push_back(std::move(out));
    }
    return symbols;
}

// physical_tile, address, size, then name.
Result<std::vector<DebugRegion>> read_debug_regions(capnp::List<wire::DebugRegion>::Reader list) {
    std::vector<DebugRegion> regions;
    regions.reserve(list.size());
    for (const auto region : list) {
        DebugRegion out{.physical_tile = region.getPhysicalTile(),
                        .address = region.getAddress(),
                        .size = region.getSize(),
                        .name = {}};
        QOR_PACKAGE_TRY(wire_io::read_text(region.getName(), out.name));
        regions.push_back(std::move(out));
    }
    return regions;
}

Result<Application> decode_application(capnp::MessageReader& message) {
    const auto root = message.getRoot<wire::Application>();

    // The generated getters read 0 for a field beyond the data section, and 0 is never a
    // valid header value: a short data section fails the same checks.
    if (root.getFormatVersion() != format_version) return std::unexpected(invalid::incompatible_package_header());
    std::string target;
    QOR_PACKAGE_TRY(wire_io::read_text(root.getTarget(), target));
    if (target != target_name || root.getTileMemoryBase() != tile_memory_base ||
        root.getTileMemorySize() != tile_memory_size) {
        return std::unexpected(invalid::incompatible_package_header());
    }

    Application app;
    QOR_PACKAGE_TRY(wire_io::read_text(root.getCompilerVersion(), app.compiler_version));
    QOR_PACKAGE_TRY_ASSIGN(app.tiles, read_tiles(root.getTiles()));
    QOR_PACKAGE_TRY_ASSIGN(app.inputs, read_bindings(root.getInputs()));
    QOR_PACKAGE_TRY_ASSIGN(app.outputs, read_bindings(root.getOutputs()));
    QOR_PACKAGE_TRY_ASSIGN(app.weights, read_bindings(root.getWeights()));
    QOR_PACKAGE_TRY_ASSIGN(app.host_exchange, read_host_exchange(root.getHostExchange()));
    QOR_PACKAGE_TRY_ASSIGN(app.entry_points, read_entry_points(root.getEntryPoints()));
    const auto config_writes = root.getDeviceConfigWrites();
    app.device_config_writes.reserve(config_writes.size());
    for (const auto write : config_writes) app.device_config_writes.push_back({write.getOffset(), write.getValue()});
    QOR_PACKAGE_TRY_ASSIGN(app.profile_tiles, read_profile_tiles(root.getProfileTiles()));
    QOR_PACKAGE_TRY_ASSIGN(app.debug_symbols, read_debug_symbols(root.getDebugSymbols()));
    QOR_PACKAGE_TRY_ASSIGN(app.debug_regions, read_debug_regions(root.getDebugRegions()));
    return app;
}

template <class Source>
Result<Application> read_package(Source& source) {
    if (log::enabled(log::Level::info)) log::emit(log::Level::info, "reading application package", {});
    auto message = wire_io::take_message(source);
    if (!message) return std::unexpected(std::move(message.error()));
    auto app = wire_io::decode_message(*message, decode_application);
    if (!app) return app;
    if (auto valid = app->validate(); !valid) return std::unexpected(std::move(valid.error()));
    if (log::enabled(log::Level::info)) {
        log::emit(log::Level::info, "application package read",
                  {{"tiles", static_cast<std::uint64_t>(app->tiles.size())}, {"compiler", app->compiler_version}});
    }
    return app;
}

}  // namespace

Result<HostExchange> read_host_exchange(wire::HostExchange::Reader reader) {
    HostExchange exchange;
    exchange.startup_mark = reader.getStartupMark();
    exchange.command_page = reader.getCommandPage();
    exchange.command_offset = reader.getCommandOffset();
    const auto pages = reader.getPages();
    exchange.pages.reserve(pages.size());
    for (const auto page : pages) exchange.pages.push_back({page.getIndex(), page.getSize()});
    exchange.attach_order = read_u32_list(reader.getAttachOrder());
    const auto calls = reader.getCalls();
    exchange.calls.reserve(calls.size());
    for (const auto call : calls) {
        HostCall out;
        QOR_PACKAGE_TRY(wire_io::read_text(call.getName(), out.name));
        out.command = call.getCommand();
        out.phases = call.getPhases();
        out.invocations = call.getInvocations();  // the stored word XOR 1; 1 when beyond the data section
        out.inputs = read_host_slices(call.getInputs());
        out.outputs = read_host_slices(call.getOutputs());
        out.input_batch_ends = read_u32_list(call.getInputBatchEnds());
        out.output_batch_ends = read_u32_list(call.getOutputBatchEnds());
        exchange.calls.push_back(std::move(out));
    }
    return exchange;
}

Result<Application> Application::read(std::span<const std::uint8_t> source) { return read_package(source); }

Result<Application> Application::read(std::istream& source) { return read_package(source); }

}  // namespace qor_package
