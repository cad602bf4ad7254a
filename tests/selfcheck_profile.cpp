// The profiling scenario checks, suite `tests`: a report written and read back unchanged,
// and 64 pseudo-random profiled runs turned into reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <qor_package/model.hpp>

#include "support/random_profile_case.hpp"
#include "support/wyrand.hpp"

using namespace qor_package;

// A report with every step kind and every field set survives writing and reading. Start
// readings near the top of the 32-bit range lie above their end readings and must come back
// as they were.
TEST(tests, profile_round_trip) {
    constexpr ProfileStepKind kinds[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                         ProfileStepKind::Synchronization, ProfileStepKind::Idle};
    TileProfile tile{.physical_tile = 17, .samples = {}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        ProfileStep step{
            .local_index = i,
            .phase = 5,
            .epoch = 8,
            .operation = "accumulate",
            .kind = kinds[i],
            .kernel = "gemm_f32_accumulate",
            .metadata = {{.name = "innerBlock", .value = "8"}},
            .exchange_activities = {},
            .exchange_event_cycles = 9,
        };
        if (i == 0) {
            step.exchange_activities = {
                {.kind = ProfileExchangeActivityKind::Send, .start_cycle = 2, .end_cycle = 6},
                {.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 6, .end_cycle = 8},
            };
        }
        tile.samples.push_back({.step = std::move(step), .start_cycle = 4294967285u + i, .end_cycle = 7 + i});
    }
    const ProfileReport report{.clock_hz = 1500000000, .tiles = {tile}};

    std::vector<std::uint8_t> buffer;
    const auto written = report.write(buffer);
    ASSERT_TRUE(written.has_value()) << "writing the profile report failed: " << written.error();
    const auto read = ProfileReport::read(buffer);
    ASSERT_TRUE(read.has_value()) << "reading the profile report failed: " << read.error();
    EXPECT_EQ(*read, report);
}

// For 64 pseudo-random runs, each step's start is its own reading and its end the next step's
// start reading, wherever the cycle profile binding lies in the runtime output.
TEST(tests, randomized_profile_reports_use_adjacent_start_samples) {
    test::Wyrand rng(test::random_profile_seed);
    for (int random_case = 0; random_case < 64; ++random_case) {
        const test::RandomProfileCase generated = test::make_random_profile_case(rng);
        const auto report = generated.application.profile_report(generated.runtime_output, 1500000000);
        ASSERT_TRUE(report.has_value()) << "building the profile report failed: " << report.error() << "; random case "
                                        << random_case;
        ASSERT_EQ(report->tiles.size(), generated.expected.size()) << "random case " << random_case;

        for (std::size_t p = 0; p < report->tiles.size(); ++p) {
            const TileProfile& tile = report->tiles[p];
            const test::ExpectedTileProfile& expected = generated.expected[p];
            ASSERT_EQ(expected.tile, p) << "random case " << random_case;
            ASSERT_EQ(tile.physical_tile, expected.tile);
            for (std::size_t i = 0; i < tile.samples.size(); ++i) {
                const CycleSample& sample = tile.samples[i];
                ASSERT_LT(i, expected.steps.size())
                    << "step position " << i << " is out of range for " << expected.steps.size() << " steps";
                ASSERT_EQ(sample.step, expected.steps[i]) << "random case " << random_case;
                ASSERT_LT(i, expected.readings.size())
                    << "reading position " << i << " is out of range for " << expected.readings.size() << " readings";
                ASSERT_EQ(sample.start_cycle, expected.readings[i]) << "random case " << random_case;
                ASSERT_LT(i + 1, expected.readings.size())
                    << "reading position " << i + 1 << " is out of range for " << expected.readings.size()
                    << " readings";
                ASSERT_EQ(sample.end_cycle, expected.readings[i + 1]) << "random case " << random_case;
            }
        }
    }
}
