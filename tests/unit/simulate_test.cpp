// simulate_run: the readings of a bulk-synchronous run (one start for all, every barrier ending
// at one reading the latency after its last arrival), slowdowns, the same bytes from records
// and views, and the packages it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/package_view.hpp>
#include <qor_package/profile_balance.hpp>
#include <qor_package/simulate.hpp>
#include <qor_package/step_timeline.hpp>

#include "support/matchers.hpp"

using namespace qor_package;
using test::FailsWith;
using test::Succeeds;

namespace {

// A valid package whose tile `i` has plans[i] as its profile plan, a letter a step: E
// Exchange, C Compute, S Synchronization, I Idle; each epoch ends after an S. A binding of
// values comes before "profile.cycles".
Application package_of(const std::vector<std::string>& plans) {
    Application app;
    Binding values{.name = "values", .dtype = "u8", .shape = {}, .slices = {}};
    Binding cycles{.name = std::string(cycle_profile_binding_name), .dtype = "u32", .shape = {}, .slices = {}};
    std::uint64_t offset = 0;
    for (std::uint32_t tile = 0; tile < plans.size(); ++tile) {
        app.tiles.push_back({.physical_tile = tile,
                             .entry_point = tile_memory_base,
                             .command_address = tile_memory_base,
                             .diagnostic_address = tile_memory_base,
                             .segments = {{.address = tile_memory_base, .memory_size = 64, .data = {1, 2}, .flags = 5}}});
        values.slices.push_back({.tile = tile, .tile_address = 0x80000, .file_offset = 8u * tile, .size = 8});
        TileProfilePlan plan{.physical_tile = tile, .steps = {}};
        std::uint32_t epoch = 0;
        for (const char letter : plans[tile]) {
            const ProfileStepKind kind = letter == 'E'   ? ProfileStepKind::Exchange
                                         : letter == 'C' ? ProfileStepKind::Compute
                                         : letter == 'S' ? ProfileStepKind::Synchronization
                                                         : ProfileStepKind::Idle;
            plan.steps.push_back({.local_index = static_cast<std::uint32_t>(plan.steps.size()),
                                  .phase = epoch,
                                  .epoch = epoch,
                                  .operation = std::string(1, letter),
                                  .kind = kind});
            if (letter == 'S') ++epoch;
        }
        const std::uint64_t size = (plan.steps.size() + 1) * 4;
        cycles.slices.push_back({.tile = tile, .tile_address = 0x81000, .file_offset = offset, .size = size});
        offset += size;
        app.profile_tiles.push_back(std::move(plan));
    }
    app.outputs = {std::move(values), std::move(cycles)};
    return app;
}

ProfileReport profile_of(const Application& app, const SimulationOptions& options = {}) {
    auto output = simulate_run(app, options);
    EXPECT_THAT(output, Succeeds());
    auto report = app.profile_report(output.value_or(std::vector<std::uint8_t>{}), 1'000'000'000);
    EXPECT_THAT(report, Succeeds());
    return report.value_or(ProfileReport{});
}

// A step on the device's timeline: the unwound start and end of its readings.
struct Placed {
    std::uint64_t start;
    std::uint64_t end;
};

TEST(Simulate, EveryBarrierEndsAtOneReadingTheLatencyAfterItsLastArrival) {
    // Tile 2 leaves after two barriers; tile 3 takes part in none.
    const Application app = package_of({"ECSCESIS", "CCSISEECS", "ESCS", "CEI"});
    const SimulationOptions options{.seed = 3};
    const ProfileReport report = profile_of(app, options);

    std::map<std::size_t, std::vector<Placed>> barriers;  // the k-th Synchronization steps
    bool wrapped = false;
    for (const TileProfile& tile : report.tiles) {
        ASSERT_FALSE(tile.samples.empty());
        EXPECT_EQ(tile.samples[0].start_cycle, options.first_reading) << "tile " << tile.physical_tile;
        CounterTimeline timeline;
        std::size_t k = 0;
        for (const CycleSample& sample : tile.samples) {
            const std::uint64_t start = timeline.next(sample.start_cycle);
            wrapped = wrapped || sample.end_cycle < options.first_reading;
            if (sample.step.kind == ProfileStepKind::Synchronization) {
                barriers[k++].push_back({start, start + sample_cycles(sample)});
            }
        }
    }
    EXPECT_TRUE(wrapped) << "the counters start a little before they wrap";
    ASSERT_EQ(barriers.size(), 3u);
    EXPECT_EQ(barriers[0].size(), 3u);
    EXPECT_EQ(barriers[2].size(), 2u);
    for (const auto& [k, steps] : barriers) {
        std::uint64_t last_arrival = 0;
        for (const Placed& step : steps) last_arrival = std::max(last_arrival, step.start);
        for (const Placed& step : steps) EXPECT_EQ(step.end, last_arrival + options.barrier_latency_cycles) << k;
    }
}

TEST(Simulate, OneRunPerSeedTheSameFromRecordsAndViews) {
    const Application app = package_of({"ECSCCS", "CESEIS"});
    std::vector<std::uint8_t> bytes;
    ASSERT_THAT(app.write(bytes), Succeeds());
    const auto run = simulate_run(app);
    ASSERT_THAT(run, Succeeds());
    // The outputs back to back: 16 bytes of values, then the two counter blocks of 7 readings.
    EXPECT_EQ(run->size(), 16u + 2 * 28u);
    for (const ProfilePlans plans : {ProfilePlans::decoded, ProfilePlans::in_message}) {
        const auto view = PackageView::read(bytes, plans);
        ASSERT_THAT(view, Succeeds());
        EXPECT_EQ(simulate_run(*view), run);
    }
    EXPECT_EQ(simulate_run(app), run);

    // Another seed: other bytes, each step within 3% of its length in the first run, as runs
    // of one program differ on a device.
    const auto other = simulate_run(app, {.seed = 8});
    ASSERT_THAT(other, Succeeds());
    EXPECT_NE(other, run);
    const ProfileReport first = *app.profile_report(*run, 1);
    const ProfileReport second = *app.profile_report(*other, 1);
    for (std::size_t t = 0; t < first.tiles.size(); ++t) {
        for (std::size_t i = 0; i < first.tiles[t].samples.size(); ++i) {
            const CycleSample& a = first.tiles[t].samples[i];
            if (a.step.kind == ProfileStepKind::Synchronization) continue;
            const double ratio = double(sample_cycles(second.tiles[t].samples[i])) / sample_cycles(a);
            EXPECT_NEAR(ratio, 1.0, 0.065) << "tile " << t << " step " << i;
        }
    }
}

TEST(Simulate, ASlowedTileIsTheSlowestOfEachEpochItWasSlowedIn) {
    std::vector<std::string> plans;
    for (int tile = 0; tile < 8; ++tile) {
        std::string plan;
        for (int epoch = 0; epoch < 6; ++epoch) plan += "ECECIS";
        plans.push_back(plan);
    }
    const Application app = package_of(plans);
    SimulationOptions options;
    options.slow = {{.physical_tile = 5, .epochs = *TileSelection::parse("1-2,4"), .factor = 2},
                    {.physical_tile = 5, .epochs = *TileSelection::parse("4"), .factor = 1.5}};
    const ProfileReport plain = profile_of(app);
    const ProfileReport slowed = profile_of(app, options);

    const ProfileBalance balance = qor_package::balance(slowed, BalanceBy::epoch).value();
    for (const GroupBalance& row : balance.rows) {
        if (row.key == 1 || row.key == 2 || row.key == 4) {
            EXPECT_EQ(row.slowest_tile, 5u) << "epoch " << row.key;
        }
    }
    // Only tile 5's Compute steps of those epochs change, by the factors (multiplied).
    for (std::size_t t = 0; t < plain.tiles.size(); ++t) {
        for (std::size_t i = 0; i < plain.tiles[t].samples.size(); ++i) {
            const CycleSample& before = plain.tiles[t].samples[i];
            if (before.step.kind == ProfileStepKind::Synchronization) continue;
            const std::uint32_t epoch = before.step.epoch;
            double factor = 1;
            if (t == 5 && before.step.kind == ProfileStepKind::Compute) factor = epoch == 4 ? 3 : epoch <= 2 && epoch >= 1 ? 2 : 1;
            EXPECT_EQ(sample_cycles(slowed.tiles[t].samples[i]), std::round(sample_cycles(before) * factor))
                << "tile " << t << " step " << i;
        }
    }
}

// Where every epoch ends at a barrier that the tiles leave together, what each tile waits at it
// is what the slowest was busy beyond it, plus the latency: balance's model and the measured
// waiting agree to within the latency on every tile.
TEST(Simulate, BalanceLostCyclesAreTheMeasuredWaitingLessTheLatency) {
    std::vector<std::string> plans;
    for (int tile = 0; tile < 6; ++tile) plans.push_back(tile % 2 == 0 ? "ECSCCSEECS" : "CESCESCECS");
    const Application app = package_of(plans);
    const SimulationOptions options{.seed = 11, .slow = {{.physical_tile = 3, .epochs = *TileSelection::parse("1"), .factor = 3}}};
    const ProfileBalance result = balance(profile_of(app, options), BalanceBy::epoch).value();
    ASSERT_EQ(result.rows.size(), 3u);
    for (const GroupBalance& row : result.rows) {
        EXPECT_EQ(row.waiting_cycles, row.lost_cycles + row.tiles * options.barrier_latency_cycles) << row.key;
    }
    // Every tile ends at the last barrier: the tile-time is all the steps' cycles, waiting included.
    EXPECT_EQ(result.total_waiting_cycles, result.total_lost_cycles + 3 * 6 * options.barrier_latency_cycles);
    EXPECT_NEAR(result.waiting_share - result.lost_share,
                double(3 * 6 * options.barrier_latency_cycles) / double(result.tile_cycles), 1e-12);
}

TEST(Simulate, RefusesWhatCannotBeRunAsAsked) {
    const auto with = [](auto change) {
        Application app = package_of({"CS", "ECS"});
        change(app);
        return app;
    };
    const Application plain = with([](Application&) {});
    const auto slow = [](std::uint32_t tile, double factor) {
        return SimulationOptions{.slow = {{.physical_tile = tile, .epochs = TileSelection::of(std::vector<std::uint32_t>{0}),
                                           .factor = factor}}};
    };
    struct Case {
        Application app;
        SimulationOptions options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {plain, slow(1, 0), "slowdown factor 0 of tile 1 is out of range (above 0, at most 1000)"},
        {plain, slow(1, 1000.5), "slowdown factor 1000.5 of tile 1 is out of range (above 0, at most 1000)"},
        {plain, slow(1, std::nan("")), "slowdown factor nan of tile 1 is out of range (above 0, at most 1000)"},
        {plain, slow(2, 2), "slowed tile 2 has no profile plan"},
        {with([](Application& app) { app.outputs[0].slices[0].file_offset = std::uint64_t{1} << 40; }), {},
         "run output of 1099511627812 bytes is larger than a simulated run writes (17179869184 at most)"},
        {with([](Application& app) { app.outputs[0].slices[0].file_offset = std::numeric_limits<std::uint64_t>::max() - 8; }),
         {}, "output binding size overflow"},
        {with([](Application& app) { app.outputs.pop_back(); }), {}, "application has no cycle profile binding"},
        {with([](Application& app) { app.outputs[1].slices[1].size = 8; }), {},
         "cycle profile slice for tile 1 has size 8, expected 16"},
    };
    for (const Case& c : cases) EXPECT_THAT(simulate_run(c.app, c.options), FailsWith(c.message)) << c.message;

    // Without plans, there is nothing to count: the outputs' bytes alone.
    Application unprofiled = with([](Application& app) { app.profile_tiles.clear(); });
    unprofiled.outputs.pop_back();
    EXPECT_EQ(simulate_run(unprofiled).value().size(), 16u);
}

}  // namespace
