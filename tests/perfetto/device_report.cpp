// Writes the profile report of a simulated bulk-synchronous run of a full device (1472 tiles),
// small enough to check in a second: five epochs of a convolution, a halo exchange with the
// next tile (its activities overlapping), a second kernel and a barrier; tile 700 runs its
// epoch 3 three times slower.
//
//   qor_package_trace_device OUT.qprof
#include <cstdio>
#include <string>
#include <vector>

#include <qor_package/qor_package.hpp>
#include <qor_package/simulate.hpp>

using namespace qor_package;

// Builds a profiled application in memory, simulates a run of it, turns the run's output into a
// profile report and saves that to the path given as argument. Each tile gets both a step plan and
// a slice of one shared cycle binding, and the two must agree on the number of steps. Wrong usage
// exits with 2, a failing stage with 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.qprof\n", argv[0]);
        return 2;
    }
    constexpr std::uint32_t tiles = 1472;
    constexpr std::uint32_t epochs = 5;
    constexpr std::uint32_t steps_per_epoch = 4;
    constexpr std::uint32_t reading_bytes = 4;
    // Each step's end is the next step's start reading, so the last step needs one closing
    // reading: (5 * 4 + 1) * 4 = 84 bytes per tile. The 64-bit type also keeps the file offsets
    // computed from it 64 bits wide.
    constexpr std::uint64_t block = (std::uint64_t{epochs} * steps_per_epoch + 1) * reading_bytes;
    using K = ProfileStepKind;
    // Send and Receive overlap from cycle 60 to 400, and PartnerBusy lies wholly inside Receive.
    const std::vector<ProfileExchangeActivity> activities = {
        {.kind = ProfileExchangeActivityKind::Send, .start_cycle = 20, .end_cycle = 400},
        {.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 60, .end_cycle = 520},
        {.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 410, .end_cycle = 480}};

    Application app;
    app.compiler_version = "trace check";
    Binding cycles{.name = std::string(cycle_profile_binding_name), .dtype = "u32", .shape = {tiles, block / 4},
                   .slices = {}};
    for (std::uint32_t t = 0; t < tiles; ++t) {
        // The segment fills 256 bytes from the base, 64 of them given as data, so the command
        // address at base + 0x100 is the first byte past it.
        app.tiles.push_back({.physical_tile = t,
                             .entry_point = tile_memory_base,
                             .command_address = tile_memory_base + 0x100,
                             .diagnostic_address = tile_memory_base + 0x200,
                             .segments = {{.address = tile_memory_base, .memory_size = 256,
                                           .data = std::vector<std::uint8_t>(64, 7), .flags = 5}}});
        // Slices lie back to back in tile order: tile 1 starts at byte 84, tile 1471 at 123564.
        cycles.slices.push_back({.tile = t, .tile_address = 0x80000, .file_offset = t * block, .size = block});
        TileProfilePlan plan{.physical_tile = t, .steps = {}};
        const auto add = [&](std::uint32_t epoch, K kind, std::string operation, std::string kernel,
                             std::vector<ProfileMetadata> metadata = {}) {
            // The index is the plan's size before the push, so steps number themselves in call
            // order. The barrier gets a phase of its own: in epoch 3 the first three steps have
            // phase 6, the barrier 7.
            ProfileStep step{.local_index = static_cast<std::uint32_t>(plan.steps.size()),
                             .phase = epoch * 2 + (kind == K::Synchronization ? 1 : 0),
                             .epoch = epoch,
                             .operation = std::move(operation),
                             .kind = kind,
                             .kernel = std::move(kernel),
                             .metadata = std::move(metadata),
                             .exchange_activities = {},
                             .exchange_event_cycles = 0};
            if (kind == K::Exchange) {
                step.exchange_activities = activities;
                step.exchange_event_cycles = 3;
            }
            plan.steps.push_back(std::move(step));
        };
        for (std::uint32_t e = 0; e < epochs; ++e) {
            add(e, K::Compute, "conv", "conv2d_3x3", {{"layer", "conv" + std::to_string(e)}});
            // The modulo closes the ring: tile 1471 names tile 0 as its partner.
            add(e, K::Exchange, "halo", "", {{"partner", std::to_string((t + 1) % tiles)}});
            add(e, K::Compute, "fc", "matmul");
            add(e, K::Synchronization, "barrier", "");
        }
        app.profile_tiles.push_back(std::move(plan));
    }
    // Moved only now, since the loop above was still adding slices.
    app.outputs.push_back(std::move(cycles));

    SimulationOptions options;
    // Epochs count from 0, so this slows the fourth of the five.
    options.slow.push_back({.physical_tile = 700, .epochs = *TileSelection::parse("3"), .factor = 3});
    auto output = simulate_run(app, options);
    if (!output) {
        std::fprintf(stderr, "simulate_run: %s\n", output.error().message().c_str());
        return 1;
    }
    auto report = app.profile_report(*output, 1'330'000'000);
    if (!report) {
        std::fprintf(stderr, "profile_report: %s\n", report.error().message().c_str());
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    if (auto written = report->write(bytes); !written) {
        std::fprintf(stderr, "write: %s\n", written.error().message().c_str());
        return 1;
    }
    // Opened only once the whole report is in memory, so an earlier failure leaves an existing
    // file untouched.
    std::FILE* file = std::fopen(argv[1], "wb");
    // Buffered bytes may reach the file only at fclose, so its result counts as part of the write.
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
