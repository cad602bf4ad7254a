/*
 * Builds a complete application model in memory from constants and a fixed-seed generator, so that
 * each call gives the same result. Small helpers supply the physical tile numbers, the segment
 * bytes and the profile steps, and demo_application assembles them into one Application. The
 * bindings, the profile plans and most debug regions go through the same ranks and the same
 * rank-to-tile mapping, which keeps their tile numbers in agreement. The plans must be in place
 * before the cycle binding, whose sizes are computed from them.
 */
#include "demo.hpp"

#include <fmt/format.h>

#include <string>

namespace qor_package::cli {

namespace {

// A small deterministic generator, so that every demo is the same.
class Random {
public:
    // A xorshift state of zero would stay zero for good. The added 1 makes even seed 0 start from
    // a usable state, 1.
    explicit Random(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
    // One xorshift step on 64 bits. Each call changes the state, so adding, removing or reordering
    // calls changes the values drawn afterwards.
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }

private:
    std::uint64_t state_;
};

// The addresses below are local to a tile and the same on each one. The ranges placed at them do
// not overlap: code, for instance, takes 0x2000 bytes from 0x4c000 and ends at 0x4e000, before the
// data at 0x50000. Keep that so when changing a size.
constexpr std::uint32_t tile_count = 16;
constexpr std::uint32_t code_address = 0x4c000;
constexpr std::uint32_t data_address = 0x50000;
constexpr std::uint32_t scratch_address = 0x60000;
constexpr std::uint32_t input_address = 0x68000;
constexpr std::uint32_t output_address = 0x6a000;
constexpr std::uint32_t cycles_address = 0x6c000;
constexpr std::uint32_t exchange_address = 0x70000;
constexpr std::uint32_t input_slice = 0x800;
constexpr std::uint32_t output_slice = 0x100;

// Leaves a gap in the numbering, so that rank and physical tile differ: ranks 0 to 7 map to
// themselves, rank 8 to 64 and rank 15 to 71.
std::uint32_t physical(std::uint32_t rank) { return rank < 8 ? rank : 64 + (rank - 8); }

// Draws one generator value per byte and keeps its bits 24 to 31, so the size asked for decides
// where the generator stands for the next caller.
std::vector<std::uint8_t> bytes(Random& random, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random.next() >> 24);
    return out;
}

ProfileStep step(std::uint32_t index, ProfileStepKind kind, std::string operation, std::string kernel,
                 std::uint32_t phase, std::vector<ProfileMetadata> metadata = {}) {
    ProfileStep s;
    s.local_index = index;
    s.phase = phase;
    // Two phases make an epoch: phases 0 and 1 fall in epoch 0, 2 and 3 in epoch 1, and 4 in epoch
    // 2. The barriers in profile_plan are placed to match.
    s.epoch = phase / 2;
    s.operation = std::move(operation);
    s.kind = kind;
    s.kernel = std::move(kernel);
    s.metadata = std::move(metadata);
    return s;
}

// The steps of one tile. Only the partner depends on the rank, so the plans are equally long,
// which the shape of the cycle binding relies on.
std::vector<ProfileStep> profile_plan(std::uint32_t rank) {
    using K = ProfileStepKind;
    // The next rank in a ring, as a physical tile: rank 7 gets 64, and rank 15 wraps round to tile
    // 0.
    const std::uint32_t partner = physical((rank + 1) % tile_count);
    std::vector<ProfileStep> steps;
    const auto add = [&](K kind, std::string operation, std::string kernel, std::uint32_t phase,
                         std::vector<ProfileMetadata> metadata = {}) {
        // The index is the size of the list before the push, so local_index equals the step's
        // position, counted from 0.
        steps.push_back(step(static_cast<std::uint32_t>(steps.size()), kind, std::move(operation), std::move(kernel),
                             phase, std::move(metadata)));
    };
    // Each epoch ends at a barrier, as a bulk-synchronous program's do.
    add(K::Exchange, "exchange.load_input", "", 0, {{"bytes", "2048"}});
    add(K::Compute, "conv1", "conv2d_3x3_f16", 1, {{"layer", "conv1"}, {"macs", "1806336"}});
    add(K::Synchronization, "sync.layer", "", 1);
    add(K::Exchange, "exchange.halo", "", 2, {{"partner", fmt::format("{}", partner)}});
    add(K::Compute, "conv2", "conv2d_3x3_f16", 2, {{"layer", "conv2"}});
    add(K::Idle, "wait.weights", "", 2);
    add(K::Compute, "fc", "matmul_f16", 3, {{"layer", "fc"}, {"tile_rows", "64"}});
    add(K::Exchange, "exchange.reduce", "", 3, {{"partner", fmt::format("{}", partner)}});
    add(K::Synchronization, "sync.reduce", "", 3);
    add(K::Compute, "softmax", "softmax_f32", 4);
    add(K::Idle, "idle.drain", "", 4);
    add(K::Synchronization, "sync.end", "", 4, {{"barrier", "global"}});
    // Exchange steps carry their activities (cycles relative to the step's start).
    for (ProfileStep& s : steps) {
        // Three steps pass this test: exchange.load_input, exchange.halo and exchange.reduce. The
        // others keep the defaults of ProfileStep.
        if (s.kind != K::Exchange) continue;
        s.exchange_activities = {{ProfileExchangeActivityKind::Send, 10, 300},
                                 {ProfileExchangeActivityKind::Receive, 40, 420},
                                 {ProfileExchangeActivityKind::PartnerBusy, 320, 380}};
        s.exchange_event_cycles = 3;
    }
    return steps;
}

}  // namespace

Application demo_application() {
    Random random(2024);
    Application app;
    app.compiler_version = "qorc 2.4.1 (demo)";

    for (std::uint32_t rank = 0; rank < tile_count; ++rank) {
        TileImage tile;
        tile.physical_tile = physical(rank);
        tile.entry_point = code_address;
        tile.command_address = code_address + 0x100;
        tile.diagnostic_address = code_address + 0x200;
        // The elements of a braced list are evaluated from left to right, so the code bytes are
        // drawn before the data bytes on each tile, and the contents are reproducible. Each
        // segment has less data than memory, and scratch has none at all.
        tile.segments = {
            {.address = code_address, .memory_size = 0x2000, .data = bytes(random, 0x1800), .flags = 5},
            {.address = data_address, .memory_size = 0x8000, .data = bytes(random, 0x4000), .flags = 6},
            {.address = scratch_address, .memory_size = 0x4000, .data = {}, .flags = 6},
            {.address = exchange_address, .memory_size = 0x1000, .data = std::vector<std::uint8_t>(64, 0), .flags = 6},
        };
        app.tiles.push_back(std::move(tile));
    }

    // Each tile holds its slice at the same local address, while the file offsets run on without
    // gaps: rank 3 starts at 3 * 0x800 = 0x1800.
    Binding image{.name = "input.image", .dtype = "f16", .shape = {1, 3, 128, 128}, .slices = {}};
    for (std::uint32_t rank = 0; rank < tile_count; ++rank) {
        image.slices.push_back({.tile = physical(rank), .tile_address = input_address,
                                .file_offset = std::uint64_t{rank} * input_slice, .size = input_slice});
    }
    app.inputs.push_back(std::move(image));

    Binding logits{.name = "output.logits", .dtype = "f32", .shape = {1, 1000}, .slices = {}};
    for (std::uint32_t rank = 0; rank < tile_count; ++rank) {
        logits.slices.push_back({.tile = physical(rank), .tile_address = output_address,
                                 .file_offset = std::uint64_t{rank} * output_slice, .size = output_slice});
    }
    app.outputs.push_back(std::move(logits));

    for (std::uint32_t rank = 0; rank < tile_count; ++rank) {
        app.profile_tiles.push_back({.physical_tile = physical(rank), .steps = profile_plan(rank)});
    }
    // The name comes from the library's constant rather than from a literal, so the two cannot
    // drift apart. The shape stays empty until the plans have been measured.
    Binding cycles{.name = std::string(cycle_profile_binding_name), .dtype = "u32", .shape = {}, .slices = {}};
    std::uint64_t offset = 0;
    for (const TileProfilePlan& plan : app.profile_tiles) {
        // One 4-byte word per step and one more: 12 steps give 13 * 4 = 52 bytes, so the slices
        // start at 0, 52, 104 and so on.
        const std::uint64_t size = (plan.steps.size() + 1) * 4;
        cycles.slices.push_back({.tile = plan.physical_tile, .tile_address = cycles_address, .file_offset = offset,
                                 .size = size});
        offset += size;
    }
    // The first plan stands for all of them, which holds only while the plans have equal lengths.
    // Here the shape is 16 by 13, and its 832 bytes are the sum of the slices.
    cycles.shape = {tile_count, static_cast<std::uint32_t>(app.profile_tiles.front().steps.size() + 1)};
    app.outputs.push_back(std::move(cycles));

    Binding conv1{.name = "weights.conv1", .dtype = "f16", .shape = {64, 3, 3, 3}, .slices = {}};
    Binding fc{.name = "weights.fc", .dtype = "f16", .shape = {1000, 64}, .slices = {}};
    // The slices cover the tensors exactly: 64 * 3 * 3 * 3 values of 2 bytes are 3456 = 16 * 216,
    // and 1000 * 64 values are 128000 = 16 * 8000. On the tile both lie within the data segment's
    // initialised bytes, with fc 0x1000 further on so that it does not overlap conv1.
    for (std::uint32_t rank = 0; rank < tile_count; ++rank) {
        conv1.slices.push_back({.tile = physical(rank), .tile_address = data_address,
                                .file_offset = std::uint64_t{rank} * 216, .size = 216});
        fc.slices.push_back({.tile = physical(rank), .tile_address = data_address + 0x1000,
                             .file_offset = std::uint64_t{rank} * 8000, .size = 8000});
    }
    app.weights.push_back(std::move(conv1));
    app.weights.push_back(std::move(fc));

    HostExchange& host = app.host_exchange;
    host.startup_mark = 0x51a7;
    host.command_page = 0;
    host.command_offset = 0x40;
    host.pages = {{.index = 0, .size = 0x1000}, {.index = 1, .size = 0x10000}, {.index = 2, .size = 0x10000}};
    host.attach_order = {0, 1, 2};
    // The batch ends are running totals of transfers: {2, 4} splits the four inputs into two
    // pairs, and {1, 3} in the next call makes a batch of one and a batch of two. The last end
    // must equal the number of transfers pushed.
    HostCall load{.name = "host.load_input", .command = 1, .phases = 2, .inputs = {}, .outputs = {},
                  .invocations = 1, .input_batch_ends = {2, 4}, .output_batch_ends = {}};
    for (std::uint64_t k = 0; k < 4; ++k) {
        // Four transfers of 0x2000 bytes make 0x8000, the same total as the 16 slices of
        // input.image, and fit in page 1.
        load.inputs.push_back({.page = 1, .page_offset = k * 0x2000, .file_offset = k * 0x2000, .size = 0x2000});
    }
    HostCall fetch{.name = "host.fetch_output", .command = 2, .phases = 1, .inputs = {}, .outputs = {},
                   .invocations = 8, .input_batch_ends = {}, .output_batch_ends = {1, 3}};
    for (std::uint64_t k = 0; k < 3; ++k) {
        fetch.outputs.push_back({.page = 2, .page_offset = k * 0x1000, .file_offset = k * 0x1000, .size = 0x1000});
    }
    HostCall log{.name = "host.log", .command = 3, .phases = 0, .inputs = {}, .outputs = {}, .invocations = 1,
                 .input_batch_ends = {1}, .output_batch_ends = {}};
    log.inputs.push_back({.page = 0, .page_offset = 0x100, .file_offset = 0, .size = 0x100});
    // The calls are moved only once their transfers have been added; the locals are not to be used
    // after this.
    host.calls = {std::move(load), std::move(fetch), std::move(log)};

    app.entry_points = {{.name = "main", .command = 0x10, .external_syncs = 2},
                        {.name = "warmup", .command = 0x11, .external_syncs = 0}};
    app.device_config_writes = {{.offset = 0x0, .value = 0x1}, {.offset = 0x4, .value = 0x80}, {.offset = 0x100, .value = 0xffff}};
    // The addresses must stay inside the code segment; the highest, at offset 0x1400, is still
    // within its 0x1800 bytes of data.
    app.debug_symbols = {{.name = "main", .address = code_address},
                         {.name = "conv2d_3x3_f16", .address = code_address + 0x400},
                         {.name = "matmul_f16", .address = code_address + 0xc00},
                         {.name = "softmax_f32", .address = code_address + 0x1400}};
    // One entry with the any-tile marker covers the exchange segment, which each tile has at the
    // same address.
    app.debug_regions = {{.physical_tile = debug_region_any_tile, .address = exchange_address, .size = 0x1000,
                          .name = "exchange.buffers"}};
    // Every fifth rank only: 0, 5, 10 and 15, which are physical tiles 0, 5, 66 and 71.
    for (std::uint32_t rank = 0; rank < tile_count; rank += 5) {
        app.debug_regions.push_back(
            {.physical_tile = physical(rank), .address = scratch_address, .size = 0x4000, .name = "scratch"});
    }
    return app;
}

}  // namespace qor_package::cli
