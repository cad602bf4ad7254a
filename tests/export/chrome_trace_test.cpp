// The trace export and the text summary of profile reports, parsed back; the trace and the
// page of a report read in place against those of the owned report; the summary and the JSON
// of a report made on several threads against those of one.
#include <qor_package/export/chrome_trace.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include <qor_package/export/gzip_sink.hpp>
#include <qor_package/export/html_report.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/report_summary.hpp>
#include <qor_package/export/time_format.hpp>
#include <qor_package/text.hpp>

#include "export_text.hpp"
#include "support/memory_file.hpp"

namespace {

using namespace qor_package;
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
    // Times are whole multiples of the grid step, 2^-10 us, written exactly in decimal.
    EXPECT_EQ(trace["otherData"]["time_step"], "0.0009765625");
    for (const std::string field : {"\"ts\":", "\"dur\":"}) {
        for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
            const std::string value = text.substr(at + field.size(), text.find_first_of(",}", at) - at - field.size());
            EXPECT_THAT(value, testing::MatchesRegex("[0-9]+(\\.[0-9]*[1-9])?")) << field;
            const double steps = std::stod(value) * 1024;
            EXPECT_EQ(steps, std::floor(steps)) << value;
        }
    }
}

// On every thread, two slices are either disjoint or one holds the other (what the viewers
// need to draw them as a stack), with times added as viewers add them, in float64.
void expect_properly_nested(const Json& trace) {
    std::map<std::int64_t, std::vector<std::pair<double, double>>> by_thread;
    for (const Json& event : trace["traceEvents"]) {
        if (event["ph"] != "X") continue;
        const double ts = event["ts"];
        by_thread[event["tid"]].emplace_back(ts, ts + event["dur"].get<double>());
    }
    for (const auto& [tid, slices] : by_thread) {
        std::vector<double> open_ends;  // ends of the slices that hold the current one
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

// Microseconds on the trace's grid for `cycles` at 1 GHz: nanoseconds rounded to 1/1024 us.
double at_1ghz(std::uint64_t cycles) { return static_cast<double>((cycles * 1024 + 500) / 1000) / 1024; }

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
    EXPECT_EQ(by_name["marker"]["dur"], 0.0);
    // A step without an operation is named by its kind.
    EXPECT_EQ(by_name["Compute"]["ts"], 1.0);
    // Activities: cycles relative to their step's start, on the tile's exchange thread.
    EXPECT_EQ(by_name["Send"]["ts"], at_1ghz(5));
    EXPECT_EQ(by_name["Send"]["dur"], at_1ghz(15) - at_1ghz(5));
    EXPECT_EQ(by_name["Send"]["cat"], "ExchangeActivity");
    EXPECT_EQ(by_name["Receive"]["dur"], at_1ghz(20));
    EXPECT_NE(by_name["Send"]["tid"], by_name["halo"]["tid"]);
    // The wrapped counter: 0xfffffff0 to 0x10 is 32 cycles, and the next step follows it.
    EXPECT_EQ(by_name["wrapping"]["args"]["cycles"], 32);
    EXPECT_EQ(by_name["wrapping"]["args"]["start_cycle"], 0xfffffff0u);
    const double wrapping_ts = by_name["wrapping"]["ts"];
    EXPECT_EQ(wrapping_ts + by_name["wrapping"]["dur"].get<double>(), by_name["after"]["ts"].get<double>());
}

TEST(ChromeTrace, ArgsHoldEveryFieldNotShownElsewhereAndTheExactCycles) {
    const Json trace = Json::parse(export_trace(report_fixture(1'000'000'000)));
    std::map<std::string, Json> args;
    for (const Json& event : trace["traceEvents"]) {
        if (event["ph"] == "X") args[event["name"].get<std::string>()] = event["args"];
    }
    // A step: every field of its declaration but its name (operation), category (kind) and
    // activities (slices of their own), then the sample's readings and their difference.
    std::vector<std::string> expected{"tile"};
    for (const std::string_view field : field_names<ProfileStep>()) {
        if (field != "operation" && field != "kind" && field != "exchange_activities") expected.emplace_back(field);
    }
    expected.insert(expected.end(), {"start_cycle", "end_cycle", "cycles"});
    std::vector<std::string> keys;
    for (const auto& [key, value] : args["halo"].items()) keys.push_back(key);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);  // (nlohmann's object keeps keys sorted)
    EXPECT_EQ(args["halo"]["kernel"], "k1");
    EXPECT_EQ(args["halo"]["metadata"], Json::parse(R"({"layer":"l1"})"));
    EXPECT_EQ(args["halo"]["start_cycle"], 100);
    EXPECT_EQ(args["halo"]["end_cycle"], 1100);
    EXPECT_EQ(args["halo"]["cycles"], 1000);
    // An activity: its step's operation and index, its own readings and their difference.
    EXPECT_EQ(args["Send"], Json::parse(R"({"tile":2,"operation":"halo","local_index":1,"start_cycle":5,"end_cycle":15,
                                            "cycles":10})"));
}

TEST(ChromeTrace, WithoutAClockRateShowsCyclesAsMicroseconds) {
    const Json trace = Json::parse(export_trace(report_fixture(0)));
    for (const Json& event : trace["traceEvents"]) {
        if (event["ph"] == "X" && event["name"] == "halo") {
            EXPECT_EQ(event["dur"], 1000.0);
        }
    }
}

TEST(ChromeTrace, AWindowOfEpochsKeepsTheTimesOfTheWholeTrace) {
    // Epoch 1: tile 7's second step, tile 2's exchange step with its two activities.
    ProfileReport report = report_fixture(1'000'000'000);
    report.tiles[0].samples[1].step.epoch = 1;
    report.tiles[1].samples[1].step.epoch = 1;
    report.tiles[1].samples[2].step.epoch = 2;
    const auto complete_events = [](const Json& trace) {
        std::set<std::string> events;
        for (const Json& event : trace["traceEvents"]) {
            if (event["ph"] == "X") events.insert(event.dump());
        }
        return events;
    };
    const Json whole = Json::parse(export_trace(report));
    const auto epochs = TileSelection::parse("1").value();
    StringSink sink;
    const ChromeTraceStats stats = write_chrome_trace(report, sink, &epochs);
    const Json window = Json::parse(sink.text);
    EXPECT_EQ(stats.events, 4u);
    EXPECT_EQ(stats.bytes, sink.text.size());

    // The window's events are those of the whole trace, unchanged, times included.
    std::set<std::string> expected;
    for (const std::string& event : complete_events(whole)) {
        const Json parsed = Json::parse(event);
        const std::string name = parsed["name"];
        if (name == "after" || name == "halo" || name == "Send" || name == "Receive") expected.insert(event);
    }
    EXPECT_EQ(complete_events(window), expected);
    EXPECT_EQ(window["traceEvents"][0]["args"]["name"], "qor-package profile (2 tiles, 1 GHz, epochs 1)");
    expect_properly_nested(window);
}

TEST(ChromeTrace, EmptyReportIsAValidTrace) {
    const Json trace = Json::parse(export_trace(ProfileReport{}));
    EXPECT_EQ(trace["traceEvents"].size(), 2u);  // the process name and sort index
}

// Steps enough for a view's cursor to go through several batches of copies, exchange
// activities that outlast the next dozens of steps (so events wait while later steps are
// read), tiles listed out of order, a counter that wraps, epochs of ten steps.
ProfileReport long_run_fixture(const std::vector<std::uint32_t>& tiles = {5, 1, 9, 3}, std::uint32_t steps = 150) {
    std::mt19937 random(11);
    ProfileReport report{.clock_hz = 1'330'000'000, .tiles = {}};
    for (const std::uint32_t tile : tiles) {
        TileProfile& profile = report.tiles.emplace_back(TileProfile{.physical_tile = tile, .samples = {}});
        std::uint32_t cycle = tile == 9 ? 0xffff0000u : 1000 * tile;
        for (std::uint32_t index = 0; index < steps; ++index) {
            const std::uint32_t length = random() % 400;
            std::vector<ProfileExchangeActivity> activities;
            if (index % 7 == 3) {
                activities.push_back({.kind = ProfileExchangeActivityKind::Send, .start_cycle = 10, .end_cycle = 6000});
            }
            const auto kind = index % 3 == 0 ? ProfileStepKind::Exchange : ProfileStepKind::Compute;
            CycleSample step = sample(index, kind, fmt::format("op{}", index % 5), cycle, cycle + length, activities);
            step.step.epoch = index / 10;
            profile.samples.push_back(std::move(step));
            cycle += length;
        }
    }
    return report;
}

// The trace and the page of a mapped view, of every tile or of those --tiles chooses (and
// the trace of a window of epochs), are those of the owned report cut to the same tiles.
TEST(ChromeTrace, AMappedViewGivesTheTraceAndThePageOfTheOwnedReport) {
    const ProfileReport report = long_run_fixture();
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(report.write(bytes));
    const test::MemoryFile file(bytes);
    const auto view = ProfileReportView::map_file(file.path());
    ASSERT_TRUE(view);
    const auto epochs = TileSelection::parse("2-4,11").value();
    for (const std::string_view list : {"", "1,9", "3"}) {
        SCOPED_TRACE(list);
        const std::optional<TileSelection> tiles =
            list.empty() ? std::nullopt : std::optional<TileSelection>(TileSelection::parse(list).value());
        const TileSelection* chosen = tiles ? &*tiles : nullptr;
        const auto positions = analysed_tiles(*view, chosen);
        ASSERT_TRUE(positions);
        ProfileReport part = report;
        if (tiles) tiles->keep_in(part.tiles);
        for (const TileSelection* window : {static_cast<const TileSelection*>(nullptr), &epochs}) {
            StringSink owned;
            StringSink viewed;
            write_chrome_trace(part, owned, window);
            write_chrome_trace(*view, *positions, viewed, window);
            EXPECT_EQ(viewed.text, owned.text);
        }
        StringSink owned;
        StringSink viewed;
        ASSERT_TRUE(write_html_report(part, "run.qprof", owned));
        ASSERT_TRUE(write_html_report(*view, chosen, "run.qprof", viewed));
        EXPECT_EQ(viewed.text, owned.text);
    }
}

// Batches formatted (and deflated) on several threads: the JSON of one thread, byte for byte,
// and one gzip stream of it, for an owned report and a view, whole or a window of epochs.
TEST(ChromeTrace, EveryNumberOfThreadsWritesTheSameTrace) {
    std::vector<std::uint32_t> tiles(24);
    std::iota(tiles.rbegin(), tiles.rend(), 100u);
    const ProfileReport report = long_run_fixture(tiles, 400);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(report.write(bytes));
    const test::MemoryFile file(bytes);
    const auto view = ProfileReportView::map_file(file.path());
    ASSERT_TRUE(view);
    const auto epochs = TileSelection::parse("3-20").value();
    // The survey of every tile of a report, owned or viewed.
    const auto survey_of = [](const auto& form, const TileSelection* window) {
        TraceSurvey survey(window);
        const std::vector<std::uint32_t> positions = analysed_tiles(form, nullptr).value();
        std::size_t visited = 0;
        for_each_tile(form, positions, [&](const auto& tile) { survey.add(positions[visited++], tile); });
        return survey;
    };
    for (const TileSelection* window : {static_cast<const TileSelection*>(nullptr), &epochs}) {
        StringSink single;
        const ChromeTraceStats expected = write_chrome_trace(report, single, window);
        ASSERT_GT(expected.events, 4096u);  // several batches
        EXPECT_EQ(expected.bytes, single.text.size());
        const TraceSurvey owned = survey_of(report, window);
        const TraceSurvey viewed = survey_of(*view, window);
        for (const unsigned jobs : {1u, 2u, 7u, 16u}) {
            for (const bool gzip : {false, true}) {
                SCOPED_TRACE(fmt::format("{} threads, gzip {}, window {}", jobs, gzip, window != nullptr));
                StringSink out;
                ChromeTraceStats stats = write_chrome_trace(*view, viewed, out, {}, {.gzip = gzip, .jobs = jobs});
                EXPECT_EQ(gzip ? export_test::gunzip(out.text) : out.text, single.text);
                EXPECT_EQ(stats.events, expected.events);
                EXPECT_EQ(stats.bytes, expected.bytes);
                if (jobs != 7) continue;
                StringSink of_owned;
                stats = write_chrome_trace(report, owned, of_owned, {}, {.gzip = gzip, .jobs = jobs});
                EXPECT_EQ(gzip ? export_test::gunzip(of_owned.text) : of_owned.text, single.text);
            }
        }
    }
    // An empty trace, and empty parts between others: still one stream of the same bytes.
    const ProfileReport none{.clock_hz = 0, .tiles = {}};
    StringSink empty;
    write_chrome_trace(none, empty);
    StringSink threaded;
    write_chrome_trace(none, TraceSurvey(nullptr), threaded, {}, {.gzip = true, .jobs = 4});
    EXPECT_EQ(export_test::gunzip(threaded.text), empty.text);
    std::string long_text;
    for (int i = 0; i < 20000; ++i) long_text += fmt::format("{{\"n\":{}}},", i * 7919 % 1000);
    StringSink joined;
    GzipParts parts(joined);
    GzipPart part;
    for (const std::string_view text : {std::string_view(), std::string_view("abc"), std::string_view(),
                                        std::string_view(long_text)}) {
        deflate_part(text, part);
        parts.append(part);
    }
    parts.finish();
    EXPECT_EQ(export_test::gunzip(joined.text), "abc" + long_text);
}

// ---------------------------------------------------------------------------------------
// Times as viewers read them: float64 parsed from the JSON, ts + dur added in float64.

// Where a slice lies exactly: cycles on its tile's unwrapped timeline.
struct ExactSpan {
    std::uint64_t start;
    std::uint64_t end;
};

// A random report, and the exact span of every slice its trace will hold, by
// (tile, local_index, activity start, activity end) with activity -1 -1 for the step.
struct RandomReport {
    ProfileReport report;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::int64_t, std::int64_t>, ExactSpan> spans;
    std::map<std::pair<std::uint32_t, std::uint32_t>, ExactSpan> steps;  // (tile, local_index)
};

RandomReport random_report(std::mt19937_64& random, std::uint64_t clock_hz) {
    const auto below = [&](std::uint64_t n) { return random() % n; };
    RandomReport out;
    out.report.clock_hz = clock_hz;
    std::set<std::uint32_t> used;
    const std::uint64_t tiles = 1 + below(6);
    for (std::uint64_t t = 0; t < tiles; ++t) {
        std::uint32_t physical = static_cast<std::uint32_t>(below(2) == 0 ? below(16) : random());
        while (!used.insert(physical).second) ++physical;
        TileProfile tile{.physical_tile = physical, .samples = {}};
        // Readings start anywhere, often just below 2^32 so that the counter wraps.
        std::uint32_t reading = static_cast<std::uint32_t>(below(2) == 0 ? random() : 0xffffffffu - below(5000));
        std::uint64_t start = reading;
        const std::uint64_t steps = below(30);
        for (std::uint32_t k = 0; k < steps; ++k) {
            // Zero-length steps, short ones, and now and then one of up to 2^32 - 1 cycles.
            const std::uint64_t kind = below(8);
            const auto cycles = static_cast<std::uint32_t>(kind == 0 ? 0 : kind == 1 ? random() : 1 + below(3000));
            CycleSample sample;
            sample.step.local_index = k;
            sample.step.kind = static_cast<ProfileStepKind>(below(4));
            sample.step.operation = fmt::format("op{}", k);
            sample.start_cycle = reading;
            sample.end_cycle = reading + cycles;
            // Activities inside the step that overlap each other, and now and then one that
            // runs past the step's end.
            const std::uint64_t activities = below(3) == 0 ? below(5) : 0;
            for (std::uint64_t a = 0; a < activities; ++a) {
                const std::uint64_t span = below(6) == 0 ? std::uint64_t{cycles} + 1 + below(100) : cycles;
                const auto first = static_cast<std::uint32_t>(below(span + 1));
                const auto last = static_cast<std::uint32_t>(first + below(span - first + 1));
                sample.step.exchange_activities.push_back(
                    {.kind = static_cast<ProfileExchangeActivityKind>(below(3)), .start_cycle = first, .end_cycle = last});
                out.spans[{physical, k, first, last}] = {start + first, start + last};
            }
            out.spans[{physical, k, -1, -1}] = {start, start + cycles};
            out.steps[{physical, k}] = {start, start + cycles};
            tile.samples.push_back(std::move(sample));
            reading += cycles;
            start += cycles;
        }
        out.report.tiles.push_back(std::move(tile));
    }
    return out;
}

struct Slice {
    double ts;
    double dur;
    ExactSpan exact;
    std::uint32_t tile;
    std::uint32_t step;
    bool is_step;
};

void expect_exact_in_float64(const RandomReport& generated, const Json& trace, const std::string& label) {
    std::map<std::int64_t, std::vector<Slice>> tracks;
    double first_ts = INFINITY;
    for (const Json& event : trace["traceEvents"]) {
        if (event["ph"] != "X") continue;
        const Json& args = event["args"];
        const bool is_step = event["cat"] != "ExchangeActivity";
        const std::uint32_t tile = args["tile"];
        const std::uint32_t step = args["local_index"];
        const std::int64_t first = is_step ? -1 : args["start_cycle"].get<std::int64_t>();
        const std::int64_t last = is_step ? -1 : args["end_cycle"].get<std::int64_t>();
        const ExactSpan exact = generated.spans.at({tile, step, first, last});
        ASSERT_EQ(args["cycles"].get<std::uint64_t>(), exact.end - exact.start) << label;
        const Slice slice{event["ts"].get<double>(), event["dur"].get<double>(), exact, tile, step, is_step};
        first_ts = std::min(first_ts, slice.ts);
        tracks[event["tid"]].push_back(slice);
    }
    for (auto& [tid, slices] : tracks) {
        std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) { return a.exact.start < b.exact.start; });
        const double track_first = slices.front().ts;
        for (std::size_t i = 0; i < slices.size(); ++i) {
            const Slice& a = slices[i];
            // Starts keep the order of the cycles.
            if (i > 0) {
                ASSERT_LE(slices[i - 1].ts, a.ts) << label << " tid " << tid;
            }
            // The first slice that starts at or after a's exact end starts at or after a's end
            // in float64, also after subtracting the first timestamp (of the trace, of the track).
            const auto next = std::partition_point(slices.begin(), slices.end(),
                                                   [&](const Slice& b) { return b.exact.start < a.exact.end; });
            if (next == slices.end()) continue;
            ASSERT_LE(a.ts + a.dur, next->ts) << label << " tid " << tid << " tile " << a.tile << " step " << a.step;
            ASSERT_LE((a.ts - first_ts) + a.dur, next->ts - first_ts) << label << " tid " << tid;
            ASSERT_LE((a.ts - track_first) + a.dur, next->ts - track_first) << label << " tid " << tid;
        }
    }
    // Activities that lie inside their step in cycles lie inside it in float64.
    std::map<std::pair<std::uint32_t, std::uint32_t>, Slice> steps;
    for (const auto& [tid, slices] : tracks) {
        for (const Slice& slice : slices) {
            if (slice.is_step) steps.emplace(std::pair{slice.tile, slice.step}, slice);
        }
    }
    for (const auto& [tid, slices] : tracks) {
        for (const Slice& activity : slices) {
            if (activity.is_step) continue;
            const Slice& step = steps.at({activity.tile, activity.step});
            if (activity.exact.end > step.exact.end) continue;
            for (const double origin : {0.0, first_ts, step.ts}) {
                ASSERT_LE(step.ts - origin, activity.ts - origin) << label;
                ASSERT_LE((activity.ts - origin) + activity.dur, (step.ts - origin) + step.dur) << label;
            }
        }
    }
}

TEST(ChromeTrace, TimesAddUpExactlyInFloat64AsViewersReadThem) {
    std::mt19937_64 random(2024);
    for (const std::uint64_t clock_hz : {1'330'000'000ull, 1'000'000'000ull, 999'999'937ull, 1ull, 0ull, 3'000'000'017ull}) {
        for (int round = 0; round < 60; ++round) {
            const RandomReport generated = random_report(random, clock_hz);
            const std::string label = fmt::format("clock {} Hz, report {}", clock_hz, round);
            const Json trace = Json::parse(export_trace(generated.report));
            expect_exact_in_float64(generated, trace, label);
            expect_properly_nested(trace);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(ReportSummary, DurationsWrapModulo32BitsAndSharesAddUp) {
    StringSink sink;
    const ProfileReport report = report_fixture(1'000'000'000);
    write_report_summary(report, analysed_tiles(report).value(), sink);
    const std::string& text = sink.text;
    EXPECT_NE(text.find("profile report: 2 tiles, 5 steps, clock 1 GHz"), std::string::npos) << text;
    EXPECT_NE(text.find("tile 7: 2 steps, 64 cycles (0.064 us)"), std::string::npos) << text;
    EXPECT_THAT(text, testing::ContainsRegex("Compute +wrapping +k0 +4294967280 +16 +32 +0\\.032  \\(counter wrapped\\)"));
    EXPECT_NE(text.find("by kind: exchange 0 (0.0%), compute 32 (50.0%), synchronization 0 (0.0%), idle 32 (50.0%)"),
              std::string::npos)
        << text;
    EXPECT_THAT(text, testing::ContainsRegex("compute +2032 +2\\.032 +66\\.3%"));
}

// Parts of a tile at a time on several threads (a tile of 2500 steps spans several parts, an
// empty tile has one): the bytes of one thread, for an owned report and a view, of every tile
// or some. A step line pads as fmt pads, by columns: names beyond ASCII, escaped, empty, long.
TEST(ReportSummary, EveryNumberOfThreadsWritesTheSameSummaryAndJson) {
    ProfileReport report = long_run_fixture({5, 1, 9, 3}, 2500);
    report.tiles.insert(report.tiles.begin() + 1, TileProfile{.physical_tile = 12, .samples = {}});
    const std::vector<std::string> names{"漢字の演算", "tab\there", "", std::string(50, 'x'), "é", "plain"};
    TileProfile& named = report.tiles.emplace_back(TileProfile{.physical_tile = 20, .samples = {}});
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        named.samples.push_back(sample(i, ProfileStepKind::Compute, names[i], 10 * i, i == 2 ? 5 : 10 * i + 7));
        named.samples.back().step.kernel = names[(i + 2) % names.size()];
    }
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(report.write(bytes));
    const test::MemoryFile file(bytes);
    const auto view = ProfileReportView::map_file(file.path());
    ASSERT_TRUE(view);
    const auto summary = [](const auto& form, std::span<const std::uint32_t> positions, unsigned jobs) {
        StringSink sink;
        write_report_summary(form, positions, sink, jobs);
        return sink.text;
    };
    const auto json = [](const auto& form, std::span<const std::uint32_t> positions, unsigned jobs) {
        StringSink sink;
        JsonWriter writer(sink, JsonWriter::Style::pretty);
        write_json(writer, form, positions, jobs);
        writer.finish();
        return sink.text;
    };
    const std::vector<std::uint32_t> every = analysed_tiles(report).value();
    const std::vector<std::uint32_t> some{0, 2, 5};
    for (const auto& positions : {every, some}) {
        const std::string text = summary(report, positions, 1);
        const std::string document = json(report, positions, 1);
        if (positions.size() == every.size()) {
            EXPECT_EQ(document, export_test::to_json_text(report, JsonWriter::Style::pretty));
        }
        for (const unsigned jobs : {1u, 2u, 7u}) {
            SCOPED_TRACE(fmt::format("{} threads, {} tiles", jobs, positions.size()));
            EXPECT_EQ(summary(report, positions, jobs), text);
            EXPECT_EQ(summary(*view, positions, jobs), text);
            EXPECT_EQ(json(report, positions, jobs), document);
            EXPECT_EQ(json(*view, positions, jobs), document);
        }
    }
    // The named tile's step lines, against fmt's rendering of each field.
    const std::string text = summary(report, every, 3);
    const auto shown = [](const std::string& name) { return name.empty() ? std::string("-") : escape_text(name, TextEscape::terminal); };
    std::size_t operation_width = 9;
    std::size_t kernel_width = 6;
    for (const CycleSample& step : named.samples) {
        operation_width = std::max(operation_width, shown(step.step.operation).size());
        kernel_width = std::max(kernel_width, shown(step.step.kernel).size());
    }
    operation_width = std::min<std::size_t>(operation_width, 40);
    kernel_width = std::min<std::size_t>(kernel_width, 40);
    std::size_t at = text.find("\ntile 20:");
    ASSERT_NE(at, std::string::npos);
    at = text.find('\n', text.find('\n', at + 1) + 1) + 1;  // after the tile's line and the column heads
    for (const CycleSample& step : named.samples) {
        const std::uint32_t cycles = sample_cycles(step);
        const std::string expected = fmt::format(
            "  {:>5}  {:<15}  {:<{}}  {:<{}}  {:>10}  {:>10}  {:>10}  {:>12}{}\n", step.step.local_index,
            enumerant_name(step.step.kind), shown(step.step.operation), operation_width, shown(step.step.kernel),
            kernel_width, step.start_cycle, step.end_cycle, cycles, format_us(*cycles_to_ns(cycles, report.clock_hz)),
            step.end_cycle < step.start_cycle ? "  (counter wrapped)" : "");
        EXPECT_EQ(text.substr(at, expected.size()), expected);
        at += expected.size();
    }
}

}  // namespace
