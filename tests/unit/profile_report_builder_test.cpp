// Application::profile_report: locating the counter blocks in a run's output, pairing
// adjacent readings with steps, and the failures in the order they are tested.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <qor_package/model.hpp>

#include "support/matchers.hpp"

using namespace qor_package;
using qor_package::test::FailsWith;
using qor_package::test::Succeeds;

namespace {

// Serves to build offsets and sizes that land exactly on, or one past, the 64-bit limit.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Overwrites four bytes that must already exist; the vector does not grow. A value of 400 (0x190)
// is stored as 90 01 00 00.
void put_u32_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The index goes into several fields, so a step that is swapped or repeated shows up in a
// comparison. The other fields are mostly set to non-default values, so one dropped in copying
// shows up too.
ProfileStep step(std::uint32_t index) {
    return {.local_index = index,
            .phase = 10 + index,
            .epoch = 2,
            .operation = "op." + std::to_string(index),
            .kind = ProfileStepKind::Synchronization,
            .kernel = "k",
            .metadata = {{.name = "block", .value = std::to_string(index)}},
            .exchange_activities = {{.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 1, .end_cycle = 2}},
            .exchange_event_cycles = 3};
}

Binding binding(std::string name, std::vector<RegionSlice> slices) {
    return {.name = std::move(name), .dtype = "u8", .shape = {}, .slices = std::move(slices)};
}

// The tile address is the same for every slice: these tests place blocks by file offset alone.
RegionSlice slice(std::uint32_t tile, std::uint64_t file_offset, std::uint64_t size) {
    return {.tile = tile, .tile_address = 0x4c000, .file_offset = file_offset, .size = size};
}

// A 12-byte "prefix" output, then "profile.cycles" with tile 0's block of four readings, a
// three-step plan for tile 0, and the 28-byte output of a run.
struct ProfiledRun {
    Application application;
    std::vector<std::uint8_t> output;

    ProfiledRun() {
        // The block starts at byte 12, after the prefix. Three steps need four readings, one more
        // than there are steps, hence 4 * 4 = 16 bytes and an output of 28.
        application.outputs = {binding("prefix", {slice(0, 0, 12)}), binding("profile.cycles", {slice(0, 0, 16)})};
        application.profile_tiles = {{.physical_tile = 0, .steps = {step(0), step(1), step(2)}}};
        // Filler that differs from every reading used, so a block read from the wrong place yields
        // 0xEEEEEEEE instead of a plausible count.
        output.assign(28, 0xEE);
        write_readings(12, {100, 150, 170, 400});
    }

    void write_readings(std::size_t at, std::initializer_list<std::uint32_t> readings) {
        for (std::uint32_t reading : readings) {
            put_u32_le(output, at, reading);
            at += 4;
        }
    }

    Result<ProfileReport> report(std::uint64_t clock_hz = 1000) const {
        return application.profile_report(output, clock_hz);
    }
};

// Needs one reading more than there are steps, since each inner reading ends one step and starts
// the next: 100, 150, 170, 400 become (100, 150), (150, 170) and (170, 400).
std::vector<CycleSample> samples(const std::vector<ProfileStep>& steps, std::vector<std::uint32_t> readings) {
    std::vector<CycleSample> result;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        result.push_back({.step = steps[i], .start_cycle = readings[i], .end_cycle = readings[i + 1]});
    }
    return result;
}

}  // namespace

TEST(ProfileReportBuilder, PairsEachStepWithItsStartAndTheNextStart) {
    const ProfiledRun run;
    const auto report = run.report(1500000000);
    ASSERT_THAT(report, Succeeds());
    const ProfileReport expected{
        .clock_hz = 1500000000,
        .tiles = {{.physical_tile = 0, .samples = samples(run.application.profile_tiles[0].steps, {100, 150, 170, 400})}}};
    EXPECT_EQ(*report, expected);
}

// Where the block lies: after the extents of the outputs before "profile.cycles" (gaps
// inside a binding included), never after those that follow it.
TEST(ProfileReportBuilder, BlockStartsAfterTheExtentsOfEarlierOutputs) {
    struct Case {
        const char* name;
        std::vector<Binding> outputs;
        std::size_t block_at;
    };
    // A binding's extent is its largest offset + size, and the block starts at the sum of the
    // earlier extents plus its own slice's file offset. The gap case gives 32 + 4 = 36, the
    // unordered slices max(24, 8) = 24, and the case with an empty binding 0 + 4 + 8 + 2 = 14.
    const std::vector<Case> cases = {
        {"cycles before prefix",
         {binding("profile.cycles", {slice(0, 0, 16)}), binding("prefix", {slice(0, 0, 12)})},
         0},
        {"gap inside a binding counts",
         {binding("prefix", {slice(0, 0, 8), slice(0, 32, 4)}), binding("profile.cycles", {slice(0, 0, 16)})},
         36},
        {"largest end wins, not the last slice",
         {binding("prefix", {slice(0, 20, 4), slice(0, 0, 8)}), binding("profile.cycles", {slice(0, 0, 16)})},
         24},
        {"binding without slices has extent 0",
         {binding("empty", {}), binding("a", {slice(0, 0, 4)}), binding("b", {slice(0, 4, 4)}),
          binding("profile.cycles", {slice(0, 2, 16)})},
         4 + 8 + 2},
        {"outputs after the binding are not looked at",
         {binding("profile.cycles", {slice(0, 0, 16)}), binding("huge", {slice(0, u64_max, u64_max)}),
          binding("huge2", {slice(0, u64_max, 1)})},
         0},
        {"first of two cycle bindings",
         {binding("profile.cycles", {slice(0, 4, 16)}), binding("profile.cycles", {slice(0, 0, 16)})},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfiledRun run;
        run.application.outputs = c.outputs;
        // The output ends right where the block does, so a start computed too high fails the range
        // check and one computed too low picks up filler.
        run.output.assign(c.block_at + 16, 0xEE);
        run.write_readings(c.block_at, {7, 8, 9, 10});
        const auto report = run.report();
        ASSERT_THAT(report, Succeeds());
        ASSERT_EQ(report->tiles.size(), 1u);
        EXPECT_EQ(report->tiles[0].samples, samples(run.application.profile_tiles[0].steps, {7, 8, 9, 10}));
    }
}

// Several plans: the report follows the plan order, not the slice order; a plan without
// steps reads its one reading and yields no samples; readings that go down stay as read;
// two plans for one tile each read the same slice.
TEST(ProfileReportBuilder, BuildsOneTilePerPlanInPlanOrder) {
    Application application;
    // A plan with n steps needs a slice of 4 * (n + 1) bytes: 8 for tile 1, 4 for tile 3 and 12
    // for tile 2. The slices lie back to back and fill the 24 bytes of output.
    application.outputs = {binding("profile.cycles", {slice(1, 0, 8), slice(3, 8, 4), slice(2, 12, 12)})};
    application.profile_tiles = {{.physical_tile = 3, .steps = {}},
                                 {.physical_tile = 1, .steps = {step(0)}},
                                 {.physical_tile = 2, .steps = {step(0), step(1)}},
                                 {.physical_tile = 1, .steps = {step(5)}}};
    std::vector<std::uint8_t> output(24);
    put_u32_le(output, 0, 0xFFFFFFF0);  // tile 1: wraps, end below start
    put_u32_le(output, 4, 5);
    put_u32_le(output, 8, 42);  // tile 3: the lone reading
    put_u32_le(output, 12, 9);
    // Tile 2 reads 9, 3, 3: one step whose end lies below its start and one that takes no time.
    // Neither is corrected or refused.
    put_u32_le(output, 16, 3);
    put_u32_le(output, 20, 3);

    const auto report = application.profile_report(output, 0);
    ASSERT_THAT(report, Succeeds());
    const ProfileReport expected{.clock_hz = 0,
                                 .tiles = {{.physical_tile = 3, .samples = {}},
                                           {.physical_tile = 1, .samples = samples({step(0)}, {0xFFFFFFF0, 5})},
                                           {.physical_tile = 2, .samples = samples({step(0), step(1)}, {9, 3, 3})},
                                           {.physical_tile = 1, .samples = samples({step(5)}, {0xFFFFFFF0, 5})}}};
    EXPECT_EQ(*report, expected);
}

TEST(ProfileReportBuilder, LastOfDuplicateSlicesWins) {
    ProfiledRun run;
    // The first slice has 12 bytes where three steps need 16, so choosing it would fail. The
    // second puts the block at 12 + 4 = 16, which is where the readings go.
    run.application.outputs[1].slices = {slice(0, 0, 12), slice(0, 4, 16)};
    run.output.assign(12 + 20, 0xEE);
    run.write_readings(16, {1, 2, 3, 4});
    const auto report = run.report();
    ASSERT_THAT(report, Succeeds());
    EXPECT_EQ(report->tiles[0].samples, samples(run.application.profile_tiles[0].steps, {1, 2, 3, 4}));
}

TEST(ProfileReportBuilder, NoPlansNeedNoOutput) {
    Application application;
    // The offsets reach far beyond the empty output, yet nothing fails, because slices and ranges
    // are checked only for a plan. The cycle binding itself must still be there.
    application.outputs = {binding("prefix", {slice(0, 0, 1000)}), binding("profile.cycles", {slice(0, 50, 4)})};
    const auto report = application.profile_report({}, 7);
    ASSERT_THAT(report, Succeeds());
    EXPECT_EQ(*report, (ProfileReport{.clock_hz = 7, .tiles = {}}));
}

// Each failure, and which one wins when a package holds several faults.
TEST(ProfileReportBuilder, FailuresInRuleOrder) {
    struct Case {
        const char* name;
        std::function<void(ProfiledRun&)> change;
        const char* message;  // nullptr: succeeds
    };
    // The order is: sum of extents, missing binding, then for each plan its slice, the slice's
    // size, overflow of the range and the end of the output. The block starts at 12 + file_offset.
    // An offset of max - 11 already overflows there; max - 27 gives a start of max - 15, and
    // adding 16 overflows by one; max - 28 ends exactly at max, which is representable but lies
    // past the output.
    const std::vector<Case> cases = {
        {"extents overflow the running sum",
         [](ProfiledRun& r) {
             // Inserting at the front moves "prefix" to index 1. Two extents of 2^63 sum to 2^64,
             // one more than 64 bits hold.
             r.application.outputs.insert(r.application.outputs.begin(), binding("big", {slice(0, 0, u64_max / 2 + 1)}));
             r.application.outputs[1].slices = {slice(0, 0, u64_max / 2 + 1)};
         },
         "output binding size overflow"},
        {"extents sum to exactly u64 max",
         [](ProfiledRun& r) {
             r.application.outputs.insert(r.application.outputs.begin(), binding("big", {slice(0, 0, u64_max / 2 + 1)}));
             // 2^63 + (2^63 - 1) is exactly the 64-bit maximum, so the sum passes. The block would
             // start there, and adding its 16 bytes is what overflows.
             r.application.outputs[1].slices = {slice(0, 0, u64_max / 2)};
         },
         "profile output range overflow"},
        {"saturated extent, then an empty binding",
         [](ProfiledRun& r) {
             // Offset + size within a single slice saturates at the maximum instead of failing.
             // The empty binding then adds 0, so the error comes only from the block's range.
             r.application.outputs[0].slices = {slice(0, u64_max, 5)};
             r.application.outputs.insert(r.application.outputs.begin() + 1, binding("empty", {}));
         },
         "profile output range overflow"},
        {"saturated extent, then one more byte",
         [](ProfiledRun& r) {
             // Again a saturated extent, but the next binding adds 1 to the running sum, and that
             // addition does fail.
             r.application.outputs[0].slices = {slice(0, 2, u64_max)};
             r.application.outputs.insert(r.application.outputs.begin() + 1, binding("one", {slice(0, 0, 1)}));
         },
         "output binding size overflow"},
        {"size overflow before the missing binding",
         [](ProfiledRun& r) {
             // Neither output is the cycle binding, but the sum overflows while the search is
             // still going on, before it can report that nothing was found.
             r.application.outputs = {binding("a", {slice(0, u64_max, 1)}), binding("b", {slice(0, 0, 1)})};
         },
         "output binding size overflow"},
        {"cycle binding only among inputs and weights",
         [](ProfiledRun& r) {
             // Copies the binding to inputs and weights before removing it from the outputs, which
             // are the only list searched.
             r.application.inputs = {r.application.outputs[1]};
             r.application.weights = {r.application.outputs[1]};
             r.application.outputs.pop_back();
         },
         "application has no cycle profile binding"},
        {"name differs in case", [](ProfiledRun& r) { r.application.outputs[1].name = "profile.Cycles"; },
         "application has no cycle profile binding"},
        {"name with a trailing byte", [](ProfiledRun& r) { r.application.outputs[1].name = "profile.cycles "; },
         "application has no cycle profile binding"},
        {"no cycle binding and no plans",
         [](ProfiledRun& r) {
             // Without plans there is nothing to read, yet the binding is still required.
             r.application.outputs.pop_back();
             r.application.profile_tiles.clear();
         },
         "application has no cycle profile binding"},
        {"no slice for the plan's tile", [](ProfiledRun& r) { r.application.profile_tiles[0].physical_tile = 5; },
         "cycle profile has no slice for tile 5"},
        {"slice too small", [](ProfiledRun& r) { r.application.outputs[1].slices[0].size = 12; },
         "cycle profile slice for tile 0 has size 12, expected 16"},
        {"slice too large", [](ProfiledRun& r) { r.application.outputs[1].slices[0].size = u64_max; },
         "cycle profile slice for tile 0 has size 18446744073709551615, expected 16"},
        {"size checked before the range",
         [](ProfiledRun& r) { r.application.outputs[1].slices[0] = slice(0, u64_max, 4); },
         "cycle profile slice for tile 0 has size 4, expected 16"},
        {"first failing plan wins",
         [](ProfiledRun& r) {
             // The added plan has one step and needs 8 bytes, but the slice has 16. The plan for
             // tile 9 at the end would fail for want of a slice and is never reached.
             r.application.profile_tiles.insert(r.application.profile_tiles.begin(),
                                                {.physical_tile = 0, .steps = {step(0)}});
             r.application.profile_tiles.push_back({.physical_tile = 9, .steps = {}});
         },
         "cycle profile slice for tile 0 has size 16, expected 8"},
        {"start + file_offset overflows",
         [](ProfiledRun& r) { r.application.outputs[1].slices[0].file_offset = u64_max - 11; },
         "profile output range overflow"},
        {"start + expected overflows by one",
         [](ProfiledRun& r) { r.application.outputs[1].slices[0].file_offset = u64_max - 12 - 15; },
         "profile output range overflow"},
        {"block ends at u64 max",
         [](ProfiledRun& r) { r.application.outputs[1].slices[0].file_offset = u64_max - 12 - 16; },
         "profile binding exceeds runtime output"},
        {"block ends one byte past the output", [](ProfiledRun& r) { r.output.pop_back(); },
         "profile binding exceeds runtime output"},
        {"block ends exactly at the output's end", [](ProfiledRun& r) { r.output.resize(28); }, nullptr},
        {"empty output", [](ProfiledRun& r) { r.output.clear(); }, "profile binding exceeds runtime output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh run, so a fault cannot carry over into the next one.
        ProfiledRun run;
        c.change(run);
        if (c.message == nullptr) {
            EXPECT_THAT(run.report(), Succeeds());
        } else {
            EXPECT_THAT(run.report(), FailsWith(c.message));
        }
    }
}
