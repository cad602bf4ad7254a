// qor-package stats, compare, balance, report --html and report --sqlite through the binary:
// the JSON documents read back into the library's records, the page's data against them, the database queried back with the sqlite3 shell, and
// failures that leave no file behind.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include <qor_package/qor_package.hpp>

#include "demo.hpp"
#include "process.hpp"
#include "support/package_fixture.hpp"

namespace {

using namespace qor_package;
using namespace cli_test;
using qor_package::test::full_report;
using Json = nlohmann::ordered_json;

// A run is fixed by its seed, so two calls with the same seed give equal reports and a test can
// build the report again instead of keeping a copy. Later expectations rest on the demo's shape:
// 16 tiles of 12 steps each, 192 steps in all.
ProfileReport demo_report(std::uint64_t seed = cli::demo_seed) {
    const Application app = cli::demo_application();
    auto report = app.profile_report(simulate_run(app, {.seed = seed}).value(), cli::demo_clock_hz);
    EXPECT_TRUE(report) << report.error();
    return std::move(*report);
}

// The report in its file form, as a string that write_file can store. The tool then reads the same
// bytes that the library wrote, so a difference in a test comes from the tool's path and not from
// the input.
std::string encoded(const ProfileReport& report) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(report.write(bytes));
    return text_of(bytes);
}

// A JSON document of the tool back into the record it shows, key order and all.
template <class T>
void decode(const Json& json, T& out) {
    // The branch is chosen at compile time by the type of the target, and records and lists
    // recurse into their members. The function returns nothing and fills a reference because
    // ASSERT macros need a void function. A failed ASSERT leaves only the current level: the
    // caller goes on with the next member, and the test is still marked as failed.
    if constexpr (Record<T>) {
        ASSERT_TRUE(json.is_object()) << json;
        std::vector<std::string> keys;
        for (const auto& [key, value] : json.items()) keys.push_back(key);
        const auto names = field_names<T>();
        // Json here is the ordered variant, which keeps keys as they came in the text. Comparing
        // the two lists whole therefore catches a missing field, an extra one and a changed order
        // alike, so a field added to a record must show up in the tool's document too.
        ASSERT_EQ(keys, std::vector<std::string>(names.begin(), names.end())) << json;
        for_each_field(out, [&](std::string_view name, auto& member) { decode(json.at(std::string(name)), member); });
    } else if constexpr (std::is_same_v<T, GroupKey>) {
        // The JSON type picks the alternative the key holds, and that matters for equality: a tile
        // printed as "5" would decode to a string key and differ from the library's number 5.
        if (json.is_string()) {
            out = json.get<std::string>();
        } else {
            out = json.get<std::uint32_t>();
        }
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        // null stands for an absent value and is kept apart from 0, so a ratio or a time that
        // could not be computed does not compare equal to one that came out as zero.
        out = json.is_null() ? std::nullopt : std::optional<double>(json.get<double>());
    } else if constexpr (Enumeration<T>) {
        out = enumerant_from_name<T>(json.get<std::string>()).value();
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Has to come before the list branch: std::string also has push_back and front, so it
        // would otherwise be taken for a list and fail the is_array check.
        out = json.get<std::string>();
    } else if constexpr (requires { out.push_back(out.front()); }) {
        // Lists are recognized by what they can do, not by name, so a vector of any record or
        // number lands here. The target is sized first and its elements are then filled in place,
        // which needs element types that can be default constructed.
        ASSERT_TRUE(json.is_array()) << json;
        out.resize(json.size());
        for (std::size_t i = 0; i < out.size(); ++i) decode(json[i], out[i]);
    } else {
        out = json.get<T>();
    }
}

// The columns of a table line.
std::vector<std::string> words(const std::string& line) {
    // Splits at runs of blanks, so column widths and padding do not matter. A cell that held a
    // blank itself would count as two columns; the callers check the number of columns before they
    // index, which would show it.
    std::vector<std::string> found;
    std::istringstream in(line);
    for (std::string word; in >> word;) found.push_back(word);
    return found;
}

// Wraps decode for use inside an expectation, where a value is needed and not a reference to fill.
// Text that is no JSON makes Json::parse throw, which the test framework reports as a failure of
// the running test.
template <class T>
T decoded(const std::string& text) {
    T value;
    decode(Json::parse(text), value);
    return value;
}

// compare --json: the files compared, each side's as named, lead; then the comparison's fields.
ProfileComparison compared(const std::string& text, const std::vector<std::string>& base,
                           const std::vector<std::string>& changed) {
    // The two file lists are checked and then erased, since decode accepts a record only with
    // exactly its own keys. What is left must be the library's ProfileComparison, field for field.
    Json document = Json::parse(text);
    EXPECT_EQ(document.begin().key(), "base_files");
    EXPECT_EQ(document["base_files"], Json(base));
    EXPECT_EQ(document["new_files"], Json(changed));
    document.erase("base_files");
    document.erase("new_files");
    ProfileComparison value;
    decode(document, value);
    return value;
}

// Shared base of the tests below. The framework builds a new object for each test, so each has its
// own scratch directory, and the tests that compare entries() with a full list rely on finding
// nothing in it but what they wrote themselves.
class Analysis : public testing::Test {
protected:
    // Returns the full path because the tool's messages and JSON documents quote the file as it
    // was named on the command line. Storing under a name already in use replaces the earlier
    // file, which the loops over several reports depend on.
    std::string stored(const ProfileReport& report, const std::string& name) {
        const std::string path = dir.path(name);
        write_file(path, encoded(report));
        return path;
    }

    // The rows of a query, as JSON objects (the shell prints nothing for no rows).
    Json query(const std::string& database, const std::string& sql) {
        // Runs the sqlite3 shell as a separate process, so the database is read back from disk by
        // a reader that shares nothing with the exporter. The status is only EXPECTed because a
        // function that returns a value cannot use ASSERT; with -bail the shell stops at the first
        // error.
        const Outcome outcome = run_program(QOR_PACKAGE_SQLITE3_TOOL, {"-json", "-bail", database, sql});
        EXPECT_EQ(outcome.status, 0) << sql << "\n" << outcome.err;
        return outcome.out.empty() ? Json::array() : Json::parse(outcome.out);
    }

    // Everything in the scratch directory, so that leftovers show.
    std::vector<std::string> entries() const {
        // Only the file names are kept, and they are sorted because a directory iterator promises
        // no order. Tests can then compare the result with a literal list.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
            names.push_back(entry.path().filename().string());
        }
        std::ranges::sort(names);
        return names;
    }

    ScratchDirectory dir;
};

TEST_F(Analysis, StatsJsonIsTheLibrarysStatistics) {
    const ProfileReport demo = demo_report();
    ProfileReport no_clock = full_report();  // texts that need escaping, extreme readings
    // A rate of 0 leaves nothing to turn cycles into time with, so this report takes the tool and
    // decode through the fields that have no value, while the demo report covers those that do.
    no_clock.clock_hz = 0;
    for (const ProfileReport& report : {demo, no_clock}) {
        const std::string file = stored(report, "report.qprof");
        // Walks the enumeration's own names, so a grouping added to GroupBy is tested without a
        // change here. The same name goes to the tool as an option and to the library as a value.
        for (const std::string_view by : Enumerants<GroupBy>::names) {
            SCOPED_TRACE(by);
            const ProfileStatistics expected = summarize(report, *enumerant_from_name<GroupBy>(by)).value();
            const Outcome json = run_tool({"stats", "--json", "--by", std::string(by), file});
            ASSERT_EQ(json.status, 0) << json.err;
            EXPECT_EQ(decoded<ProfileStatistics>(json.out), expected);

            // --top may cut rows but must leave the totals alone, so the expectation is the full
            // result with its row list shortened. The min keeps a grouping of fewer than 3 keys
            // from being padded with empty rows by resize.
            ProfileStatistics top = expected;
            top.rows.resize(std::min<std::size_t>(top.rows.size(), 3));
            const Outcome limited = run_tool({"stats", "--json", "--top", "3", "--by", std::string(by), file});
            ASSERT_EQ(limited.status, 0) << limited.err;
            EXPECT_EQ(decoded<ProfileStatistics>(limited.out), top);
        }
    }
    // Operation by default; keys that are numbers are JSON numbers.
    const std::string file = stored(demo, "demo.qprof");
    EXPECT_EQ(Json::parse(run_tool({"stats", "--json", file}).out)["by"], "operation");
    EXPECT_TRUE(Json::parse(run_tool({"stats", "--json", "--by", "tile", file}).out)["rows"][0]["key"].is_number());
}

TEST_F(Analysis, StatsOfSomeTiles) {
    const ProfileReport report = demo_report();  // tiles 0-7 and 64-71
    const std::string file = stored(report, "demo.qprof");
    // The tiles that the option's "0-3,64,70" stands for, written out one by one: the range
    // includes both ends, giving 0, 1, 2 and 3. The library is asked with this list, so the
    // parsing of the option is tested as well as the selection.
    const std::vector<std::uint32_t> listed{0, 1, 2, 3, 64, 70};
    const Outcome selected = run_tool({"stats", "--json", "--by", "kernel", "--tiles", "0-3,64,70", file});
    ASSERT_EQ(selected.status, 0) << selected.err;
    EXPECT_EQ(decoded<ProfileStatistics>(selected.out), summarize(report, GroupBy::kernel, TileSelection::of(listed)).value());
    // Two tiles of 12 steps each give the 24 steps, so the heading counts what was selected and
    // not the whole report.
    EXPECT_TRUE(run_tool({"stats", "--tiles", "64-65", file}).out.starts_with("profile report: 2 tiles, 24 steps, "));

    // Tiles the report lacks: named, nothing printed on standard output.
    const Outcome missing = run_tool({"stats", "--tiles", "6-9,100", file});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "qor-package: error: " + file + ": tiles not in the report: 8-9,100\n");
    // A range that runs backwards is a mistake in the command line itself, so it ends with status
    // 2, while a well-formed selection that does not fit the file ends with 1.
    EXPECT_EQ(run_tool({"stats", "--tiles", "3-1", file}).status, 2);

    // A package is not a report, though it reads as one.
    const std::string package = dir.path("demo.qpkg");
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(cli::demo_application().write(bytes));
    write_file(package, bytes);
    const Outcome refused = run_tool({"stats", package});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("qor-package: error: " + package + " is an application package"))
        << refused.err;
}

TEST_F(Analysis, StatsTableShowsTheRowsInOrder) {
    const ProfileReport report = demo_report();
    const ProfileStatistics expected = summarize(report, GroupBy::kind).value();
    const Outcome table = run_tool({"stats", "--by", "kind", "--top", "2", stored(report, "demo.qprof")});
    ASSERT_EQ(table.status, 0) << table.err;
    const auto shown = lines(table.out);
    // Five lines of heading and the two rows that --top 2 allows. The rows therefore start at
    // index 5, and index 4 holds the column titles.
    ASSERT_EQ(shown.size(), 7u) << table.out;
    EXPECT_EQ(shown[0], "profile report: 16 tiles, 192 steps, clock 1.33 GHz");
    EXPECT_TRUE(shown[1].starts_with(fmt::format("span: {} cycles (", expected.span_cycles))) << shown[1];
    EXPECT_EQ(shown[2], fmt::format("by kind: {} cycles over the tiles, top 2 of 4 keys", expected.total_cycles));
    EXPECT_TRUE(shown[4].starts_with("  kind ")) << shown[4];
    for (std::size_t i = 0; i < 2; ++i) {
        // The table has to keep the library's order of rows, so row i is matched by position and
        // not looked up by key. Of the ten columns the key, the count, the total and the maximum
        // are compared.
        const GroupStatistics& row = expected.rows[i];
        const auto columns = words(shown[5 + i]);
        ASSERT_EQ(columns.size(), 10u) << shown[5 + i];
        EXPECT_EQ(columns[0], std::get<std::string>(row.key));
        EXPECT_EQ(columns[1], std::to_string(row.count));
        EXPECT_EQ(columns[2], std::to_string(row.total_cycles));
        EXPECT_EQ(columns[7], std::to_string(row.max_cycles));
    }
}

TEST_F(Analysis, CompareJsonAndTableFollowTheLibrary) {
    const ProfileReport base = demo_report();
    // Another run, with tile 64 gone, tile 200 new and one operation renamed: shared keys,
    // keys on one side only, tiles on one side only.
    ProfileReport changed = demo_report(11);
    std::erase_if(changed.tiles, [](const TileProfile& tile) { return tile.physical_tile == 64; });
    // Adding a copy of the vector's own first element is well defined even if the vector has to
    // grow. The count is back at 16 tiles, and the copy is made before the renaming loop, so the
    // new tile's steps are renamed like the others.
    changed.tiles.push_back(changed.tiles.front());
    changed.tiles.back().physical_tile = 200;
    for (TileProfile& tile : changed.tiles) {
        for (CycleSample& sample : tile.samples) {
            if (sample.step.operation == "softmax") sample.step.operation = "softmax.fused";
        }
    }
    const std::string base_file = stored(base, "base.qprof");
    const std::string new_file = stored(changed, "new.qprof");

    for (const std::string_view by : Enumerants<GroupBy>::names) {
        SCOPED_TRACE(by);
        const Outcome json = run_tool({"compare", "--json", "--by", std::string(by), base_file, new_file});
        ASSERT_EQ(json.status, 0) << json.err;
        // The whole decoded document must equal the library's result for the reports in memory,
        // for each grouping. As the operation names, the tiles and the cycle counts all differ
        // between the two sides, swapped sides would show.
        EXPECT_EQ(compared(json.out, {base_file}, {new_file}),
                  compare_reports(base, changed, *enumerant_from_name<GroupBy>(by)).value());
    }
    const ProfileComparison by_operation = compare_reports(base, changed, GroupBy::operation).value();
    ASSERT_EQ(by_operation.tiles_only_in_base, std::vector<std::uint32_t>{64});
    // Looks a row up by its key through a projection and returns a copy. The key must be among the
    // rows, which holds for both names used here: one exists only in the base, the other only in
    // the changed report.
    const auto row_of = [&](const char* key) {
        return *std::ranges::find(by_operation.rows, GroupKey(key), &GroupDelta::key);
    };
    EXPECT_EQ(row_of("softmax").new_count, 0u);
    EXPECT_EQ(row_of("softmax").ratio, std::nullopt);  // gone from the new run: no ratio, as for a new key
    EXPECT_EQ(row_of("softmax.fused").base_count, 0u);
    EXPECT_EQ(row_of("softmax.fused").ratio, std::nullopt);

    // No --by is given, so the table must follow the grouping by operation, the default. It is
    // compared with the library's by_operation result from above.
    const Outcome table = run_tool({"compare", "--top", "3", base_file, new_file});
    ASSERT_EQ(table.status, 0) << table.err;
    const auto shown = lines(table.out);
    // The span leads.
    EXPECT_TRUE(shown.at(0).starts_with(fmt::format("span: base {} cycles (", by_operation.base_span_cycles)))
        << table.out;
    EXPECT_TRUE(shown.at(0).ends_with(fmt::format(": {:+} cycles, ratio {:.3f}", by_operation.span_delta_cycles,
                                                  *by_operation.span_ratio)))
        << table.out;
    EXPECT_TRUE(shown.at(1).starts_with("base: " + base_file + ": 16 tiles, 192 steps, ")) << table.out;
    EXPECT_EQ(shown.at(3), fmt::format("by operation: top 3 of {} keys", by_operation.rows.size()));
    EXPECT_EQ(words(shown.at(6)).at(0), std::get<std::string>(by_operation.rows[0].key)) << table.out;
    // The closing lines are counted from the end, so these checks do not depend on how many rows
    // stand above them: a blank line, then one line for each side with tiles of its own.
    EXPECT_EQ(shown.at(shown.size() - 3), "");
    EXPECT_EQ(shown.at(shown.size() - 2), "tiles only in base: 64");
    EXPECT_EQ(shown.back(), "tiles only in new: 200");
}

// compare --fail-above as a gate: which keys fail at which limits (growth exactly at the
// limit passes, a key new in the changed report always fails), with --top cutting only what
// is shown.
TEST_F(Analysis, CompareFailAboveExitsThreeNamingEveryKeyThatGrewMore) {
    // Builds a report of one tile whose steps follow each other without a gap from cycle 0, so the
    // span equals the sum of the steps. At 1 MHz a cycle lasts one microsecond, which makes the
    // expected times readable: 350 cycles are 350.000 us.
    const auto report = [](std::vector<std::pair<std::string, std::uint32_t>> steps) {
        ProfileReport made{.clock_hz = 1'000'000};
        made.tiles.push_back({.physical_tile = 0});
        std::uint32_t at = 0;
        for (const auto& [operation, cycles] : steps) {
            made.tiles[0].samples.push_back({.step = {.operation = operation}, .start_cycle = at, .end_cycle = at + cycles});
            at += cycles;
        }
        return made;
    };
    const std::string base = stored(report({{"a", 100}, {"b", 200}, {"c", 50}}), "base.qprof");
    const std::string changed = stored(report({{"a", 110}, {"b", 240}, {"d", 5}}), "new.qprof");  // +10%, +20%, c gone, d new

    // One call of compare: the options put before the two files, the exit status, and the message
    // without its "qor-package: error: " prefix. An empty message means that standard error must
    // stay empty.
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string err;
    };
    // The growths behind the table: a 10/100 = 10%, b 40/200 = 20%, the span 5/350 = 1.43%, shown
    // as 1.4%. The test is strictly greater, so a limit of 20 lets b pass and 9.5 catches a. In
    // the messages the larger growth comes first and keys not in the base come last. By tile there
    // is a single key, 0, which grows exactly as the span does.
    const Case cases[] = {
        {{}, 0, ""},
        {{"--fail-above", "20"}, 3, "compare: cycles grew by more than 20% in 1 key: d (not in base)"},
        {{"--fail-above", "10"}, 3, "compare: cycles grew by more than 10% in 2 keys: b +20.0%, d (not in base)"},
        {{"--fail-above", "9.5"}, 3,
         "compare: cycles grew by more than 9.5% in 3 keys: b +20.0%, a +10.0%, d (not in base)"},
        // --top 1 shows c (the largest change), the gate still sees b and d.
        {{"--top", "1", "--fail-above", "15"}, 3, "compare: cycles grew by more than 15% in 2 keys: b +20.0%, d (not in base)"},
        // The span (350 to 355 cycles) is gated too, and named first.
        {{"--fail-above", "0", "--by", "tile"}, 3,
         "compare: cycles grew by more than 0% in the span and 1 key: span +1.4%, 0 +1.4%"},
        {{"--fail-above", "1", "--by", "tile"}, 3, "compare: cycles grew by more than 1% in the span and 1 key: span +1.4%, 0 +1.4%"},
        // Below --min-cycles on both sides, a key is not judged: only b (240 new cycles) is.
        {{"--fail-above", "9.5", "--min-cycles", "210"}, 3, "compare: cycles grew by more than 9.5% in 1 key: b +20.0%"},
        {{"--fail-above", "9.5", "--min-cycles", "241"}, 0, ""},
    };
    for (const Case& test : cases) {
        std::vector<std::string> args{"compare"};
        args.insert(args.end(), test.options.begin(), test.options.end());
        args.insert(args.end(), {base, changed});
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, test.status);
        EXPECT_EQ(outcome.err, test.err.empty() ? "" : "qor-package: error: " + test.err + "\n");
        // The comparison is printed in every case, also when the gate fails, so the exit status
        // adds to the output and does not replace it. The sums are 100 + 200 + 50 = 350 and 110 +
        // 240 + 5 = 355.
        EXPECT_TRUE(outcome.out.starts_with("span: base 350 cycles (350.000 us), new 355 cycles (355.000 us): +5 cycles"))
            << outcome.out;
    }

    // In JSON too --top cuts only rows: one row is left, yet grew_above still lists b and d. The
    // span's 1.4% is under 15%, so its flag is false, and a floor that was not given appears as
    // null and not as 0.
    const Outcome json = run_tool({"compare", "--json", "--top", "1", "--fail-above", "15", base, changed});
    EXPECT_EQ(json.status, 3);
    const Json document = Json::parse(json.out);
    EXPECT_EQ(document["rows"].size(), 1u);
    EXPECT_EQ(document["fail_above"], 15);
    EXPECT_EQ(document["grew_above"], Json::parse(R"(["b","d"])"));
    EXPECT_EQ(document["span_grew_above"], false);
    EXPECT_EQ(document["min_cycles"], nullptr);
    // The floor of 300 lies above every single operation but below the span's 350 and 355 cycles.
    // So no key is judged, grew_above is empty, and the span alone trips the 1% limit.
    const Json span = Json::parse(run_tool({"compare", "--json", "--fail-above", "1", "--min-cycles", "300", base, changed}).out);
    EXPECT_EQ(span["span_grew_above"], true);
    EXPECT_EQ(span["min_cycles"], 300);
    EXPECT_EQ(span["grew_above"], Json::array());
    EXPECT_EQ(run_tool({"compare", "--min-cycles", "3", base, changed}).status, 2);  // a floor without a gate
    // Grouped by tile because d, being new, would fail at any limit when grouped by operation.
    // Tile 0 exists on both sides and grows by 1.4%, well under 25%. The last option stands after
    // the files on purpose: both positions must work.
    const Outcome passing = run_tool({"compare", "--json", "--fail-above", "25", base, changed, "--by", "tile"});
    EXPECT_EQ(passing.status, 0) << passing.err;
    EXPECT_EQ(Json::parse(passing.out)["grew_above"], Json::array());
    // Without the gate the document is the comparison alone.
    EXPECT_FALSE(Json::parse(run_tool({"compare", "--json", base, changed}).out).contains("grew_above"));
}

// Several runs a side, as a gate in CI takes them: three simulated runs of the demo against
// three others pass a 5% gate once the keys too small to judge are left out, and a run with
// one tile twice as slow fails it, naming the span.
TEST_F(Analysis, CompareSeveralRunsASideByTheirMedians) {
    const Application app = cli::demo_application();
    std::vector<ProfileReport> runs;
    std::vector<std::string> files;
    // Six fixed seeds make the runs differ from one another but stay the same from one test run to
    // the next, so the limits checked below do not pass or fail by chance.
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        runs.push_back(*app.profile_report(simulate_run(app, {.seed = seed}).value(), cli::demo_clock_hz));
        files.push_back(stored(runs.back(), fmt::format("run{}.qprof", seed)));
    }
    // The pointers are taken only after the loop has added the last run; a push_back that made the
    // vector grow would have left earlier ones dangling. The reports must stay in runs as long as
    // these lists are used.
    const std::vector<const ProfileReport*> base{&runs[0], &runs[1], &runs[2]};
    const std::vector<const ProfileReport*> changed{&runs[3], &runs[4], &runs[5]};
    // The "--" marks where the base runs end and the changed runs begin. Without it nothing on the
    // command line would tell the two sides apart.
    const std::vector<std::string> sides{files[0], files[1], files[2], "--", files[3], files[4], files[5]};
    const auto compare = [&](std::vector<std::string> options) {
        std::vector<std::string> args{"compare"};
        args.insert(args.end(), sides.begin(), sides.end());
        args.insert(args.end(), options.begin(), options.end());  // options after the reports, "--" or not
        return run_tool(args);
    };
    const Outcome json = compare({"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(compared(json.out, {files[0], files[1], files[2]}, {files[3], files[4], files[5]}),
              compare_runs<ProfileReport>(base, changed, GroupBy::operation).value());

    const Outcome table = compare({"--top", "1"});
    ASSERT_EQ(table.status, 0) << table.err;
    const auto shown = lines(table.out);
    EXPECT_TRUE(shown.at(0).find("(median of 3 runs, ") != std::string::npos) << table.out;
    // "base: 3 runs: " is 14 characters long, so the first 17 characters of the line reach three
    // characters into the first file's path. That is enough to see that the files are listed,
    // without fixing how the rest of the line is laid out.
    EXPECT_EQ(shown.at(1).substr(0, 17), "base: 3 runs: " + files[0].substr(0, 3)) << table.out;
    EXPECT_TRUE(shown.at(5).ends_with("base min  base max  new min  new max")) << table.out;

    // Waiting steps sum what the tiles waited for the slowest, which varies from run to run far
    // more than their work: at 5% they fail on noise, above the floor the docs advise they pass.
    EXPECT_EQ(compare({"--fail-above", "5"}).status, 3);
    // The same files and limit as in the line before, only with a floor. The change from status 3
    // to 0 is therefore due to the small keys being left out.
    const Outcome gated = compare({"--fail-above", "5", "--min-cycles", "60000"});
    EXPECT_EQ(gated.status, 0) << gated.err;

    SimulationOptions doubled;
    // Tile 5 takes twice as long in epochs 0 to 2, which are all the epochs of the demo. The
    // slowdown is large enough to lengthen the whole run, so it must show in the span and not just
    // in one tile's figures.
    doubled.slow.push_back({.physical_tile = 5, .epochs = *TileSelection::parse("0-2"), .factor = 2});
    const std::string slow = stored(*app.profile_report(simulate_run(app, doubled).value(), cli::demo_clock_hz), "slow.qprof");
    // Three base runs against a single changed one: the sides need not be equally long. The number
    // of keys that grew is left open in the checks below; only the span, which has to be named
    // first, is certain.
    const Outcome failed = run_tool({"compare", "--fail-above", "5", "--min-cycles", "60000", "--by", "kernel",
                                     files[0], files[1], files[2], "--", slow});
    EXPECT_EQ(failed.status, 3);
    EXPECT_TRUE(failed.err.starts_with("qor-package: error: compare: cycles grew by more than 5% in the span and ")) << failed.err;
    EXPECT_NE(failed.err.find(": span +"), std::string::npos) << failed.err;
}

TEST_F(Analysis, BalanceJsonAndTableFollowTheLibrary) {
    const ProfileReport report = demo_report();
    const std::string file = stored(report, "demo.qprof");
    for (const std::string_view by : Enumerants<BalanceBy>::names) {
        SCOPED_TRACE(by);
        const auto expected = balance(report, *enumerant_from_name<BalanceBy>(by));
        ASSERT_TRUE(expected);
        const Outcome json = run_tool({"balance", "--json", "--by", std::string(by), file});
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(decoded<ProfileBalance>(json.out), *expected);
    }
    ProfileReport some = report;
    // Removing tiles 4-7 and 64-71 by hand leaves what --tiles 0-3 should select. The balance must
    // then be computed over those four tiles alone, as if the report had never held the others.
    std::erase_if(some.tiles, [](const TileProfile& tile) { return tile.physical_tile > 3; });
    auto top = balance(some, BalanceBy::epoch);
    ASSERT_TRUE(top);
    // The demo has three epochs, so cutting to 2 really drops a row. No --by is passed to the
    // tool, which also checks that balance groups by epoch unless told otherwise.
    top->rows.resize(2);
    const Outcome selected = run_tool({"balance", "--json", "--top", "2", "--tiles", "0-3", file});
    ASSERT_EQ(selected.status, 0) << selected.err;
    EXPECT_EQ(decoded<ProfileBalance>(selected.out), *top);

    const auto by_epoch = balance(report, BalanceBy::epoch).value();
    const Outcome table = run_tool({"balance", file});
    ASSERT_EQ(table.status, 0) << table.err;
    const auto shown = lines(table.out);
    // Six lines of heading, index 5 being the column titles, then one line per epoch. With the
    // three epochs of the demo that makes nine lines.
    ASSERT_EQ(shown.size(), 6 + by_epoch.rows.size()) << table.out;
    EXPECT_EQ(shown[0], "profile report: 16 tiles, 192 steps, clock 1.33 GHz");
    EXPECT_TRUE(shown[1].starts_with(fmt::format("span: {} cycles (", by_epoch.span_cycles))) << shown[1];
    EXPECT_TRUE(shown[1].ends_with(fmt::format("; tile-time (span x 16 tiles): {} tile-cycles", by_epoch.tile_cycles)))
        << shown[1];
    // The measured waiting and the model's lost cycles, each as a share of the tile-time.
    EXPECT_EQ(shown[2], fmt::format("balance by epoch: 3 keys; waiting {:.1f}% of the tile-time ({} tile-cycles "
                                    "measured), lost to the slowest tile {:.1f}% ({} tile-cycles)",
                                    100 * by_epoch.waiting_share, by_epoch.total_waiting_cycles,
                                    100 * by_epoch.lost_share, by_epoch.total_lost_cycles));
    EXPECT_TRUE(shown[3].starts_with("estimate: about ")) << shown[3];
    EXPECT_TRUE(shown[5].find("lost  waiting  lost tile-us") != std::string::npos) << shown[5];
    for (std::size_t i = 0; i < by_epoch.rows.size(); ++i) {
        // Matched by position, so the order of the rows is checked too. Splitting at blanks works
        // here because the name of the slowest operation is a single word; one with a blank in it
        // would give more than 12 columns.
        const GroupBalance& row = by_epoch.rows[i];
        const auto columns = words(shown[6 + i]);
        ASSERT_EQ(columns.size(), 12u) << shown[6 + i];
        EXPECT_EQ(columns[0], std::to_string(row.key));
        EXPECT_EQ(columns[6], std::to_string(row.lost_cycles));
        EXPECT_EQ(columns[7], std::to_string(row.waiting_cycles));
        EXPECT_EQ(columns[9], std::to_string(row.slowest_tile));
        EXPECT_EQ(columns[10], row.slowest_operation);
    }

    // A tile twice: refused by name, and no page is left behind.
    ProfileReport twice = report;
    // The copied entry has physical tile 2, the number in the message expected below. The file
    // itself can be written and read; it is the analysis that turns it down.
    twice.tiles.push_back(twice.tiles[2]);
    const std::string doubled = stored(twice, "twice.qprof");
    const Outcome refused = run_tool({"balance", doubled});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "qor-package: error: " + doubled + ": duplicate physical tile 2 in profile report\n");
    EXPECT_EQ(run_tool({"report", "--html", dir.path("twice.html"), doubled}).status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("twice.html")));
    // kernel is a grouping of stats but not of balance, so the two commands must not share one
    // list of accepted names.
    EXPECT_EQ(run_tool({"balance", "--by", "kernel", file}).status, 2);
}

// The data of a page written by report --html.
Json page_data(const std::string& page) {
    // The data runs from behind this exact opening tag to the next closing script tag. That works
    // only if the page escapes such a tag inside the data: left as it is, it would cut the text
    // short and Json::parse would throw.
    const std::string open = R"(<script type="application/json" id="qor-report-data">)";
    const std::size_t begin = page.find(open);
    const std::size_t end = page.find("</script>", begin);
    EXPECT_NE(begin, std::string::npos);
    return Json::parse(page.substr(begin + open.size(), end - begin - open.size()));
}

TEST_F(Analysis, HtmlPageHoldsWhatStatsAndBalancePrint) {
    ProfileReport report = demo_report();
    // Texts that would end the data's script element, or open a comment in it.
    const std::string hostile = "</script><script>alert(1)</script><!--&";
    report.tiles[0].samples[3].step.operation = hostile;
    const std::string file = stored(report, "demo.qprof");
    const std::string page_path = dir.path("demo.html");
    const Outcome written = run_tool({"report", "--html", page_path, file});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    const std::string page = read_file(page_path);

    const Json data = page_data(page);
    // Each part of the page's data is paired with the command that prints the same thing. Both
    // sides are compared as parsed JSON, so spacing and the way characters are escaped may differ
    // while the values may not.
    for (const auto& [key, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"stats", {"stats", "--json", file}},
             {"stats_by_kernel", {"stats", "--json", "--by", "kernel", file}},
             {"stats_by_kind", {"stats", "--json", "--by", "kind", file}},
             {"balance", {"balance", "--json", file}}}) {
        const Outcome printed = run_tool(args);
        ASSERT_EQ(printed.status, 0) << printed.err;
        EXPECT_EQ(data[key], Json::parse(printed.out)) << key;
    }
    EXPECT_EQ(data["report"]["tiles"], 16);
    EXPECT_EQ(data["steps"]["tiles"].size(), 16u);
    // The hostile text is in the data, and only the page's three script elements end.
    const Json& rows = data["stats"]["rows"];
    EXPECT_TRUE(std::ranges::any_of(rows, [&](const Json& row) { return row["key"] == hostile; }));
    std::size_t ends = 0;
    // Counts the tag without its closing bracket, because a browser also ends a script at forms
    // such as "</script " with a blank. The search goes on one character after each hit, so every
    // occurrence is counted once.
    for (std::size_t at = page.find("</script"); at != std::string::npos; at = page.find("</script", at + 1)) ++ends;
    EXPECT_EQ(ends, 3u);
    EXPECT_EQ(page.find("<!--"), std::string::npos);
    // Nothing that a browser would fetch.
    for (const char* reference : {"src=", "href=", "url(", "@import", "https:"}) {
        EXPECT_EQ(page.find(reference), std::string::npos) << reference;
    }
}

TEST_F(Analysis, SqliteDatabaseHoldsTheReport) {
    const ProfileReport report = demo_report();
    const std::string database = dir.path("run.db");
    const Outcome exported = run_tool({"report", "--sqlite", database, stored(report, "demo.qprof")});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "");

    std::uint64_t samples = 0;
    std::uint64_t metadata = 0;
    std::uint64_t activities = 0;
    // The expected row counts are added up from the report in memory and not taken from the tool's
    // output, so a step, a metadata entry or an exchange activity lost on export shows as a
    // difference.
    for (const TileProfile& tile : report.tiles) {
        samples += tile.samples.size();
        for (const CycleSample& sample : tile.samples) {
            metadata += sample.step.metadata.size();
            activities += sample.step.exchange_activities.size();
        }
    }
    const ProfileStatistics by_operation = summarize(report, GroupBy::operation).value();
    EXPECT_EQ(query(database, "SELECT clock_hz, tiles, samples, total_cycles, span_cycles FROM report"),
              Json::parse(fmt::format(R"([{{"clock_hz":{},"tiles":16,"samples":{},"total_cycles":{},"span_cycles":{}}}])",
                                      report.clock_hz, samples, by_operation.total_cycles, by_operation.span_cycles)));
    // The comparison is made inside SQL because the shell rounds REAL values when it prints them.
    // 17 significant digits are enough to carry a double through text unchanged.
    EXPECT_EQ(query(database, fmt::format("SELECT ABS(span_us - {:.17g}) < 1e-9 AS same FROM report", *by_operation.span_us)),
              Json::parse(R"([{"same":1}])"));
    EXPECT_EQ(query(database,
                    "SELECT (SELECT COUNT(*) FROM samples) AS samples, (SELECT SUM(cycles) FROM samples) AS cycles,"
                    " (SELECT COUNT(*) FROM metadata) AS metadata,"
                    " (SELECT COUNT(*) FROM exchange_activities) AS activities"),
              Json::parse(fmt::format(R"([{{"samples":{},"cycles":{},"metadata":{},"activities":{}}}])", samples,
                                      by_operation.total_cycles, metadata, activities)));

    // The group-by of the statistics, in SQL.
    const Json grouped = query(database,
                               "SELECT operation, COUNT(*) AS count, SUM(cycles) AS cycles, MIN(cycles) AS min,"
                               " MAX(cycles) AS max, SUM(duration_us) AS us FROM samples"
                               " GROUP BY operation ORDER BY cycles DESC, operation");
    ASSERT_EQ(grouped.size(), by_operation.rows.size());
    for (std::size_t i = 0; i < grouped.size(); ++i) {
        const GroupStatistics& row = by_operation.rows[i];
        EXPECT_EQ(grouped[i]["operation"], std::get<std::string>(row.key));
        EXPECT_EQ(grouped[i]["count"], row.count);
        EXPECT_EQ(grouped[i]["cycles"], row.total_cycles);
        EXPECT_EQ(grouped[i]["min"], row.min_cycles);
        EXPECT_EQ(grouped[i]["max"], row.max_cycles);
        // The two sums of microseconds may add the same fractions in different ways, and the shell
        // rounds what it prints. The tolerance is therefore relative, one part in 10^9, while the
        // integer columns above must match exactly.
        EXPECT_NEAR(grouped[i]["us"].get<double>(), row.total_us.value(), 1e-9 * row.total_us.value());
    }

    // One sample whose counter wrapped, whole, with its lists joined by (tile, position).
    const TileProfile& tile = report.tiles.at(3);
    // An end below its start means that the 32-bit counter passed its maximum during the step. The
    // ASSERT makes sure that the demo's fourth tile has such a step; otherwise the checks after it
    // would have nothing to look at.
    const auto wrapped =
        std::ranges::find_if(tile.samples, [](const CycleSample& s) { return s.end_cycle < s.start_cycle; });
    ASSERT_NE(wrapped, tile.samples.end());
    const CycleSample& sample = *wrapped;
    // The index in the tile's list is what the database calls position. Together with the tile
    // number it identifies a step, also from the metadata and exchange_activities tables.
    const std::size_t position = static_cast<std::size_t>(wrapped - tile.samples.begin());
    Json row = query(database, fmt::format("SELECT * FROM samples WHERE tile = {} AND position = {}",
                                           tile.physical_tile, position))
                   .at(0);
    const std::uint32_t cycles = sample_cycles(sample);
    // The shell prints REAL values with 15 digits.
    EXPECT_NEAR(row["duration_us"].get<double>(), cycles * 1e6 / report.clock_hz, 1e-9);
    // Across the wrap the steps' times still follow the list.
    Json in_time = query(database, fmt::format("SELECT position FROM samples WHERE tile = {} ORDER BY start_us",
                                               tile.physical_tile));
    ASSERT_EQ(in_time.size(), tile.samples.size());
    for (std::size_t i = 0; i < in_time.size(); ++i) EXPECT_EQ(in_time[i]["position"], i);
    // The two REAL columns were covered above with a tolerance and a sort; without them the row
    // holds only integers and texts and can be compared exactly. As the ordered JSON type compares
    // keys in sequence, the order of the columns is checked as well.
    row.erase("start_us");
    row.erase("duration_us");
    EXPECT_EQ(row, Json::parse(fmt::format(
                       R"({{"tile":{},"position":{},"local_index":{},"phase":{},"epoch":{},"operation":"{}",)"
                       R"("kind":"{}","kernel":"{}","exchange_event_cycles":{},"start_cycle":{},"end_cycle":{},)"
                       R"("cycles":{}}})",
                       tile.physical_tile, position, sample.step.local_index, sample.step.phase, sample.step.epoch,
                       sample.step.operation, enumerant_name(sample.step.kind), sample.step.kernel,
                       sample.step.exchange_event_cycles, sample.start_cycle, sample.end_cycle, cycles)));
    EXPECT_EQ(query(database, fmt::format("SELECT COUNT(*) AS n FROM metadata WHERE tile = {} AND position = {}",
                                          tile.physical_tile, position))[0]["n"],
              sample.step.metadata.size());
}

TEST_F(Analysis, SqliteTimesCountFromTheEarliestReadingWithWrapsUnwound) {
    // At 1 MHz a cycle is a microsecond. Tile 7's counter wraps during its second step and
    // reads low after it; tile 2 reads earliest.
    const auto sample = [](std::uint32_t start, std::uint32_t end) {
        return CycleSample{.step = {.operation = "op"}, .start_cycle = start, .end_cycle = end};
    };
    ProfileReport report{.clock_hz = 1'000'000};
    // Durations: 0xF0 = 240, then 16 cycles up to the wrap and 32 after it = 48, then 0x20 = 32.
    // Tile 2 starts 0x100 = 256 cycles before tile 7, so tile 7's steps start at 256, 256 + 240 =
    // 496 and 496 + 48 = 544. The tile that reads earliest is listed second, so taking the first
    // tile's start as zero would fail.
    report.tiles.push_back({.physical_tile = 7,
                            .samples = {sample(0xFFFFFF00, 0xFFFFFFF0), sample(0xFFFFFFF0, 0x20), sample(0x20, 0x40)}});
    report.tiles.push_back({.physical_tile = 2, .samples = {sample(0xFFFFFE00, 0xFFFFFF00)}});
    const std::string database = dir.path("wrap.db");
    ASSERT_EQ(run_tool({"report", "--sqlite", database, stored(report, "wrap.qprof")}).status, 0);
    EXPECT_EQ(query(database, "SELECT tile, position, start_us, duration_us FROM samples ORDER BY start_us"),
              Json::parse(R"([{"tile":2,"position":0,"start_us":0.0,"duration_us":256.0},)"
                          R"({"tile":7,"position":0,"start_us":256.0,"duration_us":240.0},)"
                          R"({"tile":7,"position":1,"start_us":496.0,"duration_us":48.0},)"
                          R"({"tile":7,"position":2,"start_us":544.0,"duration_us":32.0}])"));
    // A selection counts from its own earliest reading, as its trace does.
    ASSERT_EQ(run_tool({"report", "--tiles", "7", "--sqlite", database, stored(report, "wrap.qprof")}).status, 0);
    EXPECT_EQ(query(database, "SELECT start_us FROM samples ORDER BY position"),
              Json::parse(R"([{"start_us":0.0},{"start_us":240.0},{"start_us":288.0}])"));
}

TEST_F(Analysis, SqliteStoresEveryValueAsItIs) {
    ProfileReport report = full_report();  // u32 maxima, texts with quotes and non-ASCII, no clock
    report.clock_hz = 0;
    const std::string database = dir.path("full.db");
    ASSERT_EQ(run_tool({"report", "--sqlite", database, stored(report, "full.qprof")}).status, 0);
    const CycleSample& first = report.tiles[0].samples[0];
    const Json rows = query(database, "SELECT operation, kernel, phase, start_cycle, cycles, start_us, duration_us"
                                      " FROM samples ORDER BY tile, position");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["operation"], first.step.operation);
    EXPECT_EQ(rows[0]["kernel"], first.step.kernel);
    EXPECT_EQ(rows[0]["phase"], first.step.phase);
    EXPECT_EQ(rows[0]["start_cycle"], first.start_cycle);
    EXPECT_EQ(rows[0]["cycles"], sample_cycles(first));
    // Without a clock the times are NULL and not 0, which would read as a real time. The cycle
    // columns are still filled, as they need no clock.
    EXPECT_TRUE(rows[0]["start_us"].is_null() && rows[0]["duration_us"].is_null());
    // Ordering by rowid gives the activities in the order they were inserted, which must be that
    // of the report. The end of 4294967295 is the largest 32-bit value and must not come back as
    // -1.
    EXPECT_EQ(query(database, "SELECT kind, start_cycle, end_cycle FROM exchange_activities WHERE tile = 3"
                              " AND position = 0 ORDER BY rowid"),
              Json::parse(R"([{"kind":"PartnerBusy","start_cycle":1,"end_cycle":4294967295},)"
                          R"({"kind":"Receive","start_cycle":2,"end_cycle":3},)"
                          R"({"kind":"Send","start_cycle":0,"end_cycle":1}])"));
    // An entry with an empty name and an empty value is still an entry: it must be kept as a row
    // of two empty texts, neither skipped nor turned into NULL.
    EXPECT_EQ(query(database, "SELECT name, value FROM metadata WHERE tile = 3 AND position = 1 ORDER BY rowid"),
              Json::parse(R"([{"name":"layer","value":"fc1"},{"name":"","value":""}])"));
    EXPECT_EQ(query(database, "SELECT tiles, samples, clock_hz FROM report"),
              Json::parse(R"([{"tiles":2,"samples":2,"clock_hz":0}])"));
    // A clock rate beyond SQLite's signed integers is kept as the nearest REAL.
    report.clock_hz = 0xFFFFFFFFFFFFFFFF;
    ASSERT_EQ(run_tool({"report", "--sqlite", database, stored(report, "full.qprof")}).status, 0);
    EXPECT_EQ(query(database,
                    "SELECT typeof(clock_hz) AS type, clock_hz = 18446744073709551616.0 AS exact FROM report"),
              Json::parse(R"([{"type":"real","exact":1}])"));
}

TEST_F(Analysis, SqliteFailuresLeaveNoFileBehind) {
    const std::string good = stored(demo_report(), "demo.qprof");
    const std::string bad = dir.path("bad.qprof");
    // The length is given because the bytes include zeros, at which a plain C string would end.
    write_file(bad, std::string_view("\x01\x00\x00\x00\xff\xff\xff\x0f", 8));
    const std::string database = dir.path("out.db");

    // A report that does not read: no database, no temporary file.
    const Outcome unreadable = run_tool({"report", "--sqlite", database, bad});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_TRUE(unreadable.err.starts_with("qor-package: error: " + bad + ": ")) << unreadable.err;
    // The complete list is compared, so a half-written database or a temporary file under any name
    // would show, not just out.db itself.
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad.qprof", "demo.qprof"}));
    // ... and a file already there stays as it was.
    write_file(database, "not a database");
    EXPECT_EQ(run_tool({"report", "--sqlite", database, bad}).status, 1);
    EXPECT_EQ(read_file(database), "not a database");
    // A good report replaces it.
    ASSERT_EQ(run_tool({"report", "--sqlite", database, good}).status, 0);
    // 192 is the number of steps in the whole demo, 16 tiles of 12, so the text from before has
    // given way to a complete database.
    EXPECT_EQ(query(database, "SELECT samples FROM report"), Json::parse(R"([{"samples":192}])"));
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad.qprof", "demo.qprof", "out.db"}));

    // Places a database cannot go: the error names them, /dev/null stays a device.
    const std::string missing = dir.path("no-such-dir/out.db");
    const Outcome no_directory = run_tool({"report", "--sqlite", missing, good});
    EXPECT_EQ(no_directory.status, 1);
    EXPECT_EQ(no_directory.err,
              "qor-package: error: " + missing + ": i/o error: No such file or directory (os error 2)\n");
    // The target is the scratch directory itself. With --json the failure is reported on standard
    // output as a document, and 21 is the Linux error number for "Is a directory".
    const Outcome directory = run_tool({"report", "--json", "--sqlite", dir.path(""), good});
    EXPECT_EQ(directory.status, 1);
    EXPECT_NE(directory.out.find(R"("ok":false,"error":{"kind":"Io","code":21)"), std::string::npos) << directory.out;
    EXPECT_EQ(run_tool({"report", "--sqlite", "/dev/null", good}).status, 1);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_EQ(run_tool({"report", "--sqlite", "-", good}).status, 2);
    // After all the refused targets the directory still holds the same three files, so none of
    // these attempts left anything behind either.
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad.qprof", "demo.qprof", "out.db"}));
}

// A report that holds a tile twice reads, but every command that looks at it per tile refuses
// it, naming the tile.
TEST_F(Analysis, EveryAnalysisRefusesATileHeldTwice) {
    ProfileReport report = demo_report();
    // The number of tiles stays at 16, but two entries now carry the same physical tile. A mere
    // count would not notice this.
    report.tiles[3].physical_tile = report.tiles[1].physical_tile;
    const std::string twice = stored(report, "twice.qprof");
    const std::string good = stored(demo_report(), "demo.qprof");
    const std::string error = fmt::format("qor-package: error: {}: duplicate physical tile {} in profile report\n",
                                          twice, report.tiles[1].physical_tile);
    // The duplicate must be found whichever side of compare it is on and also when only tile 0 is
    // asked for, so the check covers the report as a whole. The message is the same for all of
    // these commands.
    for (const auto& args : std::vector<std::vector<std::string>>{{"stats", twice},
                                                                   {"stats", "--tiles", "0", twice},
                                                                   {"compare", good, twice},
                                                                   {"compare", twice, good},
                                                                   {"report", twice},
                                                                   {"report", "--sqlite", dir.path("twice.db"), twice},
                                                                   {"report", "--chrome-trace", dir.path("t.json"), twice}}) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(outcome.out, "") << testing::PrintToString(args);
        EXPECT_EQ(outcome.err, error) << testing::PrintToString(args);
    }
    // Neither twice.db nor t.json is there: the refusal comes before any output file is left in
    // place.
    EXPECT_EQ(entries(), (std::vector<std::string>{"demo.qprof", "twice.qprof"}));
    // With --json the error goes to standard output as part of the document, and its message holds
    // the bare text without the program name and the file.
    const Outcome json = run_tool({"report", "--json", twice});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(Json::parse(json.out)["error"]["message"],
              fmt::format("duplicate physical tile {} in profile report", report.tiles[1].physical_tile));
}

TEST_F(Analysis, BadInputAndUsage) {
    const std::string good = stored(demo_report(), "demo.qprof");
    const std::string missing = dir.path("missing.qprof");
    const Outcome stats = run_tool({"stats", missing});
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(stats.err, "qor-package: error: " + missing + ": i/o error: No such file or directory (os error 2)\n");
    // The missing file is tried on both sides of compare: the document's "file" has to name the
    // one that failed, not simply the first argument.
    for (const auto& args : std::vector<std::vector<std::string>>{{"compare", "--json", good, missing},
                                                                   {"compare", "--json", missing, good},
                                                                   {"stats", "--json", missing}}) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(Json::parse(outcome.out)["file"], missing) << outcome.out;
    }

    // Each of these is wrong in its arguments alone, so the status must be 2 even where the report
    // named is a good one. A numeric option is tried with zero, a negative number and a word, and
    // --epochs once without a trace to apply it to and once with a range that runs backwards.
    const std::vector<std::vector<std::string>> usage = {
        {"stats"},
        {"stats", "--by", "operations", good},
        {"stats", "--top", "0", good},
        {"stats", "--top", "-1", good},
        {"stats", "--top", "x", good},
        {"compare", good},
        {"compare", "-", "-"},
        {"compare", "--by", "", good, good},
        {"demo", "--seed", "x"},
        {"balance", "--top", "0", good},
        {"report", "--epochs", "1", good},
        {"report", "--chrome-trace", dir.path("t.json"), "--epochs", "2-1", good},
        {"report", "--html", "-", "--json", good},
    };
    for (const auto& args : usage) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 2) << testing::PrintToString(args) << outcome.err;
        // The wording is left open, but a usage error must not be silent: a status of 2 without a
        // message would leave the user guessing.
        EXPECT_NE(outcome.err, "") << testing::PrintToString(args);
    }

    // Epochs the report lacks (the demo has 0 to 2): named, and no trace written.
    const Outcome epochs = run_tool({"report", "--chrome-trace", dir.path("t.json"), "--epochs", "1-2,7,9-12", good});
    EXPECT_EQ(epochs.status, 1);
    EXPECT_EQ(epochs.err, "qor-package: error: " + good + ": epochs not in the report: 7,9-12\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path("t.json")));
    const Outcome status = run_tool({"report", "--json", "--chrome-trace", dir.path("t.json"), "--epochs", "7", good});
    EXPECT_EQ(status.status, 1);
    // Compared as raw text and not as parsed JSON, which fixes the order of the keys, the spacing
    // and the single line feed at the end. The path is put in as it is, so this holds as long as
    // it has no character that JSON would escape.
    EXPECT_EQ(status.out, R"({"file":")" + good +
                              R"(","ok":false,"error":{"kind":"Invalid","message":"epochs not in the report: 7",)"
                              R"("rule":"epochs_not_in_report"}})"
                              "\n");
}

}  // namespace
