// ProfiledRun: the report message built from a package view holds the bytes of
// Application::profile_report followed by ProfileReport::write, or fails with the same error,
// whether the view keeps its plans decoded or in the message, over bytes or a mapped file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <qor_package/package_view.hpp>
#include <qor_package/profiled_run.hpp>

#include "support/matchers.hpp"
#include "support/memory_file.hpp"
#include "support/package_fixture.hpp"

using namespace qor_package;
using test::FailsWith;
using test::Succeeds;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t last_tile = std::numeric_limits<std::uint32_t>::max();

// A valid profiled package (the full fixture: tile 0's four steps with metadata and exchange
// activities, then tile 2^32 - 1's empty plan, "profile.cycles" its only output) and a run's
// output with a distinct reading in every word, some of them wrapping.
struct Profiled {
    Application app = test::full_application();
    Bytes output;
    std::uint64_t clock_hz = 1'330'000'000;

    Profiled() {
        for (std::uint32_t i = 0; i < 16; ++i) {
            const std::uint32_t reading = 0xFFFFFF00u + 0x40u * i;
            for (int b = 0; b < 4; ++b) output.push_back(static_cast<std::uint8_t>(reading >> (8 * b)));
        }
    }
};

// The report's bytes the owned way: the first error of profile_report, else of write.
Result<Bytes> owned_report(const Profiled& run) {
    auto report = run.app.profile_report(run.output, run.clock_hz);
    if (!report) return std::unexpected(report.error());
    Bytes bytes;
    if (auto written = report->write(bytes); !written) return std::unexpected(written.error());
    return bytes;
}

// The same through a view: pair, encode, write.
Result<Bytes> viewed_report(const PackageView& package, const Profiled& run) {
    auto paired = ProfiledRun::pair(package, run.output, run.clock_hz);
    if (!paired) return std::unexpected(paired.error());
    auto message = paired->encode();
    if (!message) return std::unexpected(message.error());
    Bytes bytes;
    if (auto written = message->write(bytes); !written) return std::unexpected(written.error());
    EXPECT_EQ(message->size(), bytes.size());
    std::ostringstream stream;
    EXPECT_THAT(message->write(stream), Succeeds());
    EXPECT_EQ(stream.str(), std::string(bytes.begin(), bytes.end()));
    return bytes;
}

void expect_same_report(const Profiled& run, const std::string& what) {
    const Result<Bytes> expected = owned_report(run);
    Bytes package;
    ASSERT_THAT(run.app.write(package), Succeeds()) << what;
    const test::MemoryFile file(package);
    for (const ProfilePlans plans : {ProfilePlans::in_message, ProfilePlans::decoded}) {
        const auto in_memory = PackageView::read(package, plans);
        const auto mapped = PackageView::map_file(file.path(), plans);
        ASSERT_THAT(in_memory, Succeeds()) << what;
        ASSERT_THAT(mapped, Succeeds()) << what;
        const std::string how = plans == ProfilePlans::in_message ? " (plans in message)" : " (plans decoded)";
        EXPECT_EQ(viewed_report(*in_memory, run), expected) << what << how;
        EXPECT_EQ(viewed_report(*mapped, run), expected) << what << how << " (file)";
    }
}

RegionSlice slice(std::uint32_t tile, std::uint64_t file_offset, std::uint64_t size) {
    return {.tile = tile, .tile_address = 0x60000, .file_offset = file_offset, .size = size};
}

}  // namespace

// Each case changes the fixture; the owned outcome is `expected` (nullptr: a report), and the
// view's is the same bytes or the same error.
TEST(ProfiledRun, GivesTheBytesOrTheErrorOfTheOwnedReport) {
    struct Case {
        const char* name;
        std::function<void(Profiled&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"steps with metadata and activities, then an empty plan", [](Profiled&) {}, nullptr},
        {"no plans, no output", [](Profiled& r) {
             r.app.profile_tiles.clear();
             r.output.clear();
         },
         nullptr},
        {"plans in the other order", [](Profiled& r) { std::swap(r.app.profile_tiles[0], r.app.profile_tiles[1]); },
         nullptr},
        {"blocks after an earlier output's extent",
         [](Profiled& r) {
             r.app.outputs.insert(r.app.outputs.begin(), {.name = "prefix", .slices = {slice(0, 4, 8)}});
         },
         nullptr},
        {"a later slice for the same tile wins",
         [](Profiled& r) { r.app.outputs[0].slices.push_back(slice(0, 36, 20)); }, nullptr},
        {"many samples across segments",
         [](Profiled& r) {
             auto& steps = r.app.profile_tiles[0].steps;
             for (std::uint32_t k = static_cast<std::uint32_t>(steps.size()); k < 600; ++k) {
                 ProfileStep step = steps[k % 4];
                 step.local_index = k;
                 steps.push_back(std::move(step));
             }
             r.app.outputs[0].slices = {slice(0, 0, 601 * 4), slice(last_tile, 0, 4)};
             r.output.resize(601 * 4, 0x5A);
         },
         nullptr},
        {"no cycle binding", [](Profiled& r) { r.app.outputs[0].name = "profile.cycles2"; },
         "application has no cycle profile binding"},
        {"extents overflow before the binding",
         [](Profiled& r) {
             r.app.outputs.insert(r.app.outputs.begin(), {{.name = "a", .slices = {slice(0, u64_max, 4)}},
                                                          {.name = "b", .slices = {slice(0, 0, 4)}}});
         },
         "output binding size overflow"},
        {"no slice for the empty plan's tile", [](Profiled& r) { r.app.outputs[0].slices.pop_back(); },
         "cycle profile has no slice for tile 4294967295"},
        {"slice of the wrong size", [](Profiled& r) { r.app.outputs[0].slices[0].size = 16; },
         "cycle profile slice for tile 0 has size 16, expected 20"},
        {"first failing plan wins",
         [](Profiled& r) {
             r.app.outputs[0].slices[0].size = 16;
             r.app.outputs[0].slices.pop_back();
             std::swap(r.app.profile_tiles[0], r.app.profile_tiles[1]);
         },
         "cycle profile has no slice for tile 4294967295"},
        {"offset overflows the range", [](Profiled& r) { r.app.outputs[0].slices[0].file_offset = u64_max - 3; },
         "profile output range overflow"},
        {"block one byte beyond the output", [](Profiled& r) { r.output.resize(23); },
         "profile binding exceeds runtime output"},
        {"block ends at the output's end", [](Profiled& r) { r.output.resize(24); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profiled run;
        c.change(run);
        if (c.expected == nullptr) {
            EXPECT_THAT(owned_report(run), Succeeds());
        } else {
            EXPECT_THAT(owned_report(run), FailsWith(c.expected));
        }
        expect_same_report(run, c.name);
    }
}

// Pairing decodes no plan; encoding builds the message a plan at a time, and a second
// encoding gives the same bytes.
TEST(ProfiledRun, EncodesAgainToTheSameBytes) {
    const Profiled run;
    Bytes package;
    ASSERT_THAT(run.app.write(package), Succeeds());
    const auto view = PackageView::read(package, ProfilePlans::in_message);
    ASSERT_THAT(view, Succeeds());
    const auto paired = ProfiledRun::pair(*view, run.output, run.clock_hz);
    ASSERT_THAT(paired, Succeeds());
    Bytes first;
    Bytes second;
    ASSERT_THAT(paired->encode()->write(first), Succeeds());
    ASSERT_THAT(paired->encode()->write(second), Succeeds());
    EXPECT_EQ(first, second);
    EXPECT_EQ(ProfileReport::read(first), run.app.profile_report(run.output, run.clock_hz));
}
