// The tool's tables: each --csv row what the --json row holds, and tables fitted to COLUMNS.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <qor_package/qor_package.hpp>

#include "demo.hpp"
#include "process.hpp"

namespace {

using namespace qor_package;
using namespace cli_test;
using Json = nlohmann::ordered_json;

// Each test gets a fresh fixture, so SetUp simulates the demo application and writes its profile
// again for every test.
class Tables : public testing::Test {
protected:
    void SetUp() override {
        std::vector<std::uint8_t> bytes;
        const Application app = cli::demo_application();
        // If the write fails, the assertion leaves SetUp before the file is written, and the test
        // body does not run.
        ASSERT_TRUE(app.profile_report(simulate_run(app).value(), cli::demo_clock_hz)->write(bytes));
        write_file(report, bytes);
    }
    ScratchDirectory dir;
    // Initialised from dir, so it must stay declared after it.
    std::string report = dir.path("demo.qprof");
};

// Each CSV row holds what the --json document's row holds, field by field.
TEST_F(Tables, CsvRowsAreTheJsonRows) {
    // The loop appends report to each command, so compare receives the same file twice and sets
    // the profile against itself.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"stats", "--by", "kernel"}, {"balance"}, {"compare", report}}) {
        std::vector<std::string> args = command;
        args.push_back(report);
        args.push_back("--json");
        const Json document = Json::parse(run_tool(args).out);
        args.back() = "--csv";
        const Outcome csv = run_tool(args);
        ASSERT_EQ(csv.status, 0) << csv.err;
        const std::vector<std::string> lines = cli_test::lines(csv.out);
        ASSERT_EQ(lines.size(), document["rows"].size() + 1) << csv.out;
        std::vector<std::string> names;
        // Column names come from the first row, so there must be one; ordered_json keeps their
        // document order, which the header check below relies on.
        for (const auto& [name, value] : document["rows"][0].items()) names.push_back(name);
        for (std::size_t r = 0; r < document["rows"].size(); ++r) {
            std::vector<std::string> fields;
            std::string_view line = lines[r + 1];
            // Splits at every comma without handling quotes: "a,,b" gives "a" and "" here, and the
            // rest, "b", is added after the loop.
            for (std::size_t comma; (comma = line.find(',')) != std::string_view::npos; line.remove_prefix(comma + 1)) {
                fields.emplace_back(line.substr(0, comma));
            }
            fields.emplace_back(line);
            ASSERT_EQ(fields.size(), names.size()) << lines[r + 1];
            for (std::size_t f = 0; f < names.size(); ++f) {
                const Json& value = document["rows"][r][names[f]];
                // The JSON value's type decides how the field is read: strings compare as text,
                // even when empty; otherwise an empty field stands for null.
                const Json read = value.is_string() ? Json(fields[f]) : fields[f].empty() ? Json() : Json::parse(fields[f]);
                EXPECT_EQ(read, value) << command[0] << " row " << r << " " << names[f];
            }
        }
        EXPECT_EQ(lines[0], fmt::format("{}", fmt::join(names, ",")));
    }
}

TEST_F(Tables, TablesFitColumnsWhenItIsSet) {
    const auto stats_at = [&](const std::string& columns) {
        // The shell takes the tool as $0 and the report as $1, so their paths need no quoting;
        // columns is pasted into the script and must be a plain word.
        return run_program("/bin/sh", {"-c", "COLUMNS=" + columns + " exec \"$0\" stats --by kernel \"$1\"",
                                       QOR_PACKAGE_TOOL, report})
            .out;
    };
    const std::string whole = run_tool({"stats", "--by", "kernel", report}).out;
    EXPECT_NE(whole.find("conv2d_3x3_f16 "), std::string::npos);
    EXPECT_EQ(stats_at("not-a-number"), whole);
    const std::string narrow = stats_at("80");
    // size() counts bytes, which equals columns only for ASCII text.
    for (const std::string& line : lines(narrow)) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(narrow.find("conv2..."), std::string::npos) << narrow;
}

}  // namespace
