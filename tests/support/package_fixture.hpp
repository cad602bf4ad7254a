// A valid package with at least one element of every kind, several of each where order or a
// stored value matters: two tiles (one segment without data), bindings with and without a
// shape, host calls with 1, 2 and 0xFFFFFFFF invocations, steps of every kind and exchange
// activities of every kind, listed out of cycle order.
#pragma once

#include <qor_package/model.hpp>

#include "sample.hpp"

namespace qor_package::test {

inline Application rich_package() {
    Application app = tests::sample();
    app.compiler_version = "qorc 2.1 \xc3\xbcnic\xc3\xb8" "de";
    app.tiles.push_back({.physical_tile = 7,
                         .entry_point = 0x4c000,
                         .command_address = 0x4c040,
                         .diagnostic_address = 0,
                         .segments = {{.address = 0x4c000, .memory_size = 0x40, .data = {9, 8, 7}, .flags = 1},
                                      {.address = 0x50000, .memory_size = 0x10, .data = {}, .flags = 0xffffffff}}});
    app.inputs = {{.name = "in", .dtype = "f32", .shape = {2, 3},
                   .slices = {{.tile = 0, .tile_address = 0x4c100, .file_offset = 0, .size = 24}}}};
    app.outputs = {{.name = "out", .dtype = "u8", .shape = {}, .slices = {}}};
    app.weights = {{.name = "w", .dtype = "bf16", .shape = {4},
                    .slices = {{.tile = 7, .tile_address = 0x4c080, .file_offset = 0x100000000, .size = 8},
                               {.tile = 0, .tile_address = 0x4c200, .file_offset = 8, .size = 0}}}};
    app.host_exchange = {
        .startup_mark = 0xabcd,
        .command_page = 1,
        .command_offset = 8,
        .pages = {{.index = 1, .size = 8192}, {.index = 0, .size = 4096}},
        .attach_order = {1, 0},
        .calls = {{.name = "batched", .command = 2, .phases = 4,
                   .inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16},
                              {.page = 1, .page_offset = 4096, .file_offset = 16, .size = 16}},
                   .outputs = {{.page = 0, .page_offset = 0, .file_offset = 0, .size = 32}},
                   .invocations = 1, .input_batch_ends = {1, 2}, .output_batch_ends = {1}},
                  {.name = "twice", .command = 3, .phases = 1, .inputs = {}, .outputs = {}, .invocations = 2,
                   .input_batch_ends = {}, .output_batch_ends = {}},
                  {.name = "many", .command = 4, .phases = 0, .inputs = {}, .outputs = {}, .invocations = 0xffffffff,
                   .input_batch_ends = {}, .output_batch_ends = {}}},
    };
    app.entry_points = {{.name = "main", .command = 3, .external_syncs = 1}, {.name = "", .command = 0, .external_syncs = 0}};
    app.device_config_writes = {{.offset = 0x4018, .value = 0xC000000D}, {.offset = 0, .value = 0}};
    ProfileStep step{.local_index = 0, .phase = 7, .epoch = 1, .operation = "op", .kind = ProfileStepKind::Exchange,
                     .kernel = "k", .metadata = {{.name = "reason", .value = "OperatorKernel"}, {.name = "", .value = ""}},
                     .exchange_activities = {{.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 3, .end_cycle = 11},
                                             {.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 1, .end_cycle = 3},
                                             {.kind = ProfileExchangeActivityKind::Send, .start_cycle = 0, .end_cycle = 1}},
                     .exchange_event_cycles = 13};
    TileProfilePlan plan{.physical_tile = 7, .steps = {}};
    for (std::uint32_t k = 0; k < 4; ++k) {
        step.local_index = k;
        step.kind = static_cast<ProfileStepKind>(k);
        step.exchange_event_cycles = 13 + k;
        plan.steps.push_back(step);
        step.metadata.clear();
        step.exchange_activities.clear();
    }
    app.profile_tiles = {std::move(plan), {.physical_tile = 0, .steps = {}}};
    app.debug_symbols = {{.name = "kernel", .address = 0x4C000}};
    app.debug_regions = {{.physical_tile = 0xFFFFFFFF, .address = 0x4C000, .size = 8, .name = "linked executable"},
                         {.physical_tile = 7, .address = 0x50000, .size = 16, .name = "scratch"}};
    return app;
}

// The rich package plus a "profile.cycles" output with a counter block for each of its two
// plans (tile 7: four steps, 20 bytes at 0; tile 0: no steps, 4 bytes at 20).
inline Application profiled_package() {
    Application app = rich_package();
    app.outputs.push_back({.name = "profile.cycles", .dtype = "u32", .shape = {6},
                           .slices = {{.tile = 7, .tile_address = 0x4c300, .file_offset = 0, .size = 20},
                                      {.tile = 0, .tile_address = 0x4c300, .file_offset = 20, .size = 4}}});
    return app;
}

}  // namespace qor_package::test
