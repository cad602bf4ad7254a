/*
 * Builds the benchmarks' input data: applications in memory, the package bytes written from them,
 * simulated run outputs and one report encoded by hand. Contents follow from tile and step numbers
 * by fixed formulas, so no input files are needed. Applications from many_steps and
 * realistic_device carry profile plans and a cycles binding that must agree in step count;
 * runtime_output or parallel_run_output simulates such an application to get the bytes a profile
 * report is made from. with_exchange_activities can enrich the plans beforehand. A workload that
 * fails to simulate or write aborts the process, so a benchmark does not go on with bad data.
 */
#include "workloads.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace qor_package::bench {

namespace {

// Size of one cycle reading; it has to match the "u32" dtype that cycle_binding declares.
constexpr std::uint32_t reading_bytes = 4;

// Fills `out` with bytes that differ from tile to tile, quickly (8 bytes per store).
void fill_pattern(std::vector<std::uint8_t>& out, std::uint64_t seed) {
    // The multiplier is odd, so different seeds give different start values modulo 2^64. Each step
    // adds the same constant, so two seeds also differ in the word stored at any given position.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        x += 0x2D358DCCAA6C78A5u;
        std::memcpy(out.data() + i, &x, 8);
    }
    // Fewer than 8 bytes are left here, filled from the low bytes of the last x without advancing
    // it. For a size of 13, one word is stored and bytes 8 to 12 take x shifted by 0, 8, 16, 24
    // and 32 bits.
    for (; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}

// Returns a tile with its addresses set but no segments; callers add the segments that cover those
// addresses.
TileImage device_tile(std::uint32_t tile) {
    return {.physical_tile = tile,
            .entry_point = tile_memory_base,
            .command_address = tile_memory_base + 0x100,
            .diagnostic_address = tile_memory_base + 0x200,
            .segments = {}};
}

// A simulated run of a workload; aborts when the simulation fails (a workload is always valid).
std::vector<std::uint8_t> simulated(const Application& app, const SimulationOptions& options) {
    auto output = simulate_run(app, options);
    if (!output) {
        std::fprintf(stderr, "workload does not simulate: %s\n", output.error().message().c_str());
        std::abort();
    }
    // Dereferencing the result gives an lvalue, so without the move the whole output would be
    // copied.
    return std::move(*output);
}

}  // namespace

// Each tile gets one segment whose data is as long as its memory, so the package's size is
// dominated by plain bytes and not by records. The tile number is the pattern's seed, which keeps
// tiles from being identical.
Application full_device() {
    Application app;
    app.compiler_version = "bench-1.0";
    app.tiles.reserve(device_tiles);
    for (std::uint32_t t = 0; t < device_tiles; ++t) {
        TileImage tile = device_tile(t);
        Segment segment{.address = tile_memory_base, .memory_size = tile_memory_size, .data = {}, .flags = 5};
        segment.data.resize(tile_memory_size);
        fill_pattern(segment.data, t);
        tile.segments.push_back(std::move(segment));
        app.tiles.push_back(std::move(tile));
    }
    // Bindings overlay the segments (slices may overlap them): a few host tensors.
    app.inputs.push_back({.name = "input", .dtype = "f16", .shape = {1, 1024},
                          .slices = {{.tile = 0, .tile_address = 0x80000, .file_offset = 0, .size = 1024},
                                     {.tile = 1, .tile_address = 0x80000, .file_offset = 1024, .size = 1024}}});
    // Slice sizes add up to the tensor's bytes: 1 x 1024 f16 values of 2 bytes are 2048, here in
    // one slice and for the input in two of 1024. The 64 x 64 weights likewise take 8192.
    app.outputs.push_back({.name = "output", .dtype = "f16", .shape = {1, 1024},
                           .slices = {{.tile = 2, .tile_address = 0x80000, .file_offset = 0, .size = 2048}}});
    app.weights.push_back({.name = "weights", .dtype = "f16", .shape = {64, 64},
                           .slices = {{.tile = 3, .tile_address = 0x90000, .file_offset = 0, .size = 8192}}});
    // Both pages are listed in attach_order, and the call's pieces lie on page 1 without
    // overlapping: inputs at 0 and 0x800, the output at 0x1000. The batch ends equal the piece
    // counts, 2 inputs and 1 output, for the single invocation. The command number 1 is shared
    // with the "main" entry point below.
    app.host_exchange = {.startup_mark = 0x5eed,
                         .command_page = 0,
                         .command_offset = 0,
                         .pages = {{.index = 0, .size = 0x1000}, {.index = 1, .size = 0x10000}},
                         .attach_order = {0, 1},
                         .calls = {{.name = "feed",
                                    .command = 1,
                                    .phases = 2,
                                    .inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 0x800},
                                               {.page = 1, .page_offset = 0x800, .file_offset = 0x800, .size = 0x800}},
                                    .outputs = {{.page = 1, .page_offset = 0x1000, .file_offset = 0, .size = 0x800}},
                                    .invocations = 1,
                                    .input_batch_ends = {2},
                                    .output_batch_ends = {1}}}};
    app.entry_points.push_back({.name = "main", .command = 1, .external_syncs = 0});
    app.device_config_writes.push_back({.offset = 0x10, .value = 1});
    return app;
}

namespace {

// Tile `t`'s plan of steps_per_tile steps (short operation and kernel names, one metadata entry).
TileProfilePlan profile_plan(std::uint32_t t) {
    static constexpr const char* operations[] = {"matmul", "conv2d", "relu", "exchange", "sync"};
    static constexpr const char* kernels[] = {"k_gemm_12", "k_conv_3x3", "k_act", "k_xchg", "k_barrier"};
    TileProfilePlan plan{.physical_tile = t, .steps = {}};
    plan.steps.reserve(steps_per_tile);
    for (std::uint32_t k = 0; k < steps_per_tile; ++k) {
        // Adding t shifts the cycle of five operations from tile to tile, so neighbours run
        // different ones at the same step. Tile 3, step 4 gives 7 % 5 = 2, "relu". The kind wraps
        // after four, so "sync" (4) gets the same kind as "matmul" (0). With 2000 steps, phases
        // run from 0 to 19 and epochs from 0 to 3.
        const std::uint32_t which = (t + k) % 5;
        plan.steps.push_back({.local_index = k,
                              .phase = k / 100,
                              .epoch = k / 500,
                              .operation = operations[which],
                              .kind = static_cast<ProfileStepKind>(which % 4),
                              .kernel = kernels[which],
                              .metadata = {{.name = "tag", .value = std::to_string(k % 97)}},
                              .exchange_activities = {},
                              .exchange_event_cycles = k % 13});
    }
    return plan;
}

// The "profile.cycles" output binding of a plan of steps_per_tile steps on every tile: a slice
// of steps_per_tile + 1 readings per tile at 0x80000.
Binding cycle_binding() {
    // Widened to 64 bits before multiplying, which also makes t * block below a 64-bit product.
    // With 2000 steps a block is 2001 * 4 = 8004 bytes, so tile 2's slice starts at file offset
    // 16008, right after tile 1's.
    constexpr std::uint64_t block = (std::uint64_t{steps_per_tile} + 1) * reading_bytes;
    Binding cycles{.name = std::string(cycle_profile_binding_name), .dtype = "u32",
                   .shape = {device_tiles, steps_per_tile + 1}, .slices = {}};
    cycles.slices.reserve(device_tiles);
    for (std::uint32_t t = 0; t < device_tiles; ++t) {
        cycles.slices.push_back({.tile = t, .tile_address = 0x80000, .file_offset = t * block, .size = block});
    }
    return cycles;
}

}  // namespace

// Segments are kept tiny, 64 bytes of data in 256 of memory, so that the step records make up the
// bulk of the package. The plans and the cycles binding both use steps_per_tile and cover the same
// tiles; change them together.
Application many_steps() {
    Application app;
    app.compiler_version = "bench-1.0";
    app.tiles.reserve(device_tiles);
    app.profile_tiles.reserve(device_tiles);
    for (std::uint32_t t = 0; t < device_tiles; ++t) {
        TileImage tile = device_tile(t);
        tile.segments.push_back({.address = tile_memory_base, .memory_size = 256, .data = std::vector<std::uint8_t>(64, 7),
                                 .flags = 5});
        app.tiles.push_back(std::move(tile));
        app.profile_tiles.push_back(profile_plan(t));
    }
    app.outputs.push_back(cycle_binding());
    return app;
}

// Mixes partly written segments, bindings, symbols, regions and profile plans in one application.
// On each tile the cycle readings at 0x80000, activations at 0xa0000 and weights at 0xb0000 occupy
// separate ranges.
Application realistic_device() {
    constexpr std::uint32_t code_size = 0x40000;   // code: 256 KiB, 192 KiB of it written
    constexpr std::uint32_t code_bytes = 0x30000;
    constexpr std::uint32_t data_address = tile_memory_base + code_size;
    constexpr std::uint32_t data_size = tile_memory_size - code_size;  // data: the rest of memory
    constexpr std::uint32_t data_bytes = 0x14000;                      // 80 KiB of it written
    // Integer division gives 1, plus 1 makes 2 per tile. The cap of 2000 below is therefore
    // reached after the first 1000 tiles, and later tiles get no symbols.
    constexpr std::uint32_t symbols_per_tile = 2000 / 1472 + 1;         // about 2000 in all
    Application app;
    app.compiler_version = "bench-realistic-1.0";
    app.tiles.reserve(device_tiles);
    app.profile_tiles.reserve(device_tiles);
    Binding activations{.name = "activations", .dtype = "f16", .shape = {device_tiles, 512}, .slices = {}};
    Binding weights{.name = "weights", .dtype = "f16", .shape = {device_tiles, 2048}, .slices = {}};
    for (std::uint32_t t = 0; t < device_tiles; ++t) {
        TileImage tile = device_tile(t);
        Segment code{.address = tile_memory_base, .memory_size = code_size, .data = {}, .flags = 5};
        code.data.resize(code_bytes);
        fill_pattern(code.data, t);
        Segment data{.address = data_address, .memory_size = data_size, .data = {}, .flags = 6};
        data.data.resize(data_bytes);
        // Offsetting the seed by device_tiles keeps data patterns apart from the code patterns,
        // whose seeds are 0 to device_tiles - 1.
        fill_pattern(data.data, t + device_tiles);
        tile.segments.push_back(std::move(code));
        tile.segments.push_back(std::move(data));
        app.tiles.push_back(std::move(tile));
        app.profile_tiles.push_back(profile_plan(t));
        // One slice is a row of the tensor: 512 f16 values are 1024 bytes, and 2048 weights are
        // 4096, so rows follow each other in the file without gaps.
        activations.slices.push_back({.tile = t, .tile_address = 0xa0000, .file_offset = t * 1024ull, .size = 1024});
        weights.slices.push_back({.tile = t, .tile_address = 0xb0000, .file_offset = t * 4096ull, .size = 4096});
        if (app.debug_symbols.size() < 2000) {
            for (std::uint32_t k = 0; k < symbols_per_tile && app.debug_symbols.size() < 2000; ++k) {
                app.debug_symbols.push_back(
                    {.name = "tile" + std::to_string(t) + "_kernel_" + std::to_string(k), .address = tile_memory_base + 0x40 * k});
            }
        }
        app.debug_regions.push_back({.physical_tile = t, .address = data_address, .size = data_bytes,
                                     .name = "tile" + std::to_string(t) + ".data"});
    }
    app.inputs.push_back(std::move(activations));
    app.weights.push_back(std::move(weights));
    app.outputs.push_back(cycle_binding());
    app.entry_points.push_back({.name = "main", .command = 1, .external_syncs = 0});
    app.device_config_writes.push_back({.offset = 0x10, .value = 1});
    return app;
}

// Takes the application by value, so a caller's named one stays unchanged while a temporary is
// moved in. Steps of other kinds are left as they are.
Application with_exchange_activities(Application app) {
    // Inside the shortest step of runtime_output (17 cycles); Send and Receive overlap.
    const std::vector<ProfileExchangeActivity> activities = {
        {.kind = ProfileExchangeActivityKind::Send, .start_cycle = 1, .end_cycle = 9},
        {.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 4, .end_cycle = 14},
        {.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 10, .end_cycle = 16}};
    for (TileProfilePlan& plan : app.profile_tiles) {
        for (ProfileStep& step : plan.steps) {
            if (step.kind == ProfileStepKind::Exchange) step.exchange_activities = activities;
        }
    }
    return app;
}

std::vector<std::uint8_t> runtime_output(const Application& app) { return simulated(app, {}); }

std::vector<std::uint8_t> parallel_run_output(const Application& app) {
    SimulationOptions options;
    // Only straggler_tile is slowed. With 2000 steps, epochs 0 to 3 are all those that
    // profile_plan assigns, so the delay lasts for the whole profiled run.
    options.slow.push_back({.physical_tile = straggler_tile, .epochs = *TileSelection::parse("0-3"), .factor = 2});
    return simulated(app, options);
}

// Encodes a Cap'n Proto message word by word: one tile whose sample list declares ten million
// elements that occupy no space. Only the first eight words of the segment are set; the rest stay
// zero and pad it to 40,000,000 bytes.
std::vector<std::uint8_t> empty_samples_report() {
    constexpr std::uint64_t samples = 10'000'000;
    constexpr std::uint64_t message_words = 40'000'000 / 8;
    constexpr std::uint64_t struct_pointer = 0, list_pointer = 1, composite = 7;
    // A pointer at word `from` to an object at word `to` (the offset counts from the word after it).
    const auto offset = [](std::uint64_t from, std::uint64_t to) { return ((to - from - 1) & 0x3fffffff) << 2; };
    std::vector<std::uint64_t> words(1 + message_words, 0);
    words[0] = message_words << 32;  // segment table: one segment (count - 1 = 0) of that many words
    std::uint64_t* segment = words.data() + 1;
    // Objects are laid out directly behind the pointers that lead to them, so each offset here is
    // 0. The root's two data words are words 1 and 2, and its pointer is word 3. Moving an object
    // means updating the offset call that names it.
    segment[0] = struct_pointer | offset(0, 1) | 2ull << 32 | 1ull << 48;  // root: 2 data words, 1 pointer
    segment[1] = 5;                                                         // schema_version
    segment[2] = 1'000'000'000;                                             // clock_hz
    segment[3] = list_pointer | offset(3, 4) | composite << 32 | 2ull << 35;  // tiles: one of 2 words
    segment[4] = struct_pointer | 1ull << 2 | 1ull << 32 | 1ull << 48;        // tag: 1 element, 1 data word, 1 pointer
    segment[5] = 0;                                                           // physical_tile 0
    segment[6] = list_pointer | offset(6, 7) | composite << 32;               // samples: no words after the tag
    // The list's word count excludes the tag and is 0 here. The element count sits in the tag
    // instead, where a struct pointer would hold its offset.
    segment[7] = struct_pointer | samples << 2;                               // tag: 10^7 elements of no words
    std::vector<std::uint8_t> bytes(words.size() * 8);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Shifting writes the low byte first whatever the host's byte order, as the format
        // requires.
        for (unsigned b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    return bytes;
}

RawBytes::RawBytes(std::span<const std::uint8_t> bytes, std::size_t misalign) {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 100
    // bytes with misalign 1 give 116 / 16 * 16 = 112. As the block starts on a 16-byte boundary,
    // misalign alone decides the alignment of the data.
    auto* block = static_cast<std::uint8_t*>(std::aligned_alloc(16, (bytes.size() + misalign + 15) / 16 * 16));
    if (block == nullptr) throw std::bad_alloc();
    // Ownership is of the block's start, since data_ may point inside the block and could not be
    // freed.
    block_.reset(block);
    std::memcpy(block + misalign, bytes.data(), bytes.size());
    data_ = block + misalign;
    size_ = bytes.size();
}

std::vector<std::uint8_t> package_bytes(const Application& app) {
    std::vector<std::uint8_t> bytes;
    if (auto written = app.write(bytes); !written) {
        std::fprintf(stderr, "workload does not write: %s\n", written.error().message().c_str());
        std::abort();
    }
    return bytes;
}

}  // namespace qor_package::bench
