// Statistics and comparison of profile reports: random reports against a plain reference
// computation, worked examples for the rules a reference could share a mistake with, and
// the comparison of reports with shared and disjoint keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <qor_package/profile_report_view.hpp>
#include <qor_package/profile_stats.hpp>
#include <qor_package/run_span.hpp>
#include <qor_package/step_timeline.hpp>

#include "support/matchers.hpp"
#include "support/wyrand.hpp"

using namespace qor_package;
using qor_package::test::FailsWith;
using qor_package::test::Succeeds;
using qor_package::test::Wyrand;

namespace {

// Checks summaries, run spans and comparisons by computing each answer in more than one way.
// Generated reports go through summarize and through a slow recomputation, and
// expect_same_statistics compares the two row by row. The same report is then written to bytes,
// read back as a view and gathered by a walk during reading, and those results must equal the
// owned one exactly. Hand-computed cases pin down ordering, ties, wrapped counters, medians and
// error texts. A walk has to be created before the read that feeds it, and it gives its result
// only when handed the view that this read returned.
constexpr std::array all_groupings{GroupBy::operation, GroupBy::kernel, GroupBy::kind,
                                   GroupBy::tile,      GroupBy::phase,  GroupBy::epoch};

// Each sample gets the kernel "k", so tests built on this helper differ only in operation, cycles
// and kind. An end below the start is allowed and stands for a counter that wrapped in between.
CycleSample sample(std::string operation, std::uint32_t start, std::uint32_t end,
                   ProfileStepKind kind = ProfileStepKind::Compute) {
    return {.step = {.operation = std::move(operation), .kind = kind, .kernel = "k"},
            .start_cycle = start,
            .end_cycle = end};
}

// ---------------------------------------------------------------------------------------
// The reference: every sample's key and cycles in a map, each group sorted, the textbook
// formulas in long double.

GroupKey reference_key(const TileProfile& tile, const CycleSample& sample, GroupBy by) {
    // Operation, kernel and kind give text keys, while tile, phase and epoch give numbers. The map
    // in reference_statistics therefore orders the latter by value, with 2 before 10.
    switch (by) {
        case GroupBy::operation: return sample.step.operation;
        case GroupBy::kernel: return sample.step.kernel;
        case GroupBy::kind: return std::string(enumerant_name(sample.step.kind));
        case GroupBy::tile: return tile.physical_tile;
        case GroupBy::phase: return sample.step.phase;
        case GroupBy::epoch: return sample.step.epoch;
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return {};
}

// Works in three passes: collect the cycles by key, add up the grand total, then build one row per
// group. The span is left unset here, and expect_same_statistics does not compare it, so a change
// to span_us shows up only in the tests that check it directly.
ProfileStatistics reference_statistics(const ProfileReport& report, GroupBy by,
                                       const std::function<bool(std::uint32_t)>& selected) {
    std::map<GroupKey, std::vector<std::uint64_t>> groups;
    for (const TileProfile& tile : report.tiles) {
        // Skipping the whole tile keeps its cycles out of the grand total too, so shares are
        // fractions of the selected tiles and not of the report.
        if (!selected(tile.physical_tile)) continue;
        for (const CycleSample& s : tile.samples) {
            // The duration as a 64-bit difference, brought back into the counter's range.
            const std::uint64_t cycles = (std::uint64_t{s.end_cycle} + (std::uint64_t{1} << 32) - s.start_cycle) %
                                         (std::uint64_t{1} << 32);
            // Start 0xFFFFFFFE with end 2 gives 2 + 2^32 - 4294967294 = 4 cycles, and equal
            // readings give 0. A group comes into being with its first sample, so no vector in the
            // map is ever empty and front(), back() and the division by n below are valid.
            groups[reference_key(tile, s, by)].push_back(cycles);
        }
    }
    ProfileStatistics expected{.clock_hz = report.clock_hz, .by = by};
    // The grand total must be complete before the first row is built, because each row's share
    // divides by it.
    for (const auto& [key, cycles] : groups) {
        for (std::uint64_t c : cycles) expected.total_cycles += c;
    }
    for (auto& [key, cycles] : groups) {
        // The minimum, maximum and median below are read by position and depend on this sort.
        std::ranges::sort(cycles);
        const std::size_t n = cycles.size();
        std::uint64_t total = 0;
        for (std::uint64_t c : cycles) total += c;
        // The mean is a long double, which makes c - mean below a signed floating difference. With
        // an integer mean, a value under it would wrap to a huge unsigned number.
        const long double mean = static_cast<long double>(total) / n;
        long double squares = 0;
        for (std::uint64_t c : cycles) squares += (c - mean) * (c - mean);
        const auto at = [&](std::size_t i) { return static_cast<double>(cycles[i]); };
        // An odd count takes the middle value, an even one the average of the two around the
        // middle: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5. The values are converted to double first, so
        // a sum such as 0 + 4294967295 keeps its half after the division.
        const double median = n % 2 == 1 ? at(n / 2) : (at(n / 2 - 1) + at(n / 2)) / 2;
        std::optional<double> total_us;
        // The product is formed in long double because total * 10^6 could overflow 64 bits. A
        // clock of 0 leaves the time empty instead of dividing by zero.
        if (report.clock_hz != 0) total_us = static_cast<double>(total * 1e6L / report.clock_hz);
        expected.rows.push_back({.key = key,
                                 .count = n,
                                 .total_cycles = total,
                                 .share = expected.total_cycles == 0
                                              ? 0.0
                                              : static_cast<double>(total) / expected.total_cycles,
                                 .min_cycles = static_cast<std::uint32_t>(cycles.front()),
                                 .median_cycles = median,
                                 .mean_cycles = static_cast<double>(mean),
                                 .max_cycles = static_cast<std::uint32_t>(cycles.back()),
                                 .stddev_cycles = static_cast<double>(std::sqrt(squares / n)),
                                 .total_us = total_us});
    }
    // The rows were added in the map's ascending key order, and a stable sort keeps that order
    // among equal totals. Ties therefore come out by key, which is the order the tested code has
    // to match.
    std::ranges::stable_sort(expected.rows, std::greater<>(), &GroupStatistics::total_cycles);
    return expected;
}

// The tolerance is relative for expected values above 1 in magnitude and a flat 1e-9 below that,
// so an expected 0 still allows for rounding.
MATCHER_P(IsNear, expected, "") { return std::abs(arg - expected) <= 1e-9 * std::max(1.0, std::abs(expected)); }

// Integers and medians must match exactly: a median is one 32-bit value or half the sum of two,
// which a double holds without rounding. Share, mean, deviation and time depend on the order and
// width of the arithmetic, so they get a tolerance.
void expect_same_statistics(const ProfileStatistics& actual, const ProfileStatistics& expected) {
    EXPECT_EQ(actual.clock_hz, expected.clock_hz);
    EXPECT_EQ(actual.by, expected.by);
    EXPECT_EQ(actual.total_cycles, expected.total_cycles);
    // Stops here on a mismatch because the loop indexes both row lists by the same i. An ASSERT
    // leaves only this helper, and the calling test goes on with its next check.
    ASSERT_EQ(actual.rows.size(), expected.rows.size());
    for (std::size_t i = 0; i < actual.rows.size(); ++i) {
        const GroupStatistics& a = actual.rows[i];
        const GroupStatistics& e = expected.rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i << ": " << e);
        EXPECT_EQ(a.key, e.key);
        EXPECT_EQ(a.count, e.count);
        EXPECT_EQ(a.total_cycles, e.total_cycles);
        EXPECT_EQ(a.min_cycles, e.min_cycles);
        EXPECT_EQ(a.max_cycles, e.max_cycles);
        EXPECT_EQ(a.median_cycles, e.median_cycles);
        EXPECT_THAT(a.share, IsNear(e.share));
        EXPECT_THAT(a.mean_cycles, IsNear(e.mean_cycles));
        EXPECT_THAT(a.stddev_cycles, IsNear(e.stddev_cycles));
        // Both times must be present or both absent before either is dereferenced below.
        ASSERT_EQ(a.total_us.has_value(), e.total_us.has_value());
        if (a.total_us) {
            EXPECT_THAT(*a.total_us, IsNear(*e.total_us));
        }
    }
}

// Few distinct names, numbers and durations, so that groups fill up and totals tie; starts
// anywhere, so that counters wrap; some tiles empty, physical tiles in any order.
ProfileReport random_report(Wyrand& rng) {
    static const std::array<std::string, 5> names{"", "matmul", "matmul.1", "all-reduce", "\x01odd \xc3\xbf"};
    // A clock of 0 means no times at all, while 1 and the largest 64-bit value push the conversion
    // to microseconds to its extremes.
    static constexpr std::array<std::uint64_t, 4> clocks{0, 1, 1'330'000'000, 0xFFFFFFFFFFFFFFFF};
    ProfileReport report{.clock_hz = clocks[rng.below_u64(clocks.size())]};
    const std::uint64_t tile_count = rng.below_u64(7);
    const std::uint32_t first_tile = rng.below_u32(3);
    for (std::uint64_t t = 0; t < tile_count; ++t) {
        // The step of 5 modulo the prime 31 keeps up to seven tiles distinct, which matters
        // because a repeated tile would make summarize fail. It also breaks the ascending order:
        // from first tile 2 the sequence is 2, 7, 12, 17, 22, 27, 1.
        const auto physical_tile = static_cast<std::uint32_t>((first_tile + 5 * t) % 31);
        TileProfile& tile = report.tiles.emplace_back(TileProfile{.physical_tile = physical_tile});
        // A quarter of the tiles are forced empty. The rest draw 0 to 39 samples, so a few more
        // come out empty as well.
        const std::uint64_t sample_count = rng.below_u64(4) == 0 ? 0 : rng.below_u64(40);
        for (std::uint64_t k = 0; k < sample_count; ++k) {
            static constexpr std::array<std::uint32_t, 4> durations{0, 3, 7, 0xFFFFFFFF};
            const std::uint32_t start = static_cast<std::uint32_t>(rng.next());
            // Half the durations come from the short list, whose repeats create tied totals and
            // equal values within a group. The other half cover the full 32-bit range.
            const std::uint32_t duration =
                rng.coin_even() ? durations[rng.below_u64(durations.size())] : static_cast<std::uint32_t>(rng.next());
            // The end is a 32-bit sum that may wrap past zero, yet end minus start modulo 2^32
            // still gives the drawn duration. Kernels come from the first three names only, so the
            // two text groupings split the same samples differently.
            tile.samples.push_back({.step = {.local_index = static_cast<std::uint32_t>(k),
                                             .phase = rng.below_u32(4),
                                             .epoch = rng.below_u32(3),
                                             .operation = names[rng.below_u64(names.size())],
                                             .kind = static_cast<ProfileStepKind>(rng.below_u32(4)),
                                             .kernel = names[rng.below_u64(3)]},
                                    .start_cycle = start,
                                    .end_cycle = start + duration});
        }
    }
    return report;
}

}  // namespace

// Owned and viewed reports: the same statistics as the reference, and as each other to the bit.
TEST(ProfileStats, RandomReportsMatchTheReference) {
    // A fixed starting value makes each run draw the same reports, so a failing round can be
    // reproduced from its number in the trace.
    Wyrand rng(0x5747);
    for (int round = 0; round < 300; ++round) {
        const ProfileReport report = random_report(rng);
        std::vector<std::uint8_t> bytes;
        ASSERT_THAT(report.write(bytes), Succeeds());
        // The view reads the report in place, so the bytes have to stay alive and unchanged for as
        // long as it is used.
        const auto view = ProfileReportView::read(bytes);
        ASSERT_THAT(view, Succeeds());
        std::vector<std::uint32_t> listed;
        for (const TileProfile& tile : report.tiles) {
            // Only tiles that the report has are listed, because selecting an absent one is an
            // error. The list may end up empty, which is a valid selection that matches nothing.
            if (rng.coin_even()) listed.push_back(tile.physical_tile);
        }
        const TileSelection selection = TileSelection::of(listed);
        for (GroupBy by : all_groupings) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", by " << enumerant_name(by));
            const auto all = summarize(report, by);
            ASSERT_THAT(all, Succeeds());
            expect_same_statistics(*all, reference_statistics(report, by, [](std::uint32_t) { return true; }));
            // Compares whole results, floating-point fields and span included, with no tolerance.
            // Owned and viewed reports therefore have to do their arithmetic in the same order.
            EXPECT_EQ(summarize(*view, by), all);
            const auto some = summarize(report, by, selection);
            ASSERT_THAT(some, Succeeds());
            expect_same_statistics(*some, reference_statistics(report, by, [&](std::uint32_t tile) {
                                       return std::ranges::find(listed, tile) != listed.end();
                                   }));
            EXPECT_EQ(summarize(*view, by, selection), some);
            // And gathered as the report is read.
            for (const TileSelection* tiles : {static_cast<const TileSelection*>(nullptr), &selection}) {
                // A null selection means every tile. The walk collects while read runs over the
                // bytes, so it needs a fresh object for each grouping and selection.
                StatisticsWalk gathering(by, tiles);
                const auto walked = ProfileReportView::read(bytes, gathering.walk());
                ASSERT_THAT(walked, Succeeds());
                EXPECT_EQ(gathering.statistics(*walked), tiles ? some : all);
            }
        }
    }
}

// Groups of tens of thousands of samples (their cycles kept in several blocks), of a narrow
// range of cycles (the median counted) and a wide one (partly sorted), odd and even counts.
TEST(ProfileStats, LargeGroupsMatchTheReference) {
    Wyrand rng(0x1A46E);
    ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {{.physical_tile = 0}, {.physical_tile = 1}}};
    for (std::uint32_t i = 0; i < 40'001; ++i) {
        const std::uint32_t start = static_cast<std::uint32_t>(rng.next());
        // Narrow cycles stay between 1000 and 5999, whatever the start and even if the end wraps.
        report.tiles[0].samples.push_back(sample("narrow", start, start + 1000 + rng.below_u32(5000)));
        // With 40,001 rounds, "wide" gets the 20,001 even indices and "wide even" the other
        // 20,000, so the wide range meets both median rules. Grouping by tile instead puts all
        // 40,001 into one group.
        report.tiles[1].samples.push_back(sample(i % 2 == 0 ? "wide" : "wide even", start, start + static_cast<std::uint32_t>(rng.next())));
    }
    for (GroupBy by : {GroupBy::operation, GroupBy::tile}) {
        const auto statistics = summarize(report, by);
        ASSERT_THAT(statistics, Succeeds());
        expect_same_statistics(*statistics, reference_statistics(report, by, [](std::uint32_t) { return true; }));
    }
}

// A group's cycles are counted while they lie close together and kept one by one once they
// spread: counts that widen upwards and downwards many times, that turn into values after
// many samples (and take more samples after), and that sit at either end of the counter.
TEST(ProfileStats, CountedCyclesMatchTheReference) {
    struct Case {
        const char* name;
        std::function<std::uint32_t(std::uint32_t)> cycles_of;  // of the i-th sample
    };
    // Each function depends only on the sample index, so the order in which values arrive is
    // fixed, and that order is what these cases exercise. The two "late" cases change character
    // after 20,000 or 30,000 samples and so need the large counts. Drifting down ends near 55,000,
    // well clear of zero.
    const std::vector<Case> cases = {
        {"drifting up", [](std::uint32_t i) { return 100 + i / 8; }},
        {"drifting down", [](std::uint32_t i) { return 60'000 - i / 8; }},
        {"drifting as fast as the count", [](std::uint32_t i) { return 100 + i / 4; }},
        {"late outlier", [](std::uint32_t i) { return i == 30'000 ? 3'000'000'000u : 10 + i % 11; }},
        {"late spread", [](std::uint32_t i) { return i < 20'000 ? 500 + i % 3 : 500 + (i * 7919) % 200'000; }},
        {"top of the counter", [](std::uint32_t i) { return 0xFFFF'FFFFu - i % 17; }},
        {"bottom of the counter", [](std::uint32_t i) { return i % 17; }},
        {"both ends", [](std::uint32_t i) { return i % 2 == 0 ? 0u : 0xFFFF'FFFFu; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One and two samples test the smallest groups, and the large pair tests an even and an
        // odd count. For "both ends", 40,000 samples give a median of 2147483647.5, but 40,001
        // give 0, since zeros are then the majority.
        for (const std::uint32_t count : {1u, 2u, 40'000u, 40'001u}) {
            ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {{.physical_tile = 0}}};
            // The sum is taken in 32 bits: 5 + 0xFFFFFFFF wraps to 4, and the duration read back
            // from 5 to 4 is again 2^32 - 1.
            for (std::uint32_t i = 0; i < count; ++i) report.tiles[0].samples.push_back(sample("op", 5, 5 + c.cycles_of(i)));
            const auto statistics = summarize(report, GroupBy::operation);
            ASSERT_THAT(statistics, Succeeds());
            expect_same_statistics(*statistics, reference_statistics(report, GroupBy::operation,
                                                                     [](std::uint32_t) { return true; }));
        }
    }
}

TEST(ProfileStats, WorkedExample) {
    // "a": 1, 2, 3 and a wrapped 4 cycles; "b": 0 and 2^32 - 1; "c" ties "a" on 10 cycles.
    const ProfileReport report{
        .clock_hz = 1'000'000'000,
        .tiles = {{.physical_tile = 7,
                   .samples = {sample("a", 10, 11), sample("b", 5, 5), sample("a", 0xFFFFFFFE, 2),
                               sample("c", 0, 10, ProfileStepKind::Idle)}},
                  {.physical_tile = 3},
                  {.physical_tile = 2,
                   .samples = {sample("a", 100, 103), sample("b", 1, 0), sample("a", 20, 22)}}}};
    // The samples of "a" and "b" are spread over tiles 7 and 2, so the rows also show that groups
    // merge across tiles.
    const ProfileStatistics statistics = summarize(report, GroupBy::operation).value();
    const std::uint64_t all = std::uint64_t{10} + 0xFFFFFFFF + 10;
    EXPECT_EQ(statistics.total_cycles, all);
    ASSERT_EQ(statistics.rows.size(), 3u);
    const GroupStatistics& b = statistics.rows[0];
    EXPECT_EQ(b.key, GroupKey("b"));
    // The two values are 0 and 4294967295. Their midpoint is 2147483647.5, and each lies exactly
    // that far from it, so the deviation is the same number.
    EXPECT_EQ(b.median_cycles, 2147483647.5);
    EXPECT_EQ(b.stddev_cycles, 2147483647.5);
    EXPECT_EQ(b.total_us, 4294967.295);
    const GroupStatistics& a = statistics.rows[1];
    // The squared distances from 2.5 are 2.25, 0.25, 0.25 and 2.25, which sum to 5 and divide by
    // the count of 4, not 3, to give 1.25. Ten cycles at 1 GHz are 0.01 microseconds.
    EXPECT_EQ(a, (GroupStatistics{.key = "a",
                                  .count = 4,
                                  .total_cycles = 10,
                                  .share = 10.0 / static_cast<double>(all),
                                  .min_cycles = 1,
                                  .median_cycles = 2.5,
                                  .mean_cycles = 2.5,
                                  .max_cycles = 4,
                                  .stddev_cycles = std::sqrt(1.25),
                                  .total_us = 0.01}));
    EXPECT_EQ(statistics.rows[2].key, GroupKey("c"));  // ties "a", after it

    const ProfileStatistics by_kind = summarize(report, GroupBy::kind).value();
    ASSERT_EQ(by_kind.rows.size(), 2u);
    EXPECT_EQ(by_kind.rows[0].key, GroupKey("Compute"));
    EXPECT_EQ(by_kind.rows[1].key, GroupKey("Idle"));

    // Tile 3 has no samples: no row.
    const std::vector<std::uint32_t> listed{3, 2, 2};
    // Naming tile 2 twice counts it once, and tile 3 is no error because the report has it, though
    // without samples.
    const ProfileStatistics by_tile = summarize(report, GroupBy::tile, TileSelection::of(listed)).value();
    ASSERT_EQ(by_tile.rows.size(), 1u);
    EXPECT_EQ(by_tile.rows[0].key, GroupKey(2u));
    EXPECT_EQ(by_tile.rows[0].count, 3u);
    // Tile 2 holds 3, 2^32 - 1 and 2 cycles, so the middle value is 3. Its share is 1 because the
    // total covers selected tiles only.
    EXPECT_EQ(by_tile.rows[0].median_cycles, 3.0);
    EXPECT_EQ(by_tile.rows[0].share, 1.0);
}

TEST(ProfileStats, NothingToSummarize) {
    const ProfileReport empty_tile{.clock_hz = 5, .tiles = {{.physical_tile = 1}}};
    for (const ProfileReport& report : {ProfileReport{}, empty_tile}) {
        // Even without rows the result carries the clock, the grouping and a span of zero cycles,
        // converted by the same rule as any other time.
        EXPECT_EQ(summarize(report, GroupBy::tile),
                  (ProfileStatistics{
                      .clock_hz = report.clock_hz, .by = GroupBy::tile, .span_us = cycles_to_us(0, report.clock_hz)}));
    }
    // Samples of no cycles at all: a row, with a share of 0 and no time without a clock.
    const ProfileReport idle{.tiles = {{.physical_tile = 1, .samples = {sample("x", 4, 4)}}}};
    // The single group has a total of 0, so its share would be 0 / 0 if it were divided.
    const GroupStatistics row = summarize(idle, GroupBy::operation).value().rows.at(0);
    EXPECT_EQ(row.share, 0.0);
    EXPECT_EQ(row.total_us, std::nullopt);
}

// Steps placed in time: each tile's readings unwound where the counter wrapped, counted from
// the earliest first reading of any tile (not the smallest reading, which a wrap makes small).
TEST(ProfileStats, StepsStandOnOneTimelineFromTheEarliestReading) {
    const ProfileReport report{
        .tiles = {{.physical_tile = 4, .samples = {sample("a", 0xFFFF'FF00, 0xFFFF'FFF0), sample("b", 0x10, 0x20),
                                                   sample("c", 0x20, 0x30)}},
                  {.physical_tile = 1},
                  {.physical_tile = 2, .samples = {sample("d", 0xFFFF'FE00, 5)}}}};
    std::vector<std::uint64_t> placed;
    // The timeline remembers earlier readings, so one object serves one tile and has to be fed in
    // sample order. Here 0x10 after 0xFFFFFF00 is taken as a wrap and moves up by 2^32, and 0x20
    // stays in that same turn.
    CounterTimeline timeline;
    for (const CycleSample& s : report.tiles[0].samples) placed.push_back(timeline.next(s.start_cycle));
    EXPECT_EQ(placed, (std::vector<std::uint64_t>{0xFFFF'FF00, 0x1'0000'0010, 0x1'0000'0020}));

    std::vector<std::uint8_t> bytes;
    ASSERT_THAT(report.write(bytes), Succeeds());
    const auto view = ProfileReportView::read(bytes);
    ASSERT_THAT(view, Succeeds());
    // Tile 2 starts at 0xFFFFFE00, before tile 4's 0xFFFFFF00. The smallest start in the data,
    // 0x10, belongs to tile 4 after its wrap and must not win.
    EXPECT_EQ(earliest_reading(report.tiles), 0xFFFF'FE00u);
    EXPECT_EQ(earliest_reading(view->tiles()), 0xFFFF'FE00u);
    // With no samples anywhere there is no reading to take, and the result is 0.
    EXPECT_EQ(earliest_reading(ProfileReport{.tiles = {{.physical_tile = 1}}}.tiles), 0u);
    // Of chosen tiles, the view's noted first readings give what the records give.
    for (const std::vector<std::uint32_t>& positions : {std::vector<std::uint32_t>{0}, {1}, {0, 1}, {}}) {
        // The numbers are positions in the tile list, not physical tiles: position 0 is tile 4 and
        // position 1 the empty tile 1. The empty list checks that both forms also agree when
        // nothing is chosen.
        EXPECT_EQ(earliest_reading(view->tiles(), positions), earliest_reading(report.tiles, positions));
    }
    EXPECT_EQ(earliest_reading(view->tiles(), std::vector<std::uint32_t>{0, 1}), 0xFFFF'FF00u);
}

// The run's span: from the earliest first reading to the latest end on the unwound
// timeline, not from the smallest reading to the largest (which wraps make meaningless), and
// the same of owned and viewed reports.
TEST(ProfileStats, RunSpanFromTheEarliestReadingToTheLatestEnd) {
    ProfileReport report{
        .clock_hz = 1'000'000,
        .tiles = {{.physical_tile = 4, .samples = {sample("a", 0xFFFF'FF00, 0xFFFF'FFF0), sample("b", 0x10, 0x20)}},
                  {.physical_tile = 1},
                  {.physical_tile = 2, .samples = {sample("d", 0xFFFF'FE00, 5)}}}};
    std::vector<std::uint8_t> bytes;
    ASSERT_THAT(report.write(bytes), Succeeds());
    auto view = ProfileReportView::read(bytes);
    ASSERT_THAT(view, Succeeds());
    // Tile 4 ends at 2^32 + 0x20, tile 2 (the earliest) starts at 2^32 - 0x200.
    EXPECT_EQ(run_span(report), 0x220u);
    EXPECT_EQ(run_span(*view), 0x220u);
    // Position 0 alone is measured from its own first reading: 0x20 + 0x100 = 0x120. The origin
    // moves with the chosen tiles and is not that of the whole report.
    EXPECT_EQ(run_span(report, std::vector<std::uint32_t>{0}), 0x120u);
    // Tile 2 runs from 2^32 - 0x200 to 2^32 + 5, which is 0x205 cycles across the wrap.
    EXPECT_EQ(run_span(*view, std::vector<std::uint32_t>{2}), 0x205u);
    EXPECT_EQ(run_span(report, std::vector<std::uint32_t>{1}), 0u);
    EXPECT_EQ(run_span(ProfileReport{}), 0u);
    // An exchange activity that outlasts its step ends the run later, as the trace draws it.
    report.tiles[0].samples[1].step.exchange_activities = {
        {.kind = ProfileExchangeActivityKind::Send, .start_cycle = 0x10, .end_cycle = 0x40}};
    // The activity's end counts from the start of its step: 0x10 + 0x40 = 0x50 after the wrap, and
    // 0x200 before it, make 0x250. The step's own end at 0x20 would give only 0x220.
    EXPECT_EQ(run_span(report), 0x250u);
}

TEST(ProfileStats, CompareSharedAndDisjointKeys) {
    const ProfileReport base{
        .tiles = {{.physical_tile = 0, .samples = {sample("shared", 0, 100), sample("gone", 0, 30)}},
                  {.physical_tile = 1, .samples = {sample("shared", 0, 100), sample("free", 0, 0)}}}};
    const ProfileReport changed{
        .tiles = {{.physical_tile = 1, .samples = {sample("shared", 0, 150), sample("new", 0, 30)}},
                  {.physical_tile = 4, .samples = {sample("free", 0, 8)}},
                  {.physical_tile = 5}}};
    const ProfileComparison comparison = compare_reports(base, changed, GroupBy::operation).value();
    EXPECT_EQ(comparison.by, GroupBy::operation);
    // key, base and new cycles, delta, ratio, base and new counts
    const auto delta_row = [](const char* key, std::uint64_t base_cycles, std::uint64_t new_cycles, std::int64_t delta,
                              std::optional<double> ratio, std::uint64_t base_count, std::uint64_t new_count) {
        return GroupDelta{.key = key,
                          .base_cycles = base_cycles,
                          .new_cycles = new_cycles,
                          .delta_cycles = delta,
                          .ratio = ratio,
                          .base_count = base_count,
                          .new_count = new_count,
                          // One run a side: its figure is the least and the greatest.
                          .base_min_cycles = base_cycles,
                          .base_max_cycles = base_cycles,
                          .new_min_cycles = new_cycles,
                          .new_max_cycles = new_cycles};
    };
    // Rows go by the size of the change, ignoring its sign, so the loss of 50 leads. "free" is in
    // both reports but took 0 cycles in the base, so it has no ratio either, as the division would
    // be by zero.
    const std::vector<GroupDelta> expected{
        delta_row("shared", 200, 150, -50, 0.75, 2, 1),
        // "gone" and "new" tie on |30|: by key. A key that one report lacks has no ratio.
        delta_row("gone", 30, 0, -30, std::nullopt, 1, 0),
        delta_row("new", 0, 30, 30, std::nullopt, 0, 1),
        delta_row("free", 0, 8, 8, std::nullopt, 1, 1)};
    EXPECT_EQ(comparison.rows, expected);
    EXPECT_EQ(comparison.tiles_only_in_base, std::vector<std::uint32_t>{0});
    // Tile 5 is listed although it has no samples: the tile lists go by presence in the report,
    // while rows need samples.
    EXPECT_EQ(comparison.tiles_only_in_new, (std::vector<std::uint32_t>{4, 5}));
    // The same of the two reports read in place.
    std::vector<std::uint8_t> base_bytes;
    std::vector<std::uint8_t> changed_bytes;
    ASSERT_THAT(base.write(base_bytes), Succeeds());
    ASSERT_THAT(changed.write(changed_bytes), Succeeds());
    const auto base_view = ProfileReportView::read(base_bytes);
    const auto changed_view = ProfileReportView::read(changed_bytes);
    ASSERT_THAT(base_view, Succeeds());
    ASSERT_THAT(changed_view, Succeeds());
    EXPECT_EQ(compare_reports(*base_view, *changed_view, GroupBy::operation), comparison);
    // One object gathers both sides, each through its own walk, and the comparison is formed only
    // after both reads are done.
    ComparisonWalk gathering(GroupBy::operation);
    const auto walked_base = ProfileReportView::read(base_bytes, gathering.base_walk());
    const auto walked_new = ProfileReportView::read(changed_bytes, gathering.new_walk());
    ASSERT_THAT(walked_base, Succeeds());
    ASSERT_THAT(walked_new, Succeeds());
    EXPECT_EQ(gathering.comparison(*walked_base, *walked_new), comparison);

    // A report against itself: every delta 0, ratios 1 where there were cycles.
    const ProfileComparison same = compare_reports(changed, changed, GroupBy::tile).value();
    // Tile 5 has no samples and makes no row, which leaves tiles 1 and 4. Both have cycles, so a
    // ratio of 1 is defined for each.
    ASSERT_EQ(same.rows.size(), 2u);
    for (const GroupDelta& row : same.rows) {
        EXPECT_EQ(row.delta_cycles, 0);
        EXPECT_EQ(row.ratio, 1.0);
    }
    EXPECT_TRUE(same.tiles_only_in_base.empty() && same.tiles_only_in_new.empty());
}

// Several runs a side: each key's and the span's median run (the lower middle one of an even
// number), their least and greatest, a key that a run lacks counting 0 there.
TEST(ProfileStats, CompareRunsByTheirMedians) {
    const auto run = [](std::uint32_t a, std::uint32_t b, std::uint32_t tile = 0) {
        ProfileReport report{.clock_hz = 1'000'000, .tiles = {{.physical_tile = tile, .samples = {sample("a", 0, a)}}}};
        // A b of 0 leaves the key out altogether instead of adding a sample of no cycles, which
        // makes the run one that lacks "b". Otherwise "b" starts where "a" ends, so the span is a
        // + b.
        if (b != 0) report.tiles[0].samples.push_back(sample("b", a, a + b));
        return report;
    };
    const std::vector<ProfileReport> base{run(100, 10), run(300, 0), run(200, 30)};
    const std::vector<ProfileReport> changed{run(400, 5), run(250, 50, 1)};
    std::vector<const ProfileReport*> base_runs;
    std::vector<const ProfileReport*> new_runs;
    // The pointers refer to elements of the const vectors above, which neither grow nor move while
    // the comparison runs.
    for (const ProfileReport& report : base) base_runs.push_back(&report);
    for (const ProfileReport& report : changed) new_runs.push_back(&report);
    const ProfileComparison comparison = compare_runs<ProfileReport>(base_runs, new_runs, GroupBy::operation).value();

    EXPECT_EQ(comparison.base_runs, 3u);
    EXPECT_EQ(comparison.new_runs, 2u);
    // Spans 110, 300, 230 against 405, 300.
    EXPECT_EQ(comparison.base_span_cycles, 230u);
    // Of the two new spans, 300 and 405, the lower is taken and not their average, so the figure
    // belongs to an actual run. The medians inside a group's statistics do average the middle
    // pair.
    EXPECT_EQ(comparison.new_span_cycles, 300u);
    EXPECT_EQ(comparison.span_delta_cycles, 70);
    EXPECT_EQ(comparison.span_ratio, 300.0 / 230.0);
    EXPECT_EQ(comparison.base_span_us, 230.0);
    EXPECT_EQ(std::tie(comparison.base_span_min_cycles, comparison.base_span_max_cycles,
                       comparison.new_span_min_cycles, comparison.new_span_max_cycles),
              std::make_tuple(110u, 300u, 300u, 405u));
    // For "b" the base runs give 10, 0 and 30, so the median is 10 and the least is 0 from the run
    // without it. Its counts 1, 0 and 1 have the median 1. The new runs 5 and 50 give 5, hence the
    // ratio 0.5.
    const std::vector<GroupDelta> expected{
        {.key = "a", .base_cycles = 200, .new_cycles = 250, .delta_cycles = 50, .ratio = 1.25, .base_count = 1,
         .new_count = 1, .base_min_cycles = 100, .base_max_cycles = 300, .new_min_cycles = 250, .new_max_cycles = 400},
        {.key = "b", .base_cycles = 10, .new_cycles = 5, .delta_cycles = -5, .ratio = 0.5, .base_count = 1,
         .new_count = 1, .base_min_cycles = 0, .base_max_cycles = 30, .new_min_cycles = 5, .new_max_cycles = 50}};
    EXPECT_EQ(comparison.rows, expected);
    // Only the second new run uses tile 1, so one run that has a tile is enough to list it for
    // that side.
    EXPECT_EQ(comparison.tiles_only_in_new, std::vector<std::uint32_t>{1});

    // The same of the reports read in place, walked as they are read.
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto* side : {&base, &changed}) {
        // Each report gets its own buffer, base runs first, so buffers 0 to 2 are the base and 3
        // and 4 the new side. All of them are filled before the first view is made.
        for (const ProfileReport& report : *side) ASSERT_THAT(report.write(bytes.emplace_back()), Succeeds());
    }
    ComparisonWalk gathering(GroupBy::operation, 3, 2);
    std::vector<ProfileReportView> views;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Run numbers start at 0 on each side, so buffer 3 is run 0 of the new side. They have to
        // stay below the 3 and 2 runs announced to the constructor.
        auto view = ProfileReportView::read(bytes[i], i < 3 ? gathering.base_walk(i) : gathering.new_walk(i - 3));
        ASSERT_THAT(view, Succeeds());
        views.push_back(std::move(*view));
    }
    // The addresses are taken only after the last push_back, because a growing vector may move its
    // elements and leave earlier pointers dangling.
    const std::vector<const ProfileReportView*> base_views{&views[0], &views[1], &views[2]};
    const std::vector<const ProfileReportView*> new_views{&views[3], &views[4]};
    EXPECT_EQ(gathering.comparison(base_views, new_views), comparison);
}

// Reading keeps a physical tile that stands twice; the analyses refuse it, owned or viewed,
// naming the first tile that repeats an earlier one, and name the selected tiles a report lacks.
TEST(ProfileStats, RefusesRepeatedTilesAndNamesMissingOnes) {
    const ProfileReport twice{.tiles = {{.physical_tile = 4, .samples = {sample("a", 0, 1)}},
                                        {.physical_tile = 9},
                                        {.physical_tile = 2},
                                        {.physical_tile = 9},
                                        {.physical_tile = 4}}};
    const ProfileReport once{.tiles = {{.physical_tile = 4, .samples = {sample("a", 0, 1)}}, {.physical_tile = 9}}};
    std::vector<std::uint8_t> bytes;
    ASSERT_THAT(twice.write(bytes), Succeeds());
    const auto view = ProfileReportView::read(bytes);
    ASSERT_THAT(view, Succeeds());
    // Tile 9 repeats at the fourth entry and tile 4 only at the fifth, so 9 is named although 4
    // appears first in the report.
    const char* const repeated = "duplicate physical tile 9 in profile report";
    EXPECT_THAT(summarize(twice, GroupBy::tile), FailsWith(repeated));
    EXPECT_THAT(summarize(*view, GroupBy::operation), FailsWith(repeated));
    // Selecting only tile 2, which appears once, does not help: the whole report is checked for
    // repeats, not just the chosen tiles.
    EXPECT_THAT(summarize(twice, GroupBy::tile, TileSelection::of(std::vector<std::uint32_t>{2})), FailsWith(repeated));
    EXPECT_THAT(compare_reports(once, twice, GroupBy::tile), FailsWith(repeated));
    EXPECT_THAT(compare_reports(twice, once, GroupBy::tile), FailsWith(repeated));
    StatisticsWalk gathering(GroupBy::kernel);
    const auto walked = ProfileReportView::read(bytes, gathering.walk());
    // The read with a walk succeeds as well, and the error comes only when the statistics are
    // asked for.
    ASSERT_THAT(walked, Succeeds());
    EXPECT_THAT(gathering.statistics(*walked), FailsWith(repeated));

    // Listed in any order; past 16 ranges the rest shows as "...".
    const std::vector<std::uint32_t> listed{9, 3, 2, 4, 5, 100};
    // The missing tiles come out sorted and joined into ranges whatever the listed order. Tiles 4
    // and 9 are present, so 4 drops out between 2-3 and 5.
    EXPECT_THAT(summarize(once, GroupBy::tile, TileSelection::of(listed)),
                FailsWith("tiles not in the report: 2-3,5,100"));
    const auto many = TileSelection::parse("0-8,10,12,14,16,18,20,22,24,26,28,30,32,34,36,38");
    // Tile 4 is present and splits 0-8 into two ranges. With the fourteen single tiles from 10 to
    // 36 that makes 16, so 38 becomes the dots.
    EXPECT_THAT(summarize(once, GroupBy::tile, *many),
                FailsWith("tiles not in the report: 0-3,5-8,10,12,14,16,18,20,22,24,26,28,30,32,34,36,..."));
    // An empty selection names no tile that could be missing, so it succeeds.
    EXPECT_THAT(summarize(once, GroupBy::tile, TileSelection::of({})), Succeeds());
}

TEST(ProfileStats, DiagnosticForm) {
    // The key is a number here and prints bare, whereas the text key further down prints in
    // quotes.
    const GroupDelta row{.key = 3u, .new_cycles = 8, .delta_cycles = 8, .new_count = 1};
    std::ostringstream out;
    out << row << " / " << ProfileComparison{.by = GroupBy::epoch, .tiles_only_in_new = {2}};
    EXPECT_EQ(out.str(),
              "GroupDelta { key: 3, base_cycles: 0, new_cycles: 8, delta_cycles: 8, ratio: None, base_count: 0, "
              "new_count: 1, base_min_cycles: 0, base_max_cycles: 0, new_min_cycles: 0, new_max_cycles: 0 } / "
              "ProfileComparison { by: epoch, base_runs: 0, new_runs: 0, base_span_cycles: 0, new_span_cycles: 0, "
              "span_delta_cycles: 0, span_ratio: None, base_span_us: None, new_span_us: None, base_span_min_cycles: 0, "
              "base_span_max_cycles: 0, new_span_min_cycles: 0, new_span_max_cycles: 0, rows: [], "
              "tiles_only_in_base: [], tiles_only_in_new: [2] }");
    // Clears the text already collected, so the next check sees only the second row.
    out.str("");
    out << GroupDelta{.key = "x", .delta_cycles = -2, .ratio = 0.5};
    EXPECT_THAT(out.str(),
                testing::HasSubstr("key: \"x\", base_cycles: 0, new_cycles: 0, delta_cycles: -2, ratio: Some(0.5)"));
}
