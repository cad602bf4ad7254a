// Balance of profile reports: random reports, owned and viewed, against a plain reference, a
// worked example for the rules a reference could share a mistake with, a slowed tile found
// among equals, and the refusal of a report that holds a tile twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_report_view.hpp>

#include "support/matchers.hpp"
#include "support/wyrand.hpp"

using namespace qor_package;
using qor_package::test::FailsWith;
using qor_package::test::Succeeds;
using qor_package::test::Wyrand;

namespace {

using Kind = ProfileStepKind;

// Puts the phase ten above the epoch, so grouping by phase yields the same groups as grouping by
// epoch under other keys. The end reading wraps modulo 2^32 like a tile's counter: start
// 0xFFFFFFF0 plus 20 cycles gives end reading 4.
CycleSample sample(std::uint32_t epoch, Kind kind, std::uint32_t cycles, std::string operation = "op",
                   std::string kernel = "k", std::uint32_t start = 1000) {
    return {.step = {.phase = epoch + 10, .epoch = epoch, .operation = std::move(operation), .kind = kind,
                     .kernel = std::move(kernel)},
            .start_cycle = start,
            .end_cycle = start + cycles};
}

// ---------------------------------------------------------------------------------------
// The reference: per key and tile (both in maps), the busy and waiting cycles and, per text,
// the busy cycles with the position of its first step; the definitions as they read.

struct TileTotals {
    std::uint64_t busy = 0;
    std::uint64_t waiting = 0;
    // A step that lasts 0 cycles still enters its texts here, so a text can be reported with 0
    // cycles, while a tile that only waited keeps both maps empty.
    std::map<std::string, std::pair<std::size_t, std::uint64_t>> operations;  // first position, cycles
    std::map<std::string, std::pair<std::size_t, std::uint64_t>> kernels;
};

// Returns the text with the most cycles, or an empty string when the tile has no busy step in the
// group.
std::string most_cycles(const std::map<std::string, std::pair<std::size_t, std::uint64_t>>& texts) {
    const std::pair<const std::string, std::pair<std::size_t, std::uint64_t>>* best = nullptr;
    for (const auto& entry : texts) {
        // The map runs in alphabetical order, so a tie has to be settled by the stored position.
        // With "conv" at 50 cycles from position 1 and "fc" at 50 from position 0, "conv" is met
        // first and "fc" then replaces it.
        if (best == nullptr || entry.second.second > best->second.second ||
            (entry.second.second == best->second.second && entry.second.first < best->second.first)) {
            best = &entry;
        }
    }
    return best == nullptr ? std::string() : best->first;
}

// Expects each physical tile at most once, because two profiles with one number would merge into a
// single entry. It fills only the group rows and the two totals; the span, tile count and shares
// stay at their defaults, and the worked example checks those.
ProfileBalance reference_balance(const ProfileReport& report, BalanceBy by,
                                 const std::vector<std::uint32_t>* selected = nullptr) {
    std::map<std::uint32_t, std::map<std::uint32_t, TileTotals>> groups;
    for (const TileProfile& tile : report.tiles) {
        // A null list means the whole report, whereas an empty list leaves out every tile and
        // gives a balance without rows.
        if (selected != nullptr && std::ranges::find(*selected, tile.physical_tile) == selected->end()) continue;
        for (std::size_t position = 0; position < tile.samples.size(); ++position) {
            const CycleSample& s = tile.samples[position];
            // Duration modulo 2^32, worked out in 64 bits so that the sum cannot overflow. Start
            // 0xFFFFFFF0 and end 4 give 4 + 2^32 - 4294967280 = 20; equal readings give 2^32 %
            // 2^32 = 0.
            const std::uint64_t cycles = (std::uint64_t{s.end_cycle} + (std::uint64_t{1} << 32) - s.start_cycle) %
                                         (std::uint64_t{1} << 32);
            // The lookup creates the tile's entry before the kind is checked. A tile that only
            // waits in a group therefore counts there with 0 busy cycles and lowers the mean and
            // minimum, while a tile without a step in the group stays out of it.
            TileTotals& totals = groups[by == BalanceBy::epoch ? s.step.epoch : s.step.phase][tile.physical_tile];
            if (s.step.kind == Kind::Synchronization || s.step.kind == Kind::Idle) {
                totals.waiting += cycles;
                continue;
            }
            totals.busy += cycles;
            // try_emplace stores the position only when the text is new, so later steps add cycles
            // without moving the first position that decides ties.
            totals.operations.try_emplace(s.step.operation, position, 0).first->second.second += cycles;
            totals.kernels.try_emplace(s.step.kernel, position, 0).first->second.second += cycles;
        }
    }
    ProfileBalance expected{.clock_hz = report.clock_hz, .by = by};
    for (const auto& [key, tiles] : groups) {
        // Each group was created by a step, so it holds at least one tile: begin() is valid, the
        // division by the tile count is defined, and the UINT64_MAX start value is replaced in the
        // loop.
        GroupBalance row{.key = key, .tiles = tiles.size(), .min_busy_cycles = UINT64_MAX};
        std::uint64_t sum = 0;
        const TileTotals* slowest = &tiles.begin()->second;
        row.slowest_tile = tiles.begin()->first;
        for (const auto& [tile, totals] : tiles) {  // ascending tile numbers: the first maximum is the lowest
            sum += totals.busy;
            row.waiting_cycles += totals.waiting;
            row.min_busy_cycles = std::min(row.min_busy_cycles, totals.busy);
            // The comparison is strict so that an equally busy tile with a higher number does not
            // take over.
            if (totals.busy > slowest->busy) {
                slowest = &totals;
                row.slowest_tile = tile;
            }
        }
        row.max_busy_cycles = slowest->busy;
        row.mean_busy_cycles = static_cast<double>(sum) / static_cast<double>(tiles.size());
        // A group whose tiles were never busy counts as perfectly balanced. Dividing 0 by 0 would
        // give a NaN, which no comparison below would accept.
        row.efficiency = row.max_busy_cycles == 0 ? 1.0 : row.mean_busy_cycles / static_cast<double>(row.max_busy_cycles);
        // Needs a second pass, as the maximum is known only after the first. Busy totals of 100,
        // 100 and 40 lose 0 + 0 + 60 = 60 cycles.
        for (const auto& [tile, totals] : tiles) row.lost_cycles += row.max_busy_cycles - totals.busy;
        row.slowest_operation = most_cycles(slowest->operations);
        row.slowest_kernel = most_cycles(slowest->kernels);
        expected.total_lost_cycles += row.lost_cycles;
        // The saving is what the slowest tile would gain if the group's work were spread evenly:
        // for 100, 100 and 40 the mean is 80, so 20 cycles.
        expected.estimated_saving_cycles += static_cast<double>(row.max_busy_cycles) - row.mean_busy_cycles;
        expected.rows.push_back(std::move(row));
    }
    // Rows are built in ascending key order and the sort is stable, so groups that lose the same
    // number of cycles stay ordered by key.
    std::ranges::stable_sort(expected.rows, std::greater<>(), &GroupBalance::lost_cycles);
    return expected;
}

// The tolerance is relative for values above 1 and absolute below, so an expected 0 can still be
// matched. A NaN fails, since its comparison is false.
MATCHER_P(IsNear, expected, "") { return std::abs(arg - expected) <= 1e-9 * std::max(1.0, std::abs(expected)); }

// Floating-point fields may differ by rounding, as the reference may add in another order; the
// integers and texts must match exactly.
void expect_same_balance(const ProfileBalance& actual, const ProfileBalance& expected) {
    EXPECT_EQ(actual.clock_hz, expected.clock_hz);
    EXPECT_EQ(actual.by, expected.by);
    EXPECT_EQ(actual.total_lost_cycles, expected.total_lost_cycles);
    EXPECT_THAT(actual.estimated_saving_cycles, IsNear(expected.estimated_saving_cycles));
    // An ASSERT, because the loop indexes both row lists by the same position. It leaves only this
    // helper, and the calling test carries on.
    ASSERT_EQ(actual.rows.size(), expected.rows.size());
    for (std::size_t i = 0; i < actual.rows.size(); ++i) {
        GroupBalance a = actual.rows[i];
        const GroupBalance& e = expected.rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i << ": " << e);
        EXPECT_THAT(a.mean_busy_cycles, IsNear(e.mean_busy_cycles));
        EXPECT_THAT(a.efficiency, IsNear(e.efficiency));
        // The two fields already checked with a tolerance are overwritten with the expected
        // values, so that the exact comparison of whole rows covers just the remaining fields.
        a.mean_busy_cycles = e.mean_busy_cycles;
        a.efficiency = e.efficiency;
        EXPECT_EQ(a, e);
    }
}

// Distinct tiles in any order, a few epochs and phases (some tiles absent from some), short
// durations so that busy totals and texts tie, zero-length steps, counters that wrap, tiles
// without busy steps or without samples.
ProfileReport random_report(Wyrand& rng) {
    static const std::array<std::string, 4> names{"", "conv", "fc", "sync"};
    ProfileReport report{.clock_hz = rng.coin_even() ? 0u : 1'330'000'000u};
    // Between 0 and 7 tiles, so reports without tiles come up too.
    std::vector<std::uint32_t> tiles(rng.below_u64(8));
    std::iota(tiles.begin(), tiles.end(), 0);
    // Shuffles the numbers, so that a rule such as "the lowest tile wins" cannot pass merely
    // because tiles arrive in ascending order.
    for (std::size_t i = tiles.size(); i > 1; --i) std::swap(tiles[i - 1], tiles[rng.below_u64(i)]);
    for (std::uint32_t number : tiles) {
        // Multiplying by 3 keeps the numbers distinct but leaves gaps, so a tile's number differs
        // from its index. The reference is used only until the next emplace_back, which may move
        // the elements.
        TileProfile& tile = report.tiles.emplace_back(TileProfile{.physical_tile = number * 3});
        const bool waits_only = rng.below_u32(5) == 0;
        const std::uint64_t count = rng.below_u64(12);
        for (std::uint64_t k = 0; k < count; ++k) {
            // Half of the starts lie in the last 16 values before the counter wraps. A step of 16
            // or 24 cycles from there always ends past the wrap, one of 8 cycles only from
            // 0xFFFFFFF8 on.
            const std::uint32_t start = rng.coin_even() ? 0xFFFFFFF0 + rng.below_u32(16) : rng.below_u32(100);
            // Relies on the values 2 and 3 being the two waiting kinds; reordering the enumeration
            // would change what a waiting-only tile contains.
            const auto kind = static_cast<Kind>(waits_only ? 2 + rng.below_u32(2) : rng.below_u32(4));
            tile.samples.push_back({.step = {.local_index = static_cast<std::uint32_t>(k),
                                             .phase = rng.below_u32(5),
                                             .epoch = rng.below_u32(3),
                                             .operation = names[rng.below_u64(names.size())],
                                             .kind = kind,
                                             .kernel = names[rng.below_u64(3)]},
                                    .start_cycle = start,
                                    .end_cycle = start + rng.below_u32(4) * 8});
        }
    }
    return report;
}

}  // namespace

// Owned and viewed reports, whole or some of their tiles: the reference's balance, and the
// same as each other to the bit.
TEST(ProfileBalance, RandomReportsMatchTheReference) {
    // The fixed seed makes each run draw the same reports, so the round number in a failure trace
    // is enough to find the case again.
    Wyrand rng(0xBA1A);
    for (int round = 0; round < 400; ++round) {
        const ProfileReport report = random_report(rng);
        std::vector<std::uint8_t> bytes;
        ASSERT_THAT(report.write(bytes), Succeeds());
        const auto view = ProfileReportView::read(bytes);
        ASSERT_THAT(view, Succeeds());
        std::vector<std::uint32_t> listed;
        for (const TileProfile& tile : report.tiles) {
            // Only numbers present in the report are listed, because a selection naming a missing
            // tile is refused. The list may end up empty, which must select nothing.
            if (rng.coin_even()) listed.push_back(tile.physical_tile);
        }
        const TileSelection selection = TileSelection::of(listed);
        for (BalanceBy by : {BalanceBy::epoch, BalanceBy::phase}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", by " << enumerant_name(by));
            const auto all = balance(report, by);
            ASSERT_THAT(all, Succeeds());
            expect_same_balance(*all, reference_balance(report, by));
            // Exact equality, floating-point fields included: owned and viewed reports have to
            // give identical results, not merely close ones.
            EXPECT_EQ(balance(*view, by), all);
            const auto some = balance(report, by, selection);
            ASSERT_THAT(some, Succeeds());
            expect_same_balance(*some, reference_balance(report, by, &listed));
            EXPECT_EQ(balance(*view, by, selection), some);
            // And its first pass as the report is read.
            for (const TileSelection* tiles : {static_cast<const TileSelection*>(nullptr), &selection}) {
                // A new walk for each read, since it gathers totals while the message is read. Its
                // balance is asked for only after the read has succeeded.
                BalanceWalk gathering(by, tiles);
                const auto walked = ProfileReportView::read(bytes, gathering.walk());
                ASSERT_THAT(walked, Succeeds());
                EXPECT_EQ(gathering.balance(*walked), tiles ? some : all);
            }
        }
    }
}

TEST(ProfileBalance, WorkedExample) {
    const ProfileReport report{
        .clock_hz = 1'000'000'000,
        .tiles = {
            // Busy 100 as tile 2, but a higher number: not the slowest. Its epoch 1 is all waiting.
            {.physical_tile = 5,
             .samples = {sample(0, Kind::Compute, 60, "conv"), sample(0, Kind::Synchronization, 20),
                         sample(0, Kind::Exchange, 40, "send"), sample(1, Kind::Idle, 7)}},
            // "fc" and "conv" tie on 50 cycles: "fc" has the first step. Kernel "k1" has 70.
            {.physical_tile = 2,
             .samples = {sample(0, Kind::Compute, 30, "fc", "k2"), sample(0, Kind::Compute, 50, "conv", "k1"),
                         sample(0, Kind::Exchange, 20, "fc", "k1", 0xFFFFFFF0)}},  // wraps: 20 cycles
            // Epoch 1's only busy step lasts no time: busy, but 0 cycles.
            {.physical_tile = 9,
             .samples = {sample(0, Kind::Compute, 40, "relu"), sample(0, Kind::Idle, 70),
                         sample(1, Kind::Compute, 0, "late")}},
            {.physical_tile = 1},
        }};
    // Epoch 0 has busy totals of 100, 100 and 40 on tiles 5, 2 and 9: mean 240 / 3 = 80,
    // efficiency 0.8, and 20 + 70 = 90 cycles of waiting.
    const auto result = balance(report, BalanceBy::epoch);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->total_lost_cycles, 60u);
    EXPECT_DOUBLE_EQ(result->estimated_saving_cycles, 20.0);
    ASSERT_EQ(result->rows.size(), 2u);
    EXPECT_EQ(result->rows[0], (GroupBalance{.key = 0,
                                             .tiles = 3,
                                             .max_busy_cycles = 100,
                                             .mean_busy_cycles = 80,
                                             .min_busy_cycles = 40,
                                             .efficiency = 0.8,
                                             .lost_cycles = 60,
                                             .waiting_cycles = 90,
                                             .slowest_tile = 2,
                                             .slowest_operation = "fc",
                                             .slowest_kernel = "k1"}));
    // No busy cycles at all: efficiency 1, nothing lost; the lowest tile holds no busy step.
    EXPECT_EQ(result->rows[1], (GroupBalance{.key = 1,
                                             .tiles = 2,
                                             .efficiency = 1,
                                             .waiting_cycles = 7,
                                             .slowest_tile = 5}));

    // sample() sets the phase to epoch + 10, so the rows keep their order under the keys 10 and
    // 11.
    const auto by_phase = balance(report, BalanceBy::phase);
    ASSERT_TRUE(by_phase.has_value());
    EXPECT_EQ(by_phase->by, BalanceBy::phase);
    EXPECT_EQ(by_phase->rows[0].key, 10u);
    EXPECT_EQ(by_phase->rows[1].key, 11u);

    // The run's figures: tile 2's last step starts just before its counter wraps, 2^32 - 1016
    // cycles after its first reading on its timeline, and ends 20 cycles later. Tile 1 has no
    // steps but is balanced: it stands in the tile-time.
    const std::uint64_t span = (std::uint64_t{1} << 32) - 1016 + 20;
    EXPECT_EQ(result->span_cycles, span);
    // At 1 GHz a microsecond is 1000 cycles.
    EXPECT_EQ(result->span_us, span / 1000.0);
    EXPECT_EQ(result->tiles, 4u);
    EXPECT_EQ(result->tile_cycles, 4 * span);
    // Waiting over both epochs: 20 + 7 on tile 5 and 70 on tile 9.
    EXPECT_EQ(result->total_waiting_cycles, 97u);
    EXPECT_DOUBLE_EQ(result->lost_share, 60.0 / (4 * span));
    EXPECT_DOUBLE_EQ(result->waiting_share, 97.0 / (4 * span));

    // Without tiles there is no tile-time to divide by; every field not named in the expected
    // value has to equal its default.
    const auto empty = balance(ProfileReport{.clock_hz = 5}, BalanceBy::epoch);
    EXPECT_EQ(empty, (ProfileBalance{.clock_hz = 5, .span_us = 0.0}));
}

TEST(ProfileBalance, FindsTheTileThatWasSlowedDown) {
    // 64 tiles alike, three epochs; tile 41's matmul in epoch 1 takes 30 cycles longer.
    ProfileReport report;
    for (std::uint32_t tile = 0; tile < 64; ++tile) {
        TileProfile& profile = report.tiles.emplace_back(TileProfile{.physical_tile = tile});
        for (std::uint32_t epoch = 0; epoch < 3; ++epoch) {
            const std::uint32_t extra = tile == 41 && epoch == 1 ? 30 : 0;
            profile.samples.push_back(sample(epoch, Kind::Compute, 100, "conv"));
            profile.samples.push_back(sample(epoch, Kind::Compute, 80 + extra, "matmul", "gemm"));
            // The extra cycles are taken off the wait, so each tile spends 100 + 80 + 40 = 220
            // cycles in every epoch. Total time alone cannot give tile 41 away; only the split
            // into busy and waiting does.
            profile.samples.push_back(sample(epoch, Kind::Synchronization, 10 + 30 - extra));
        }
    }
    const auto result = balance(report, BalanceBy::epoch);
    ASSERT_TRUE(result.has_value());
    const GroupBalance& worst = result->rows.front();
    EXPECT_EQ(worst.key, 1u);
    EXPECT_EQ(worst.slowest_tile, 41u);
    EXPECT_EQ(worst.slowest_operation, "matmul");  // 110 cycles, conv 100
    EXPECT_EQ(worst.slowest_kernel, "gemm");
    // The other 63 tiles are busy for 180 cycles against 210 on tile 41, so each loses 30, or 1890
    // together.
    EXPECT_EQ(worst.lost_cycles, 63u * 30);
    EXPECT_EQ(result->total_lost_cycles, 63u * 30);
    // Exact equality holds here: all 64 tiles are busy for 180 cycles, and both the sum and its
    // mean are exact in a double.
    EXPECT_EQ(result->rows[1].efficiency, 1.0);
}

TEST(ProfileBalance, RefusesATileHeldTwiceAndNamesMissingOnes) {
    // None of the tiles has samples, so the duplicate has to be noticed from the tile list and not
    // from gathered steps.
    const ProfileReport report{.tiles = {{.physical_tile = 3}, {.physical_tile = 8}, {.physical_tile = 3}}};
    std::vector<std::uint8_t> bytes;
    ASSERT_THAT(report.write(bytes), Succeeds());
    const auto view = ProfileReportView::read(bytes);
    ASSERT_THAT(view, Succeeds());
    EXPECT_THAT(balance(report, BalanceBy::epoch), FailsWith("duplicate physical tile 3 in profile report"));
    EXPECT_THAT(balance(*view, BalanceBy::phase), FailsWith("duplicate physical tile 3 in profile report"));
    BalanceWalk gathering(BalanceBy::epoch);
    // Reading with the walk attached succeeds even with the duplicate; the refusal comes only when
    // the balance is requested.
    const auto walked = ProfileReportView::read(bytes, gathering.walk());
    ASSERT_THAT(walked, Succeeds());
    EXPECT_THAT(gathering.balance(*walked), FailsWith("duplicate physical tile 3 in profile report"));
    const ProfileReport once{.tiles = {{.physical_tile = 3}}};
    // Tile 3 is in the report, so the message must name only tile 4.
    EXPECT_THAT(balance(once, BalanceBy::epoch, TileSelection::of(std::vector<std::uint32_t>{3, 4})),
                FailsWith("tiles not in the report: 4"));
}
