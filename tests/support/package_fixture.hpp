// The records with every field set: a valid package in which every field of every record
// type holds a value other than its default somewhere (the widest values of each width where
// validation allows them, texts with non-ASCII characters and escapes), and a profile report
// built the same way. Several elements of a kind wherever order or a stored value matters:
// two tiles (a segment without data), three host calls with 2^32 - 1, 2 and 1 invocations,
// steps of every kind, exchange activities of every kind listed out of cycle order.
//
// The package is profiled: its only output, "profile.cycles", holds a counter block for each
// of its two plans (tile 0: four steps, 20 bytes at 0; tile 2^32 - 1: no steps, 4 bytes at
// 20), so 24 bytes of runtime output make a report.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include <qor_package/model.hpp>

namespace qor_package::test {

namespace fixture_detail {

inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

inline ProfileStep full_step(std::uint32_t index, ProfileStepKind kind) {
    return {.local_index = index,
            .phase = u32_max,
            .epoch = 7,
            .operation = "matmul → ÿ",
            .kind = kind,
            .kernel = "kernel \"q\"\\",
            .metadata = {{.name = "layer", .value = "fc1"}, {.name = "", .value = ""}},
            .exchange_activities = {{.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 1, .end_cycle = u32_max},
                                    {.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 2, .end_cycle = 3},
                                    {.kind = ProfileExchangeActivityKind::Send, .start_cycle = 0, .end_cycle = 1}},
            .exchange_event_cycles = 99 + index};
}

}  // namespace fixture_detail

inline Application full_application() {
    using fixture_detail::full_step;
    using fixture_detail::u32_max;
    using fixture_detail::u64_max;
    Application app;
    app.compiler_version = "qorc 9.9 – ünïcode";
    app.tiles = {
        {.physical_tile = u32_max,
         .entry_point = 0x4c000,
         .command_address = 0x4c100,
         .diagnostic_address = u32_max,
         .segments = {{.address = 0x4c000, .memory_size = 16, .data = {0x00, 0xff, 0x10, 0xab}, .flags = u32_max},
                      {.address = 0x4c010, .memory_size = 0, .data = {}, .flags = 0},
                      {.address = 0x50000, .memory_size = 4, .data = {0xde, 0xad, 0xbe, 0xef}, .flags = 6}}},
        {.physical_tile = 0,
         .entry_point = 1,
         .command_address = 2,
         .diagnostic_address = 3,
         .segments = {{.address = 0x4c000, .memory_size = 0x40, .data = {9, 8, 7}, .flags = 1}}},
    };
    app.inputs = {{.name = "in",
                   .dtype = "f16",
                   .shape = {1, 3, u32_max},
                   .slices = {{.tile = u32_max, .tile_address = 0x4c000, .file_offset = u64_max, .size = 16}}}};
    app.outputs = {{.name = "profile.cycles",
                    .dtype = "u32",
                    .shape = {},
                    .slices = {{.tile = 0, .tile_address = 0x60000, .file_offset = 0, .size = 20},
                               {.tile = u32_max, .tile_address = 0x60000, .file_offset = 20, .size = 4}}}};
    app.weights = {{.name = "w", .dtype = "", .shape = {0}, .slices = {}}};
    app.host_exchange = {.startup_mark = u32_max,
                         .command_page = 5,
                         .command_offset = 8,
                         .pages = {{.index = 5, .size = u64_max}, {.index = u32_max, .size = 0}},
                         .attach_order = {u32_max, 5, 5},
                         .calls = {{.name = "call",
                                    .command = u32_max,
                                    .phases = 3,
                                    .inputs = {{.page = 5, .page_offset = 8, .file_offset = u64_max, .size = 8},
                                               {.page = 5, .page_offset = 16, .file_offset = 0, .size = 0}},
                                    .outputs = {{.page = 5, .page_offset = u64_max - 1, .file_offset = 1, .size = 1}},
                                    .invocations = u32_max,
                                    .input_batch_ends = {1, 2},
                                    .output_batch_ends = {1}},
                                   {.name = "twice", .command = 3, .phases = 1, .inputs = {}, .outputs = {},
                                    .invocations = 2, .input_batch_ends = {}, .output_batch_ends = {}},
                                   {.name = "once", .command = 4, .phases = 0, .inputs = {}, .outputs = {},
                                    .invocations = 1, .input_batch_ends = {}, .output_batch_ends = {}}}};
    app.entry_points = {{.name = "main", .command = u32_max, .external_syncs = 1}};
    app.device_config_writes = {{.offset = 0, .value = u32_max}, {.offset = 0xfffffffc, .value = 1}};
    app.profile_tiles = {{.physical_tile = 0,
                          .steps = {full_step(0, ProfileStepKind::Exchange), full_step(1, ProfileStepKind::Idle),
                                    full_step(2, ProfileStepKind::Compute),
                                    full_step(3, ProfileStepKind::Synchronization)}},
                         {.physical_tile = u32_max, .steps = {}}};
    app.debug_symbols = {{.name = "sym", .address = u32_max}};
    app.debug_regions = {{.physical_tile = debug_region_any_tile, .address = 0, .size = 1, .name = "any"},
                         {.physical_tile = 0, .address = 0xfffffff0, .size = 0xf, .name = "r"}};
    return app;
}

// 40 tiles of two segments each, 24 KiB of data per tile: a message of several segments,
// whose later tiles' segment lists the first segment's tile list reaches by far pointers.
inline Application multi_segment_application() {
    using Bytes = std::vector<std::uint8_t>;
    Application app;
    for (std::uint32_t t = 0; t < 40; ++t) {
        app.tiles.push_back({.physical_tile = 100 + t, .entry_point = 0x4c000, .command_address = 0,
                             .diagnostic_address = 0,
                             .segments = {{.address = 0x50000, .memory_size = 0x4000,
                                           .data = Bytes(0x4000, static_cast<std::uint8_t>(t)), .flags = 1},
                                          {.address = 0x4c000, .memory_size = 0x2000,
                                           .data = Bytes(0x2000, static_cast<std::uint8_t>(~t)), .flags = 2}}});
    }
    return app;
}

// A report whose steps cover every kind, with metadata and exchange activities, and a tile
// without samples.
inline ProfileReport full_report() {
    using fixture_detail::full_step;
    using fixture_detail::u32_max;
    ProfileReport report;
    report.clock_hz = fixture_detail::u64_max;
    report.tiles = {
        {.physical_tile = 3,
         .samples = {{.step = full_step(0, ProfileStepKind::Compute), .start_cycle = u32_max, .end_cycle = 5},
                     {.step = full_step(1, ProfileStepKind::Synchronization), .start_cycle = 5, .end_cycle = 6}}},
        {.physical_tile = 0, .samples = {}},
    };
    return report;
}

}  // namespace qor_package::test
