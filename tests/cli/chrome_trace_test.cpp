// The trace export and the text summary of profile reports, parsed back.
#include "chrome_trace.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "report_summary.hpp"

namespace {

using namespace qor_package;
using namespace qor_package::cli;
using Json = nlohmann::json;

CycleSample sample(std::uint32_t index, ProfileStepKind kind, std::string operation, std::uint32_t start,
                   std::uint32_t end, std::vector<ProfileExchangeActivity> activities = {}) {
    CycleSample s;
    s.step.local_index = index;
    s.step.kind = kind;
    s.step.operation = std::move(operation);
    s.step.kernel = fmt::format("k{}", index);
    s.step.metadata = {{.name = "layer", .value = fmt::format("l{}", index)}};
    s.step.exchange_activities = std::move(activities);
    s.start_cycle = start;
    s.end_cycle = end;
    return s;
}

// Tile 7 (listed first) wraps its counter; tile 2 has an exchange step with activities and
// a zero-length step at the start of a long one. At 1 GHz one cycle is one nanosecond.
ProfileReport report_fixture(std::uint64_t clock_hz) {
    ProfileReport report;
    report.clock_hz = clock_hz;
    report.tiles.push_back({.physical_tile = 7,
                            .samples = {sample(0, ProfileStepKind::Compute, "wrapping", 0xfffffff0u, 0x10),
                                        sample(1, ProfileStepKind::Idle, "after", 0x10, 0x30)}});
    report.tiles.push_back(
        {.physical_tile = 2,
         .samples = {sample(0, ProfileStepKind::Synchronization, "marker", 100, 100),
                     sample(1, ProfileStepKind::Exchange, "halo", 100, 1100,
                            {{.kind = ProfileExchangeActivityKind::Send, .start_cycle = 5, .end_cycle = 15},
                             {.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 0, .end_cycle = 20}}),
                     sample(2, ProfileStepKind::Compute, "", 1100, 3100)}});
    return report;
}

std::string export_trace(const ProfileReport& report) {
    StringSink sink;
    write_chrome_trace(report, sink);
    return sink.text;
}

TEST(ChromeTrace, IsValidJsonWithWhatPerfettoNeeds) {
    const std::string text = export_trace(report_fixture(1'000'000'000));
    const Json trace = Json::parse(text);
    ASSERT_TRUE(trace["traceEvents"].is_array());

    std::vector<std::pair<std::string, std::int64_t>> threads;  // name, sort index
    std::map<std::int64_t, std::string> thread_names;
    std::vector<Json> complete;
    for (const Json& event : trace["traceEvents"]) {
        ASSERT_TRUE(event.contains("ph") && event.contains("pid") && event.contains("tid")) << event;
        if (event["ph"] == "M" && event["name"] == "thread_name") {
            thread_names[event["tid"]] = event["args"]["name"];
        } else if (event["ph"] == "M" && event["name"] == "thread_sort_index") {
            threads.emplace_back(thread_names.at(event["tid"]), event["args"]["sort_index"]);
        } else if (event["ph"] == "X") {
            for (const char* field : {"name", "cat", "ts", "dur", "args"}) ASSERT_TRUE(event.contains(field)) << event;
            EXPECT_TRUE(event["ts"].is_number() && event["dur"].is_number()) << event;
            complete.push_back(event);
        }
    }
    // Threads in tile order, exchange threads only where there are activities, with a second
    // lane for the activity that overlaps another.
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::string> names;
    for (const auto& thread : threads) names.push_back(thread.first);
    EXPECT_EQ(names, (std::vector<std::string>{"tile 2", "tile 2 exchange", "tile 2 exchange 2", "tile 7"}));
    ASSERT_EQ(complete.size(), 7u);
    // Sorted by start, longer first at equal starts.
    for (std::size_t i = 1; i < complete.size(); ++i) {
        const double ts0 = complete[i - 1]["ts"], ts1 = complete[i]["ts"];
        EXPECT_TRUE(ts0 < ts1 || (ts0 == ts1 && complete[i - 1]["dur"] >= complete[i]["dur"])) << i;
    }
    // Times have three decimals (nanoseconds).
    for (const std::string field : {"\"ts\":", "\"dur\":"}) {
        for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
            const std::string value = text.substr(at + field.size(), text.find_first_of(",}", at) - at - field.size());
            EXPECT_THAT(value, testing::MatchesRegex("[0-9]+\\.[0-9][0-9][0-9]")) << field;
        }
    }
}

// On every thread, two slices are either disjoint or one holds the other (what the viewers
// need to draw them as a stack). Times compared in nanoseconds, as written.
void expect_properly_nested(const Json& trace) {
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> by_thread;
    for (const Json& event : trace["traceEvents"]) {
        if (event["ph"] != "X") continue;
        const auto ts = std::llround(event["ts"].get<double>() * 1000);
        by_thread[event["tid"]].emplace_back(ts, ts + std::llround(event["dur"].get<double>() * 1000));
    }
    for (const auto& [tid, slices] : by_thread) {
        std::vector<std::int64_t> open_ends;  // ends of the slices that hold the current one
        for (const auto& [start, end] : slices) {
            while (!open_ends.empty() && open_ends.back() <= start) open_ends.pop_back();
            EXPECT_TRUE(open_ends.empty() || end <= open_ends.back())
                << "thread " << tid << ": slice " << start << ".." << end << " overlaps one ending at " << open_ends.back();
            open_ends.push_back(end);
        }
    }
}

TEST(ChromeTrace, NoSliceOverlapsAnotherWithoutNesting) {
    ProfileReport report = report_fixture(1'000'000'000);
    // Three activities that overlap pairwise without nesting.
    report.tiles[1].samples[1].step.exchange_activities = {
        {.kind = ProfileExchangeActivityKind::Send, .start_cycle = 10, .end_cycle = 300},
        {.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 40, .end_cycle = 420},
        {.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 320, .end_cycle = 380}};
    expect_properly_nested(Json::parse(export_trace(report)));
}

TEST(ChromeTrace, PlacesStepsAndActivitiesOnTheUnwrappedTimeline) {
    const Json trace = Json::parse(export_trace(report_fixture(1'000'000'000)));
    std::map<std::string, Json> by_name;
    for (const Json& event : trace["traceEvents"]) {
        if (event["ph"] == "X") by_name[event["name"].get<std::string>()] = event;
    }
    // Relative to the earliest reading (cycle 100 on tile 2).
    EXPECT_EQ(by_name["halo"]["ts"], 0.0);
    EXPECT_EQ(by_name["halo"]["dur"], 1.0);
    EXPECT_EQ(by_name["halo"]["cat"], "Exchange");
    EXPECT_EQ(by_name["halo"]["args"]["kernel"], "k1");
    EXPECT_EQ(by_name["halo"]["args"]["metadata"]["layer"], "l1");
    EXPECT_EQ(by_name["halo"]["args"]["start_cycle"], 100);
    EXPECT_EQ(by_name["halo"]["args"]["end_cycle"], 1100);
    EXPECT_EQ(by_name["marker"]["dur"], 0.0);
    // A step without an operation is named by its kind.
    EXPECT_EQ(by_name["Compute"]["ts"], 1.0);
    // Activities: cycles relative to their step's start, on the tile's exchange thread.
    EXPECT_EQ(by_name["Send"]["ts"], 0.005);
    EXPECT_EQ(by_name["Send"]["dur"], 0.01);
    EXPECT_EQ(by_name["Send"]["cat"], "ExchangeActivity");
    EXPECT_EQ(by_name["Receive"]["dur"], 0.02);
    EXPECT_NE(by_name["Send"]["tid"], by_name["halo"]["tid"]);
    // The wrapped counter: 0xfffffff0 to 0x10 is 32 cycles, and the next step follows it.
    EXPECT_EQ(by_name["wrapping"]["args"]["cycles"], 32);
    EXPECT_EQ(by_name["wrapping"]["args"]["start_cycle"], 0xfffffff0u);
    EXPECT_EQ(by_name["wrapping"]["dur"], 0.032);
    const double wrapping_ts = by_name["wrapping"]["ts"];
    EXPECT_DOUBLE_EQ(by_name["after"]["ts"].get<double>(), wrapping_ts + 0.032);
}

TEST(ChromeTrace, WithoutAClockRateShowsCyclesAsMicroseconds) {
    const Json trace = Json::parse(export_trace(report_fixture(0)));
    for (const Json& event : trace["traceEvents"]) {
        if (event["ph"] == "X" && event["name"] == "halo") {
            EXPECT_EQ(event["dur"], 1000.0);
        }
    }
}

TEST(ChromeTrace, EmptyReportIsAValidTrace) {
    const Json trace = Json::parse(export_trace(ProfileReport{}));
    EXPECT_EQ(trace["traceEvents"].size(), 2u);  // the process name and sort index
}

TEST(ReportSummary, DurationsWrapModulo32BitsAndSharesAddUp) {
    StringSink sink;
    write_report_summary(report_fixture(1'000'000'000), sink);
    const std::string& text = sink.text;
    EXPECT_NE(text.find("profile report: 2 tiles, 5 steps, clock 1 GHz"), std::string::npos) << text;
    EXPECT_NE(text.find("tile 7: 2 steps, 64 cycles (0.064 us)"), std::string::npos) << text;
    EXPECT_THAT(text, testing::ContainsRegex("Compute +wrapping +k0 +4294967280 +16 +32 +0\\.032  \\(counter wrapped\\)"));
    EXPECT_NE(text.find("by kind: exchange 0 (0.0%), compute 32 (50.0%), synchronization 0 (0.0%), idle 32 (50.0%)"),
              std::string::npos)
        << text;
    EXPECT_THAT(text, testing::ContainsRegex("compute +2032 +2\\.032 +66\\.3%"));
}

}  // namespace
