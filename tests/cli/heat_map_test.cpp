// The heat map of the HTML page: steps binned on the trace's timeline, cell by cell.
#include <qor_package/export/heat_map.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qor_package;
using Kind = ProfileStepKind;

CycleSample sample(Kind kind, std::string operation, std::string kernel, std::uint32_t start, std::uint32_t end,
                   std::uint32_t epoch = 0) {
    return {.step = {.epoch = epoch, .operation = std::move(operation), .kind = kind, .kernel = std::move(kernel)},
            .start_cycle = start,
            .end_cycle = end};
}

// One row of a plane.
template <class T>
std::vector<int> row_of(const std::vector<T>& plane, const HeatMap& map, std::size_t row) {
    const auto first = plane.begin() + static_cast<std::ptrdiff_t>(map.cell(row, 0));
    return {first, first + map.bins};
}

TEST(HeatMap, BinsEveryStepOfEveryTileOnTheTimeline) {
    // Cycles 1000 to 1100 in 3 x 10 cells: ten bins of ten cycles. Tile 9 is listed first,
    // tile 6 has no step, tile 4 starts with a step of no length.
    const ProfileReport report{
        .tiles = {{.physical_tile = 9,
                   .samples = {sample(Kind::Compute, "conv", "k_conv", 1000, 1065),
                               sample(Kind::Idle, "wait", "", 1065, 1100, 1)}},
                  {.physical_tile = 6},
                  {.physical_tile = 4,
                   .samples = {sample(Kind::Synchronization, "mark", "", 1000, 1000),
                               sample(Kind::Exchange, "send", "k_x", 1000, 1100)}}}};
    const HeatMap map = bin_heat_map(report, 30);
    EXPECT_EQ(map.tiles, (std::vector<std::uint32_t>{4, 6, 9}));
    EXPECT_EQ(map.bins, 10u);
    EXPECT_EQ(map.origin, 1000u);
    EXPECT_EQ(map.span_cycles, 100u);
    ASSERT_EQ(map.busy.size(), 30u);
    // Labels in the order cells first name them.
    using Label = std::pair<std::string_view, std::string_view>;
    EXPECT_EQ(map.labels, (std::vector<Label>{{"send", "k_x"}, {"conv", "k_conv"}, {"wait", ""}}));

    const std::vector<int> exchange(10, static_cast<int>(Kind::Exchange));
    EXPECT_EQ(row_of(map.kind, map, 0), exchange);  // the step of no length leads nowhere
    EXPECT_EQ(row_of(map.busy, map, 0), std::vector<int>(10, 255));
    EXPECT_EQ(row_of(map.steps, map, 0), (std::vector<int>{2, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(row_of(map.label, map, 0), std::vector<int>(10, 1));

    EXPECT_EQ(row_of(map.kind, map, 1), std::vector<int>(10, HeatMap::no_step));
    EXPECT_EQ(row_of(map.label, map, 1), std::vector<int>(10, 0));
    EXPECT_EQ(row_of(map.steps, map, 1), std::vector<int>(10, 0));

    // Bin 6 holds 5 cycles of each step: half busy (rounded), the first of equals leads.
    const int compute = static_cast<int>(Kind::Compute);
    const int idle = static_cast<int>(Kind::Idle);
    EXPECT_EQ(row_of(map.kind, map, 2), (std::vector<int>{compute, compute, compute, compute, compute, compute,
                                                          compute, idle, idle, idle}));
    EXPECT_EQ(row_of(map.busy, map, 2), (std::vector<int>{255, 255, 255, 255, 255, 255, 128, 0, 0, 0}));
    EXPECT_EQ(row_of(map.steps, map, 2), (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 1, 1, 1}));
    EXPECT_EQ(row_of(map.label, map, 2), (std::vector<int>{2, 2, 2, 2, 2, 2, 2, 3, 3, 3}));

    ASSERT_EQ(map.epochs.size(), 2u);
    EXPECT_EQ((std::tuple(map.epochs[0].key, map.epochs[0].first, map.epochs[0].end)), std::tuple(0u, 0u, 100u));
    EXPECT_EQ((std::tuple(map.epochs[1].key, map.epochs[1].first, map.epochs[1].end)), std::tuple(1u, 65u, 100u));
}

TEST(HeatMap, UnwindsAWrappedCounterAndNeverMakesEmptyBins) {
    // 24 cycles across the wrap: a bin per cycle at most, however many cells are allowed.
    const ProfileReport report{.tiles = {{.physical_tile = 0,
                                          .samples = {sample(Kind::Compute, "a", "", 0xFFFFFFF8, 0x8),
                                                      sample(Kind::Idle, "b", "", 0x8, 0x10)}}}};
    const HeatMap map = bin_heat_map(report, HeatMap::default_cells);
    EXPECT_EQ(map.span_cycles, 24u);
    EXPECT_EQ(map.bins, 24u);
    std::vector<int> kinds(16, static_cast<int>(Kind::Compute));
    kinds.resize(24, static_cast<int>(Kind::Idle));
    EXPECT_EQ(row_of(map.kind, map, 0), kinds);

    // Bins of unequal length: 3 bins over 10 cycles end at 3, 6 and 10.
    const ProfileReport short_run{.tiles = {{.physical_tile = 0, .samples = {sample(Kind::Compute, "a", "", 0, 7),
                                                                              sample(Kind::Idle, "b", "", 7, 10)}}}};
    const HeatMap thirds = bin_heat_map(short_run, 3);
    EXPECT_EQ((std::vector<std::uint64_t>{thirds.edge(0), thirds.edge(1), thirds.edge(2), thirds.edge(3)}),
              (std::vector<std::uint64_t>{0, 3, 6, 10}));
    EXPECT_EQ(row_of(thirds.busy, thirds, 0), (std::vector<int>{255, 255, 64}));  // 1 of 4 cycles busy

    const HeatMap empty = bin_heat_map(ProfileReport{}, HeatMap::default_cells);
    EXPECT_EQ(empty.bins, 1u);
    EXPECT_TRUE(empty.tiles.empty() && empty.busy.empty() && empty.epochs.empty());
}

}  // namespace
