// The contract of the qor-package binary, subcommand by subcommand: exit statuses, output
// forms, standard streams, and failures that never crash.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <qor_package/qor_package.hpp>

#include <qor_package/export/json_codec.hpp>

#include "demo.hpp"
#include "support/package_fixture.hpp"
#include "json_text.hpp"
#include "process.hpp"
#include "sample.hpp"

namespace {

using namespace qor_package;
using namespace cli_test;
using Json = nlohmann::json;

// Serialises through the library's own write, so it fits applications that pass validation. A
// failed write is recorded with ADD_FAILURE because the ASSERT macros cannot be used in a function
// that returns a value. The test then goes on with whatever bytes are there, so the first message
// to read is this one.
std::vector<std::uint8_t> encode(const Application& app) {
    std::vector<std::uint8_t> bytes;
    const auto written = app.write(bytes);
    if (!written) ADD_FAILURE() << "fixture does not encode: " << written.error();
    return bytes;
}

// Segments of 192 KiB and 64 KiB + 3: data that the writer and the output file pass on
// without copying them into their own buffers.
Application large_segments() {
    Application app = tests::sample();
    // Takes for granted that the sample has a tile with a segment; the indices are not checked.
    // The reference stays good until the segments are appended to below.
    Segment& segment = app.tiles[0].segments[0];
    // 0x30000 is 196608 bytes, or 192 KiB. The data is resized to the same number, so the segment
    // has no part of its memory left without data.
    segment.memory_size = 0x30000;
    segment.data.resize(segment.memory_size);
    // i * 31 alone repeats every 256 bytes. Adding i >> 9 raises the pattern by one every 512
    // bytes: index 0 and index 256 both give 0, index 512 gives 1. A block written twice or at the
    // wrong place therefore shows up in the comparison of bytes.
    for (std::size_t i = 0; i < segment.data.size(); ++i) segment.data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    // 0x10003 is 65539, three bytes above 64 KiB. The odd length matters: Cap'n Proto pads data to
    // words of 8 bytes, so this segment takes 65544 bytes in the message, and the five bytes of
    // padding must not turn up in what is read back.
    Segment second{.address = tile_memory_base + 0x40000, .memory_size = 0x10003,
                   .data = std::vector<std::uint8_t>(0x10003, 0xa5), .flags = 2};
    // Appending may move the segments in memory and leave the reference taken above dangling, so
    // it comes after the last use of that reference.
    app.tiles[0].segments.push_back(std::move(second));
    return app;
}

// A package message from Cap'n Proto's text form, through the official tool: the way to
// write packages that our own writer refuses to produce.
std::string capnp_encode(const std::string& fields) {
    // The four header fields are set here and must not come again in the argument, which holds the
    // remaining fields, separated by commas and without outer parentheses. 311296 is 0x4c000 and
    // 638976 is 0x9c000. Tests that need another header call the tool themselves.
    const std::string text = "(formatVersion = 5, target = \"qor21\", tileMemoryBase = 311296, "
                             "tileMemorySize = 638976, " + fields + ")";
    // The tool reads the text on its standard input and writes the binary message to standard
    // output. It checks the text against the schema but knows nothing of the library's rules,
    // which is why duplicate tiles or names get through.
    const Outcome encoded = run_program(QOR_PACKAGE_CAPNP_TOOL, {"encode", QOR_PACKAGE_SCHEMA, "Application"}, text);
    EXPECT_EQ(encoded.status, 0) << encoded.err;
    return encoded.out;
}

// The error of one JSON status line, checked for the line's shape on the way.
std::optional<cli::Failure> status_error(const std::string& line, const std::string& file) {
    // Gives nullopt for a line that reports success, and the decoded error otherwise. An error
    // object that cannot be decoded also gives nullopt, after a recorded failure, so a caller that
    // expects an error has to check that it got one. Text that is not JSON makes parse throw,
    // which GoogleTest counts as a failure of the test.
    const Json status = Json::parse(line);
    EXPECT_EQ(status["file"], file) << line;
    EXPECT_TRUE(status["ok"].is_boolean()) << line;
    if (status["ok"] == true) {
        // A success line holds the file and ok, with no other key.
        EXPECT_EQ(status.size(), 2u) << line;
        return std::nullopt;
    }
    // A failure line has file, ok and error, which makes three keys; a hint is the one further key
    // that is accepted, and it makes four.
    EXPECT_EQ(status.size(), status.contains("hint") ? 4u : 3u) << line;
    // Decoding the object lets tests compare errors as values instead of as text. The hint lies
    // beside the error object and is not part of the result, so tests that care about it read it
    // from the line itself.
    auto failure = failure_from_json(status["error"]);
    EXPECT_TRUE(failure) << "unreadable error object in " << line;
    return failure;
}

// GoogleTest makes a new fixture object for each test, so each has a scratch directory of its own.
// Tests that compare the whole content of the directory depend on this: a file left by another
// test would make them fail.
class Cli : public testing::Test {
protected:
    ScratchDirectory dir;
};

// One valid file stands first and four follow that fail in different ways. A failure must not stop
// the command: it writes one line per file, in the order of the arguments, and the exit status is
// 1 if one of them failed. The same list is then run with --json.
TEST_F(Cli, ValidateReportsEveryFileInTextAndJson) {
    const std::string good = dir.path("good.qpkg");
    // No file is written under this path, so opening it has to fail.
    const std::string missing = dir.path("missing.qpkg");
    const std::string invalid = dir.path("invalid.qpkg");
    const std::string truncated = dir.path("truncated.qpkg");
    const std::string bad_text = dir.path("bad-text.qpkg");
    const auto bytes = encode(tests::sample());
    write_file(good, bytes);
    // Two tiles share number 3. The message itself is well formed, so the refusal comes from
    // validation and not from the Cap'n Proto reader.
    write_file(invalid, capnp_encode("compilerVersion = \"x\", tiles = [(physicalTile = 3), (physicalTile = 3)]"));
    // Half of a good package: the segment table at the start announces more data than the file
    // holds, so reading fails in Cap'n Proto, before validation has anything to look at.
    write_file(truncated, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size() / 2));
    // The doubled backslash leaves an escape for the Cap'n Proto tool, which turns it into the
    // single byte 0xff. That byte cannot occur in UTF-8. After the two good bytes of "ok" comes
    // one bad byte, which agrees with the utf8(2, 1) expected below.
    write_file(bad_text, capnp_encode("compilerVersion = \"ok\\xff\", tiles = [(physicalTile = 1)]"));

    const Outcome text = run_tool({"validate", good, missing, invalid, truncated, bad_text});
    EXPECT_EQ(text.status, 1);
    const auto text_lines = lines(text.out);
    ASSERT_EQ(text_lines.size(), 5u) << text.out;
    EXPECT_EQ(text_lines[0], good + ": ok");
    EXPECT_EQ(text_lines[1], missing + ": error: i/o error: No such file or directory (os error 2)");
    EXPECT_EQ(text_lines[2], invalid + ": error: duplicate physical tile 3");
    // Just the start is compared, because the rest of the message is in Cap'n Proto's own words.
    EXPECT_TRUE(text_lines[3].starts_with(truncated + ": error: capnp error (failed): ")) << text_lines[3];
    EXPECT_TRUE(text_lines[4].starts_with(bad_text + ": error: ")) << text_lines[4];

    const Outcome json = run_tool({"validate", "--json", good, missing, invalid, truncated, bad_text});
    EXPECT_EQ(json.status, 1);
    const auto json_lines = lines(json.out);
    ASSERT_EQ(json_lines.size(), 5u) << json.out;
    // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
    // are part of the contract too.
    EXPECT_EQ(json_lines[0], R"({"file":")" + good + R"(","ok":true})");
    EXPECT_EQ(status_error(json_lines[1], missing),
              cli::Failure(PackageError::io(std::error_code(ENOENT, std::generic_category()), missing)));
    EXPECT_EQ(json_lines[2],
              R"({"file":")" + invalid + R"(","ok":false,"error":{"kind":"Invalid","message":"duplicate physical tile 3","rule":"duplicate_physical_tile"}})");
    const auto capnp = status_error(json_lines[3], truncated);
    ASSERT_TRUE(capnp);
    ASSERT_TRUE(std::holds_alternative<PackageError>(*capnp));
    EXPECT_TRUE(std::get<PackageError>(*capnp).is(PackageError::Kind::Capnp));
    EXPECT_EQ(status_error(json_lines[4], bad_text), cli::Failure(PackageError::utf8(2, 1)));

    // The same path given twice is validated twice and gets two lines; repeated arguments are not
    // merged. With no failure among them the status is 0.
    const Outcome all_good = run_tool({"validate", good, good});
    EXPECT_EQ(all_good.status, 0);
    EXPECT_EQ(all_good.out, good + ": ok\n" + good + ": ok\n");
}

TEST_F(Cli, StandardInputAndOutput) {
    // The whole path from package to JSON and back runs through pipes here, with "-" as the name
    // of the input and of the output. In the status line the file is then called "-" as well.
    const auto package = encode(test::full_application());
    const Outcome validated = run_tool({"validate", "--json", "-"}, text_of(package));
    EXPECT_EQ(validated.status, 0);
    EXPECT_EQ(validated.out, "{\"file\":\"-\",\"ok\":true}\n");

    const Outcome dumped = run_tool({"dump", "-"}, text_of(package));
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    // The dump of the first command is the input of this one. Standard output must hold the
    // package and nothing else; a status line mixed into it would break the comparison of bytes.
    const Outcome built = run_tool({"build", "-", "-o", "-"}, dumped.out);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(bytes_of(built.out), package);

    // 4294967295 is 0xffffffff, the largest number that fits in 32 bits. The fixture has a tile of
    // that number, so the lookup must succeed, and the image is compared with the one the library
    // makes.
    const Outcome image = run_tool({"image", "-", "--tile", "4294967295", "-o", "-"}, text_of(package));
    ASSERT_EQ(image.status, 0) << image.err;
    EXPECT_EQ(bytes_of(image.out), *test::full_application().tile_image(0xffffffff));
}

TEST_F(Cli, DumpThenBuildGivesTheSameBytes) {
    // The list copies its applications, and each round overwrites the same three files. Between
    // them they bring different shapes of package; the last one adds segments too large for the
    // writers' buffers.
    for (const Application& app : {test::full_application(), cli::demo_application(), tests::sample(), large_segments()}) {
        const std::string package = dir.path("app.qpkg");
        const std::string json = dir.path("app.json");
        const std::string rebuilt = dir.path("rebuilt.qpkg");
        write_file(package, encode(app));
        // With the output in a file, standard output must stay empty. The file then serves as the
        // reference for the runs below that dump to standard output.
        const Outcome dumped = run_tool({"dump", package, "-o", json});
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        EXPECT_EQ(dumped.out, "");
        // Tiles and plans formatted on several threads are written in order.
        for (const char* jobs : {"1", "3"}) EXPECT_EQ(run_tool({"dump", "--jobs", jobs, package}).out, read_file(json));
        const Outcome built = run_tool({"build", "--json", json, "-o", rebuilt});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        // On success the status line names the output that was written, not the document that was
        // read.
        EXPECT_EQ(built.out, "{\"file\":\"" + rebuilt + "\",\"ok\":true}\n");
        EXPECT_EQ(read_file(rebuilt), read_file(package));
        // The dump is the codec's form of the package read back.
        auto decoded = qor_package::application_from_json_text(read_file(json));
        ASSERT_TRUE(decoded) << decoded.error().what();
        // Equal bytes after the round trip could still hide a mistake that dump and build make in
        // opposite directions. Decoding the document with the library and comparing it with the
        // application closes that gap.
        EXPECT_EQ(*decoded, app);
    }
}

TEST_F(Cli, BuildRefusesDocumentsOfTheWrongFormAndInvalidPackages) {
    const std::string output = dir.path("out.qpkg");
    // The output exists before the first build, so each failed build can be checked for having
    // left it as it was.
    write_file(output, std::string_view("previous content"));
    // The base for the changed documents: each one copies it and alters a single value, so the
    // error can come from that value alone.
    Json document = Json::parse(to_json_text(test::full_application(), qor_package::JsonWriter::Style::compact));

    // An empty expected_object means that the JSON error is decoded but not compared with a fixed
    // object.
    struct Case {
        std::string name;
        std::string text;
        std::string expected_error;  // the message after "FILE: "
        std::string expected_object;
    };
    Json bad_hex = document;
    bad_hex["tiles"][0]["segments"][1]["data"] = "zz";
    Json unknown = document;
    // A key that the format does not have. It must be refused and not skipped, with a path that
    // leads to it and the list of the keys that are accepted there.
    unknown["host_exchange"]["calls"][0]["retries"] = 1;
    Json invalid = document;
    // The expected error is a duplicate, because another tile of the fixture already has this
    // number. The document still decodes; it is validation that refuses the application.
    invalid["tiles"][1]["physical_tile"] = 4294967295u;
    // The column in the third case counts from one: the broken text has 11 characters, so the
    // parser runs out of input at column 12.
    const Case cases[] = {
        {"bad-hex.json", bad_hex.dump(),
         "tiles[0].segments[1].data: bad hex: 'z' at offset 0 is not a hexadecimal digit",
         R"({"kind":"Json","path":"tiles[0].segments[1].data","message":"bad hex: 'z' at offset 0 is not a hexadecimal digit"})"},
        {"unknown.json", unknown.dump(),
         "host_exchange.calls[0].retries: unknown key (expected name, command, phases, inputs, outputs, invocations, "
         "input_batch_ends, output_batch_ends)",
         ""},
        {"broken.json", "{\"tiles\": [", "document: invalid JSON: parse error at line 1, column 12", ""},
        {"invalid.json", invalid.dump(), "duplicate physical tile 4294967295",
         R"({"kind":"Invalid","message":"duplicate physical tile 4294967295","rule":"duplicate_physical_tile"})"},
    };
    // In dump's own layout, read in parts: a plan that does not decode, or that validation
    // refuses, fails as the document read whole does.
    const std::string pretty = to_json_text(test::full_application(), qor_package::JsonWriter::Style::pretty);
    // Replaces the last place where the text occurs, so everything before it stays as dump writes
    // it. The searched text must occur: otherwise rfind gives npos and replace throws
    // std::out_of_range. A change in the pretty layout, such as the space after a colon, would
    // have this effect.
    const auto pretty_with = [&](std::string_view from, std::string_view to) {
        std::string text = pretty;
        return text.replace(text.rfind(from), from.size(), to);
    };
    // Puts "Not" in front of the value, so that a kind such as Compute would become NotCompute, a
    // name that does not decode.
    const std::string bad_kind = pretty_with("\"kind\": \"", "\"kind\": \"Not");
    // The step keeps its place in the list but claims index 5 instead of 1. The value is a proper
    // number and decodes, so this case reaches validation.
    const std::string plan_out_of_order = pretty_with("\"local_index\": 1,", "\"local_index\": 5,");
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The expected message is taken from the library reading the same text whole, so the two ways
    // of reading cannot drift apart unnoticed.
    all.push_back({"bad-kind.json", bad_kind, application_from_json_text(bad_kind).error().what(), ""});
    all.push_back({"out-of-order.json", plan_out_of_order, "invalid tile profile plan", ""});
    for (const Case& c : all) {
        const std::string input = dir.path(c.name);
        write_file(input, c.text);
        // Without --json the error goes to standard error as a single line that starts with the
        // input's path, and standard output stays empty.
        const Outcome text = run_tool({"build", input, "-o", output});
        EXPECT_EQ(text.status, 1) << c.name;
        EXPECT_EQ(text.out, "") << c.name;
        EXPECT_TRUE(text.err.starts_with("qor-package: error: " + input + ": " + c.expected_error)) << text.err;
        EXPECT_EQ(lines(text.err).size(), 1u) << text.err;

        const Outcome json = run_tool({"build", "--json", input, "-o", output});
        EXPECT_EQ(json.status, 1) << c.name;
        // at(0) throws when there is no output at all, which ends the test with a failure instead
        // of reading past the end of the list.
        const auto failure = status_error(lines(json.out).at(0), input);
        EXPECT_TRUE(failure) << json.out;
        if (!c.expected_object.empty()) {
            EXPECT_EQ(Json::parse(json.out)["error"], Json::parse(c.expected_object)) << c.name;
        }
        // Nothing was written over the previous output.
        EXPECT_EQ(read_file(output), "previous content") << c.name;
    }
}

TEST_F(Cli, ImageWritesTheTileImageOrTheLookupError) {
    const std::string package = dir.path("demo.qpkg");
    const Application app = cli::demo_application();
    write_file(package, encode(app));
    const std::string image = dir.path("tile.bin");
    // The status line on success names the image file. In the failures below it names the package
    // instead, since that is the file in which the tile was not found.
    const Outcome written = run_tool({"image", package, "--tile", "66", "-o", image, "--json"});
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    EXPECT_EQ(written.out, "{\"file\":\"" + image + "\",\"ok\":true}\n");
    EXPECT_EQ(bytes_of(read_file(image)), *app.tile_image(66));

    const Outcome unknown = run_tool({"image", package, "--tile", "9", "-o", image});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "qor-package: error: " + package + ": unknown tile 9\n");
    const Outcome unknown_json = run_tool({"image", "--json", package, "--tile", "9", "-o", image});
    EXPECT_EQ(unknown_json.status, 1);
    EXPECT_EQ(unknown_json.out,
              R"({"file":")" + package + R"(","ok":false,"error":{"kind":"Invalid","message":"unknown tile 9","rule":"unknown_tile"}})" "\n");
}

// A run's output that pairs with the package but looks like another's: warned of, not refused
// (the format accepts bytes after the outputs), and the report made all the same.
TEST_F(Cli, ProfileWarnsOfARunOutputOfAnotherSize) {
    const Application app = cli::demo_application();
    const std::string package = dir.path("demo.qpkg");
    const std::string run = dir.path("run.bin");
    const std::string report = dir.path("run.qprof");
    write_file(package, encode(app));
    // The simulated output has exactly the size that the package asks for; the eight bytes added
    // below are the only difference.
    auto longer = simulate_run(app).value();
    const std::size_t size = longer.size();
    longer.resize(size + 8, 0xAB);
    write_file(run, longer);
    // The clock rate has no bearing on the warning. It must be the same 1 Hz in the library call
    // below, as it goes into the report.
    const Outcome extra = run_tool({"profile", package, run, "--clock-hz", "1", "-o", report});
    EXPECT_EQ(extra.status, 0);
    EXPECT_EQ(extra.err, fmt::format("qor-package: warning: {} holds {} bytes, where the package's outputs take {}: "
                                     "is it the output of a run of this package?\n",
                                     run, size + 8, size));
    std::vector<std::uint8_t> expected;
    // The library gets the same longer output and accepts it too, so the tool's report must be the
    // same bytes as the library's.
    ASSERT_TRUE(app.profile_report(longer, 1)->write(expected));
    EXPECT_EQ(bytes_of(read_file(report)), expected);

    // Now the size is right, so the warning about the size must not appear; the exact comparison
    // below would show it. All readings being zero gives a warning of another kind, in which the
    // 16 tiles are written as two ranges of eight.
    write_file(run, std::vector<std::uint8_t>(size, 0));
    const Outcome zeros = run_tool({"profile", package, run, "--clock-hz", "1", "-o", report});
    EXPECT_EQ(zeros.status, 0);
    EXPECT_EQ(zeros.err, "qor-package: warning: " + run + ": every cycle counter reading of 16 tiles is 0: 0-7, 64-71\n");
}

TEST_F(Cli, ProfileAndReportFollowTheLibrary) {
    const Application app = cli::demo_application();
    const std::string package = dir.path("demo.qpkg");
    const std::string run = dir.path("run.bin");
    const std::string report_file = dir.path("demo.qprof");
    const std::string trace = dir.path("trace.json");
    // The run's output from the tool's simulation, as the library simulates it.
    SimulationOptions simulation{.seed = 8};
    // These two entries have to match the --slow options below, which are written as tile, epochs
    // and factor: 3:1-2:2 is tile 3 in epochs 1 to 2 at factor 2, and 64:0:1.5 is tile 64 in epoch
    // 0 at factor 1.5. The seed must agree as well, or the bytes differ.
    simulation.slow = {{.physical_tile = 3, .epochs = *TileSelection::parse("1-2"), .factor = 2},
                       {.physical_tile = 64, .epochs = *TileSelection::parse("0"), .factor = 1.5}};
    const auto raw = simulate_run(app, simulation).value();
    write_file(package, encode(app));
    const Outcome simulated =
        run_tool({"simulate", package, "-o", run, "--seed", "8", "--slow", "3:1-2:2", "--slow", "64:0:1.5"});
    ASSERT_EQ(simulated.status, 0) << simulated.err;
    EXPECT_EQ(bytes_of(read_file(run)), raw);
    // The reference for the rest of the test: the stored report, the piped report and the JSON are
    // all compared with what the library makes of the same readings and clock rate.
    const auto expected = app.profile_report(raw, 1'330'000'000);
    ASSERT_TRUE(expected) << expected.error();

    const Outcome profiled = run_tool({"profile", package, run, "--clock-hz", "1330000000", "-o", report_file, "--json"});
    ASSERT_EQ(profiled.status, 0) << profiled.out << profiled.err;
    EXPECT_EQ(profiled.out, "{\"file\":\"" + report_file + "\",\"ok\":true}\n");
    // Kept until the failing run further down, which must leave the report file with exactly these
    // bytes.
    const auto stored = bytes_of(read_file(report_file));
    std::vector<std::uint8_t> expected_bytes;
    ASSERT_TRUE(expected->write(expected_bytes));
    EXPECT_EQ(stored, expected_bytes);
    // The package from standard input, the report to standard output: the same bytes.
    const Outcome piped = run_tool({"profile", "-", run, "--clock-hz", "1330000000", "-o", "-"}, text_of(encode(app)));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(bytes_of(piped.out), expected_bytes);

    const Outcome json = run_tool({"report", "--json", report_file});
    ASSERT_EQ(json.status, 0) << json.err;
    // The JSON is decoded and compared as a report, so the check does not depend on its layout.
    const auto decoded = qor_package::report_from_json_text(json.out);
    ASSERT_TRUE(decoded) << decoded.error().what();
    EXPECT_EQ(*decoded, *expected);

    const Outcome summary = run_tool({"report", report_file});
    ASSERT_EQ(summary.status, 0) << summary.err;
    // 192 steps on 16 tiles are 12 for each tile, and 1330000000 Hz is shown as 1.33 GHz.
    EXPECT_TRUE(summary.out.starts_with("profile report: 16 tiles, 192 steps, clock 1.33 GHz\n")) << summary.out;
    // The demo is expected to contain a step during which the 32-bit counter passes its limit, so
    // that its end reading is below its start. Changes to the demo must keep such a step.
    EXPECT_NE(summary.out.find("(counter wrapped)"), std::string::npos);

    const Outcome traced = run_tool({"report", "--chrome-trace", trace, report_file});
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out, "");
    const Json events = Json::parse(read_file(trace))["traceEvents"];
    std::size_t complete = 0;
    // Events of phase X are the slices with a duration. The others, such as thread names, are not
    // counted.
    for (const Json& event : events) complete += event["ph"] == "X" ? 1 : 0;
    EXPECT_EQ(complete, 192u + 144u);  // steps and exchange activities

    // A run output one byte short: the error names the run output.
    write_file(run, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size() - 1));
    const Outcome short_run = run_tool({"profile", "--json", package, run, "--clock-hz", "1", "-o", report_file});
    EXPECT_EQ(short_run.status, 1);
    EXPECT_EQ(short_run.out, R"({"file":")" + run +
                                 R"(","ok":false,"error":{"kind":"Invalid","message":"profile binding exceeds runtime output",)"
                                 R"("rule":"profile_binding_exceeds_runtime_output"}})"
                                 "\n");
    EXPECT_EQ(bytes_of(read_file(report_file)), stored);
    // A new output is not created, and no temporary file is left beside it.
    const std::string fresh = dir.path("fresh.qprof");
    EXPECT_EQ(run_tool({"profile", package, run, "--clock-hz", "1", "-o", fresh}).status, 1);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(fresh).parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // The exact list shows both that the failed run made no report and that it left no temporary
    // file. A file that this test writes earlier in the directory has to be added here, in sorted
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"demo.qpkg", "demo.qprof", "run.bin", "trace.json"}));
    // A package that does not read: the error names the package.
    const Outcome bad_package = run_tool({"profile", "--json", run, run, "--clock-hz", "1", "-o", report_file});
    EXPECT_EQ(bad_package.status, 1);
    EXPECT_TRUE(status_error(lines(bad_package.out).at(0), run));
}

TEST_F(Cli, ReportRefusesWhatIsNotAReport) {
    const std::string not_report = dir.path("not-a-report");
    // The length is given because the bytes contain zeros: without it the view would end at the
    // first one and hold a single byte.
    write_file(not_report, std::string_view("\x01\x00\x00\x00\xff\xff\xff\x0f", 8));
    for (const auto& args : std::vector<std::vector<std::string>>{{"report", not_report},
                                                                   {"report", "--json", not_report},
                                                                   {"report", "--chrome-trace", dir.path("t.json"), not_report}}) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 1) << args.back();
        // Each argument list has at least two entries, so the index is valid. With --json the
        // error is a status line on standard output; the text and trace forms put it on standard
        // error.
        if (args[1] == "--json") {
            EXPECT_TRUE(status_error(lines(outcome.out).at(0), not_report));
        } else {
            EXPECT_TRUE(outcome.err.starts_with("qor-package: error: " + not_report + ": ")) << outcome.err;
        }
    }
    // The trace file must not be created when the report cannot be read.
    EXPECT_FALSE(std::filesystem::exists(dir.path("t.json")));
}

// The demo's package, its profile report, and the report as the library builds it.
struct DemoFiles {
    std::string package;
    std::string report;
    ProfileReport expected;
};

// Gives tests a matching pair of files made by the library alone, so that they do not depend on
// the tool's profile command. The report uses the demo's clock rate, which the summaries show as
// 1.33 GHz.
DemoFiles write_demo(const ScratchDirectory& dir) {
    const Application app = cli::demo_application();
    DemoFiles files{dir.path("demo.qpkg"), dir.path("demo.qprof"), {}};
    write_file(files.package, encode(app));
    files.expected = *app.profile_report(simulate_run(app).value(), cli::demo_clock_hz);
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(files.expected.write(bytes));
    write_file(files.report, bytes);
    return files;
}

// Every file of a directory and its content.
std::map<std::string, std::string> directory_contents(const std::string& directory) {
    // Taken before and after a command, two of these maps reveal a file that was created, removed,
    // renamed or changed. The map sorts by name, so the order in which the directory is listed
    // does not matter. It looks at one level and reads each entry as a file.
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        contents[entry.path().filename().string()] = read_file(entry.path().string());
    }
    return contents;
}

// An output that is one of the inputs, whatever path names it (standard input too), or two
// outputs that are one file: refused before anything is read or written.
TEST_F(Cli, RefusesAnOutputThatIsAnInputOrNamedTwice) {
    const DemoFiles demo = write_demo(dir);
    const std::string run = dir.path("run.bin");
    write_file(run, simulate_run(cli::demo_application()).value());
    const std::string json = dir.path("demo.json");
    // The content hardly matters, since the clash must be found before the document is read.
    write_file(json, "{}");
    // Another spelling of the package's path. Comparing the two strings would not find the clash;
    // the tool has to see that they lead to the same file.
    const std::string package_again = dir.path("./demo.qpkg");
    // Nothing is written here beforehand, so when it is named for two outputs there is no existing
    // file to compare. The clash has to be found from the paths.
    const std::string database = dir.path("out.db");
    // Each refusal gives the paths as they were typed, with the option that named the output, and
    // for two outputs the option of each.
    const struct {
        std::vector<std::string> args;
        std::string refusal;
    } cases[] = {
        {{"image", demo.package, "--tile", "0", "-o", package_again},
         "output " + package_again + " (-o) is also the input " + demo.package},
        {{"report", "--sqlite", demo.report, demo.report},
         "output " + demo.report + " (--sqlite) is also the input " + demo.report},
        {{"report", "--chrome-trace", demo.report, demo.report},
         "output " + demo.report + " (--chrome-trace) is also the input " + demo.report},
        {{"report", "--html", demo.report, demo.report},
         "output " + demo.report + " (--html) is also the input " + demo.report},
        {{"report", "--html", database, "--chrome-trace", database, demo.report},
         "output " + database + " (--html) is also the output " + database + " (--chrome-trace)"},
        {{"profile", demo.package, run, "--clock-hz", "1000", "-o", run},
         "output " + run + " (-o) is also the input " + run},
        {{"build", json, "-o", json}, "output " + json + " (-o) is also the input " + json},
        {{"dump", demo.package, "-o", demo.package},
         "output " + demo.package + " (-o) is also the input " + demo.package},
        {{"report", "--sqlite", database, "--chrome-trace", database, demo.report},
         "output " + database + " (--sqlite) is also the output " + database + " (--chrome-trace)"},
    };
    // Taken once for all cases. Each must leave the directory like this, which also proves that
    // out.db is not created.
    const auto before = directory_contents(dir.path(""));
    for (const auto& c : cases) {
        const Outcome outcome = run_tool(c.args);
        // Status 2 marks a command that was refused as it was given, where a file that cannot be
        // read or is invalid gives 1.
        EXPECT_EQ(outcome.status, 2) << c.refusal;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "qor-package: error: " + c.refusal + "\n");
        EXPECT_EQ(directory_contents(dir.path("")), before) << c.refusal;
    }

    // Standard input redirected from the output.
    const Outcome redirected = run_program(
        "/bin/sh", {"-c", std::string("exec \"$0\" dump - -o \"$1\" <\"$1\""), QOR_PACKAGE_TOOL, demo.package});
    // The shell opened the package for standard input, so the tool got "-" and no path for it. The
    // clash can be found by comparing the open file with the output, and the message calls the
    // input "standard input" for lack of a name.
    EXPECT_EQ(redirected.status, 2);
    EXPECT_EQ(redirected.err, "qor-package: error: output " + demo.package + " (-o) is also the input standard input\n");
    // With --json, the refusal is the output's status line.
    const Outcome json_status = run_tool({"image", "--json", demo.package, "--tile", "0", "-o", demo.package});
    EXPECT_EQ(json_status.status, 2);
    EXPECT_EQ(json_status.err, "");
    EXPECT_EQ(status_error(lines(json_status.out).at(0), demo.package),
              cli::Failure(cli::ToolRefusal{"output " + demo.package + " (-o) is also the input " + demo.package,
                                            cli::ToolRule::output_is_an_input}));
    EXPECT_EQ(directory_contents(dir.path("")), before);
}

// Standard output is an output of every command: redirected onto an input (appended to it,
// or opened on it for reading and writing), it is refused before anything is read, whatever
// the command, and the refusal goes to stderr even with --json.
TEST_F(Cli, RefusesStandardOutputRedirectedOntoAnInput) {
    const DemoFiles demo = write_demo(dir);
    const std::string report = demo.report, package = demo.package;
    // The second member repeats the input on its own because the shell script needs it once more,
    // as the target of the redirection.
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"stats", report}, report},
        {{"report", "--json", report}, report},
        {{"report", report}, report},
        {{"balance", report}, report},
        {{"compare", report, report}, report},
        {{"info", package}, package},
        {{"size", "--json", package}, package},
        {{"validate", "--json", package}, package},
        {{"diff", package, package}, package},
        {{"dump", package}, package},
    };
    const auto before = directory_contents(dir.path(""));
    for (const auto& c : cases) {
        // Neither form cuts the file short when the shell opens it. A plain > would empty the
        // input before the tool had even started, and there would be nothing left to protect.
        for (const std::string redirection : {">>", "1<>"}) {
            std::string script = "exec \"$0\"";
            // For stats with one report the script becomes: exec "$0" "$1" "$2" >>"$3". There $0
            // is the tool, $1 is stats, $2 the report and $3 the input again. The quotes keep each
            // path in one piece, whatever characters it holds.
            for (std::size_t i = 0; i < c.args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
            script += " " + redirection + "\"$" + std::to_string(c.args.size() + 1) + "\"";
            std::vector<std::string> args{"-c", script, QOR_PACKAGE_TOOL};
            args.insert(args.end(), c.args.begin(), c.args.end());
            // Must come last: its position is the number that the redirection refers to, one after
            // the command's own arguments.
            args.push_back(c.input);
            // Because of exec the tool takes the shell's place, so the status seen here is the
            // tool's own.
            const Outcome outcome = run_program("/bin/sh", args);
            EXPECT_EQ(outcome.status, 2) << c.args[0] << " " << redirection;
            // Even the cases with --json report on standard error, since a status line on standard
            // output would itself be written into the input.
            EXPECT_EQ(outcome.err, "qor-package: error: output standard output is also the input " + c.input + "\n")
                << c.args[0] << " " << redirection;
            EXPECT_EQ(directory_contents(dir.path("")), before) << c.args[0] << " " << redirection;
        }
    }
    // Standard output that is a file of its own, or the one an output names, is no clash.
    const std::string summary = dir.path("summary.txt");
    EXPECT_EQ(run_program("/bin/sh", {"-c", "exec \"$0\" stats \"$1\" >\"$2\"", QOR_PACKAGE_TOOL, report, summary})
                  .status,
              0);
    const std::string trace = dir.path("trace.json");
    // The option and the redirection lead to the same file, but this is one output under two names
    // and not an output that hits an input, so it is allowed. The file must then parse as a single
    // JSON document, with nothing else printed into it.
    const Outcome same = run_program(
        "/bin/sh", {"-c", "exec \"$0\" report --chrome-trace /dev/stdout \"$1\" >\"$2\"", QOR_PACKAGE_TOOL, report, trace});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(Json::parse(read_file(trace))["traceEvents"].is_array(), true);
    // Standard output a pipe (as run_tool makes it): /dev/stdout is written in place.
    const Outcome piped = run_tool({"dump", package, "-o", "/dev/stdout"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, run_tool({"dump", package}).out);
}

TEST_F(Cli, EachKindOfFileIsRecognisedWhereTheOtherIsExpected) {
    const DemoFiles demo = write_demo(dir);
    // A package reads as a report (the formats have no magic number): report refuses it, with
    // the library's message and the tool's advice after it (in --json, a field of its own).
    const std::string refused = demo.package + " is an application package, not a profile report";
    const std::string advice = "qor-package profile makes a report from a package and a run's output";
    const Outcome report = run_tool({"report", demo.package});
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.out, "");
    // In text the advice follows the library's message in parentheses. In JSON it is kept apart,
    // so that the error object stays equal to what the library returns.
    EXPECT_EQ(report.err, "qor-package: error: " + refused + " (" + advice + ")\n");
    const Outcome report_json = run_tool({"report", "--json", demo.package});
    EXPECT_EQ(report_json.status, 1);
    EXPECT_EQ(status_error(lines(report_json.out).at(0), demo.package),
              cli::Failure(PackageError::invalid(InvalidRule::package_given_for_report, refused)));
    EXPECT_EQ(Json::parse(lines(report_json.out).at(0))["hint"], advice);
    const Outcome trace = run_tool({"report", "--chrome-trace", dir.path("t.json"), demo.package});
    EXPECT_EQ(trace.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("t.json")));

    // A report where a package is expected: the package reader's error, then what the file is
    // (in --json, a field of its own).
    const std::string hint = demo.report + " is a profile report, not an application package; qor-package report reads it";
    // validate writes its verdicts to standard output, errors included; info, below, has the same
    // words on standard error after the tool's prefix.
    const Outcome validated = run_tool({"validate", demo.report});
    EXPECT_EQ(validated.status, 1);
    EXPECT_EQ(validated.out, demo.report + ": error: incompatible package header (" + hint + ")\n");
    const Outcome validated_json = run_tool({"validate", "--json", demo.report});
    const std::string status_line = lines(validated_json.out).at(0);
    EXPECT_EQ(status_error(status_line, demo.report),
              cli::Failure(PackageError::invalid(InvalidRule::incompatible_package_header, "incompatible package header")));
    EXPECT_EQ(Json::parse(status_line)["hint"], hint);
    const Outcome info = run_tool({"info", demo.report});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "qor-package: error: " + demo.report + ": incompatible package header (" + hint + ")\n");

    // A package with a damaged header is still a package: the library's message alone.
    const std::string damaged = dir.path("damaged.qpkg");
    // Called directly because capnp_encode always writes format version 5, and this header needs
    // version 4.
    const Outcome encoded = run_program(QOR_PACKAGE_CAPNP_TOOL, {"encode", QOR_PACKAGE_SCHEMA, "Application"},
                                        "(formatVersion = 4, compilerVersion = \"x\", target = \"qor21\")");
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    write_file(damaged, encoded.out);
    const Outcome damaged_json = run_tool({"validate", "--json", damaged});
    EXPECT_EQ(damaged_json.status, 1);
    // The whole object is compared, so a hint would make this fail: the file is a package after
    // all, and there is no advice to give about it.
    EXPECT_EQ(Json::parse(damaged_json.out), Json::parse(R"({"file":")" + damaged + R"(","ok":false,"error":)"
                                                         R"({"kind":"Invalid","message":"incompatible package header",)"
                                                         R"("rule":"incompatible_package_header"}})"));
    EXPECT_EQ(run_tool({"info", damaged}).err, "qor-package: error: " + damaged + ": incompatible package header\n");
    // Files of neither kind say what they are.
    const std::string empty = dir.path("empty.qpkg");
    write_file(empty, "");
    // The message has two parts: the reader's own words, and in parentheses the plain fact that
    // the file is empty.
    const Outcome emptied = run_tool({"image", empty, "--tile", "0", "-o", dir.path("image.bin")});
    EXPECT_EQ(emptied.err, "qor-package: error: " + empty + ": capnp error (failed): Message ends prematurely in first "
                           "segment table. (" + empty + " is empty)\n");
    const std::string text = dir.path("stats.json");
    write_file(text, R"({"tiles": []})");
    const Outcome stated = run_tool({"stats", "--json", text});
    EXPECT_EQ(Json::parse(lines(stated.out).at(0))["hint"],
              text + " is not a Cap'n Proto message: neither an application package nor a profile report");
    // The probe stays out of the log: only the report is read.
    const Outcome logged = run_tool({"--log-level", "trace", "report", demo.report});
    EXPECT_EQ(logged.status, 0);
    EXPECT_EQ(logged.err.find("application package"), std::string::npos) << logged.err;
}

TEST_F(Cli, ReportTilesLooksAtPartOfTheDevice) {
    const DemoFiles demo = write_demo(dir);
    ProfileReport part = demo.expected;
    // The demo has tiles 0 to 7 and 64 to 71. Keeping tile 1 and everything from 66 up leaves 1
    // and 66 to 71, which are seven tiles.
    std::erase_if(part.tiles, [](const TileProfile& tile) { return tile.physical_tile != 1 && tile.physical_tile < 66; });
    ASSERT_EQ(part.tiles.size(), 7u);

    // The selection is given out of order, yet the result must equal the reduced report, whose
    // tiles keep the order of the full one. A selection picks tiles and does not rearrange them.
    const Outcome json = run_tool({"report", "--json", "--tiles", "66-71,1", demo.report});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(qor_package::report_from_json_text(json.out), part);

    // 66 to 71 exist and 72 to 200 do not. One absent tile is enough to refuse the command, and
    // the message lists just the absent part of the range.
    const Outcome summary = run_tool({"report", "--tiles", "1,66-200", demo.report});
    EXPECT_EQ(summary.status, 1);  // 72-200 are not in the report
    EXPECT_EQ(summary.err, "qor-package: error: " + demo.report + ": tiles not in the report: 72-200\n");
    // Tile 3 exists and is left out of the message. 9 and 8 were given apart and in reverse, and
    // come back joined as 8-9, ahead of 100-102.
    const Outcome missing_json = run_tool({"report", "--json", "--tiles", "3,9,100-102,8", demo.report});
    EXPECT_EQ(missing_json.status, 1);
    EXPECT_EQ(status_error(lines(missing_json.out).at(0), demo.report),
              cli::Failure(PackageError::invalid(InvalidRule::tiles_not_in_report, "tiles not in the report: 8-9,100-102")));

    const Outcome shown = run_tool({"report", "--tiles", "1,66-71", demo.report});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Seven tiles of 12 steps each give 84; the counts are those of the selection and not of the
    // whole report.
    EXPECT_TRUE(shown.out.starts_with("profile report: 7 tiles, 84 steps, clock 1.33 GHz\n")) << shown.out;
    EXPECT_EQ(shown.out.find("\ntile 0:"), std::string::npos);

    const std::string trace_file = dir.path("part.json");
    const Outcome traced = run_tool({"report", "--chrome-trace", trace_file, "--tiles", "66-71,1", demo.report});
    ASSERT_EQ(traced.status, 0) << traced.err;
    const Json trace = Json::parse(read_file(trace_file));
    std::set<std::string> threads;
    for (const Json& event : trace["traceEvents"]) {
        // A tile may have further threads for its exchange activities, with "exchange" in the
        // name. They are passed over, so that the set holds one name per tile.
        if (event["name"] == "thread_name" && event["args"]["name"].get<std::string>().find("exchange") == std::string::npos) {
            threads.insert(event["args"]["name"]);
        }
    }
    EXPECT_EQ(threads, (std::set<std::string>{"tile 1", "tile 66", "tile 67", "tile 68", "tile 69", "tile 70",
                                              "tile 71"}));
}

TEST_F(Cli, ATraceNamedGzIsWrittenAsGzip) {
    const DemoFiles demo = write_demo(dir);
    const std::string plain = dir.path("trace.json");
    const std::string packed = dir.path("trace.json.gz");
    ASSERT_EQ(run_tool({"report", "--chrome-trace", plain, demo.report}).status, 0);
    const Outcome gzipped = run_tool({"report", "--chrome-trace", packed, demo.report});
    ASSERT_EQ(gzipped.status, 0) << gzipped.err;
    const std::string compressed = read_file(packed);
    // A gzip file has a header of at least 10 bytes and a trailer of 8, so a size above 18 means
    // that there is compressed data between them.
    ASSERT_GT(compressed.size(), 18u);
    EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");  // the gzip magic number
    // A trace repeats the same keys in each event and packs well. The wide margin of a quarter
    // makes sure that the data was really compressed and not just wrapped.
    EXPECT_LT(compressed.size(), read_file(plain).size() / 4);
    EXPECT_EQ(gunzip(compressed), read_file(plain));
    // On several threads: the same JSON, and a gzip stream of it.
    const std::string threaded = dir.path("threaded.json");
    ASSERT_EQ(run_tool({"report", "--jobs", "4", "--chrome-trace", threaded, demo.report}).status, 0);
    // Overwrites the first compressed file. What is compared afterwards is the unpacked text,
    // since work split between threads may lead to other compressed bytes for the same content.
    ASSERT_EQ(run_tool({"report", "--jobs", "4", "--chrome-trace", packed, demo.report}).status, 0);
    EXPECT_EQ(read_file(threaded), read_file(plain));
    EXPECT_EQ(gunzip(read_file(packed)), read_file(plain));
}

// A Perfetto trace: packets deflated in bundles (compressed_packets), or plain packets gzipped whole for a name ending .gz; a
// window of epochs without --chrome-trace; one output on standard output at a time.
TEST_F(Cli, APerfettoTraceIsCompressedInBundlesOrGzippedWhole) {
    const DemoFiles demo = write_demo(dir);
    const std::string bundled = dir.path("run.pftrace");
    const std::string packed = dir.path("run.pftrace.gz");
    ASSERT_EQ(run_tool({"report", "--perfetto", bundled, demo.report}).status, 0);
    // Checks two things in one run: compression of the whole file, chosen by the name, and a
    // window of epochs applied to this kind of trace.
    const Outcome gzipped = run_tool({"report", "--perfetto", packed, "--epochs", "1", demo.report});
    ASSERT_EQ(gzipped.status, 0) << gzipped.err;
    const std::string compressed = read_file(bundled);
    ASSERT_GT(compressed.size(), 4u);
    EXPECT_EQ(compressed[0], '\x0a');  // Trace.packet
    // The length is a varint with 7 bits per byte, where the top bit says that another byte
    // follows. It starts at index 1, after the tag. A length of 300 is stored as 0xac 0x02: the
    // first byte has the top bit and the second does not, so the body starts at 3. Lengths up to
    // 2097151, which take three bytes, are covered.
    const std::size_t body = compressed[1] & 0x80 ? (compressed[2] & 0x80 ? 4 : 3) : 2;  // after the packet's length
    EXPECT_EQ(compressed.substr(body, 2), "\xaa\x08");  // the tag of field 133 (zstd), length-delimited
    // Inside the gzip stream the packets are plain, so step names can be searched for as text. The
    // bundled file would not allow that.
    const std::string plain = gunzip(read_file(packed));
    ASSERT_GT(plain.size(), 2u);
    EXPECT_EQ(plain[0], '\x0a');
    EXPECT_EQ(plain.find("conv1"), std::string::npos) << "conv1 is a step of epoch 0 only";
    EXPECT_NE(plain.find("conv2"), std::string::npos);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"report", "--perfetto", "-", "--json", demo.report},
             {"report", "--perfetto", "-", "--chrome-trace", "-", demo.report},
             {"report", "--perfetto", "-", "--html", "-", demo.report}}) {
        const Outcome refused = run_tool(args);
        // Standard output can carry one result at a time, so each pair is refused as a usage
        // error, with one message for all of them.
        EXPECT_EQ(refused.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(refused.err, "qor-package: error: --perfetto - cannot be combined with --json, --chrome-trace - or "
                               "--html - (both write standard output)\n");
    }
}

TEST_F(Cli, TruncatedAndRandomInputIsAnErrorNeverACrash) {
    const auto package = encode(cli::demo_application());
    std::vector<std::string> files;
    // The fixed seed gives the same files on every run. The generator's sequence is set by the
    // standard, and the values are reduced with % instead of the library's distributions, whose
    // results may differ between implementations.
    std::mt19937_64 random(42);
    // Files are numbered in the order they are added, and the tests of the output further down
    // rely on that order.
    const auto add = [&](std::string_view bytes) {
        files.push_back(dir.path("input-" + std::to_string(files.size())));
        write_file(files.back(), bytes);
    };
    const std::string_view whole(reinterpret_cast<const char*>(package.data()), package.size());
    // Lengths 0, 7, 14 and so on up to 4095 make 586 files. The step of 7 does not divide the
    // 8-byte word, so the cuts fall at every offset within a word. The package must be longer than
    // the longest prefix, or a complete one would be among them.
    for (std::size_t length = 0; length < 4096; length += 7) add(whole.substr(0, length));
    const std::size_t prefixes = files.size();
    for (int i = 0; i < 200; ++i) {
        std::string flipped(whole);
        // Flips one to four bits, depending on i, within the first 512 bytes, where the message's
        // structure begins. The package must be at least that long.
        for (int k = 0; k < 1 + i % 4; ++k) flipped[random() % 512] ^= static_cast<char>(1 << (random() % 8));
        add(flipped);
    }
    for (int i = 0; i < 100; ++i) {
        // Between 0 and 599 bytes of noise; an empty file is possible.
        std::string noise(random() % 600, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        add(noise);
    }
    std::vector<std::string> args{"validate", "--json"};
    args.insert(args.end(), files.begin(), files.end());
    // All 886 files go through one process. If any of them brought it down, the signal or the
    // number of lines would show it, and the last line printed would point to the file.
    const Outcome validated = run_tool(args);
    EXPECT_EQ(validated.signal, 0);
    EXPECT_EQ(validated.status, 1);
    const auto status_lines = lines(validated.out);
    ASSERT_EQ(status_lines.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto error = status_error(status_lines[i], files[i]);
        // An error is required of the prefixes alone. A flipped bit can land where it does no
        // harm, or a second flip can undo the first, so for the other files the shape of the
        // status line is all that is checked.
        if (i < prefixes) {
            EXPECT_TRUE(error) << "a prefix of " << i * 7 << " bytes read as a package";
        }
    }

    // Every subcommand that reads a file fails cleanly on noise.
    const std::string noise = files.back();
    const std::string out = dir.path("out");
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"dump", noise},
             {"info", noise},
             {"build", noise, "-o", out},
             {"image", noise, "--tile", "0", "-o", out},
             {"profile", noise, noise, "--clock-hz", "1", "-o", out},
             {"report", noise},
             {"report", "--json", noise}}) {
        const Outcome outcome = run_tool(command);
        EXPECT_EQ(outcome.signal, 0) << command[0];
        EXPECT_EQ(outcome.status, 1) << command[0] << ": " << outcome.err;
        // The usual C++ runtime prints this word when an exception is not caught, so it would
        // betray a failure that was not handled even if the status looked right.
        EXPECT_EQ(outcome.err.find("terminate"), std::string::npos) << outcome.err;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// Package files are mapped and build's input is streamed; other inputs take other ways: a
// directory is refused by name, a named pipe is read as standard input is.
TEST_F(Cli, InputsThatAreNotRegularFiles) {
    const std::string directory = dir.path("");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"validate", directory}, {"info", directory}, {"dump", directory},
          {"image", directory, "--tile", "0", "-o", dir.path("image.bin")},
          {"build", directory, "-o", dir.path("built.qpkg")}}) {
        const Outcome outcome = run_tool(command);
        EXPECT_EQ(outcome.status, 1) << command[0];
        // The two streams are joined because validate reports on standard output and the other
        // commands on standard error.
        EXPECT_NE((outcome.out + outcome.err).find(": i/o error: Is a directory (os error 21)"), std::string::npos)
            << command[0] << ": " << outcome.out << outcome.err;
    }

    // More than 256 KiB, which is above the usual capacity of a Linux pipe. The tool has to read
    // in several steps while the writer is still at work.
    const std::vector<std::uint8_t> package = encode(large_segments());
    const std::string fifo = dir.path("package.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a named pipe for writing waits until someone opens it for reading, so the write
    // needs a thread of its own, started before the tool.
    std::thread writer([&] { write_file(fifo, package); });
    const Outcome imaged = run_tool({"image", fifo, "--tile", "0", "-o", "-"});
    // Joined before the assertion: a failed ASSERT returns from the test at once, and destroying a
    // thread that has not been joined ends the whole test program.
    writer.join();
    ASSERT_EQ(imaged.status, 0) << imaged.err;
    EXPECT_EQ(bytes_of(imaged.out), *large_segments().tile_image(0));
}

TEST_F(Cli, ErrorLinesNameTheFileAndEscapeWhatCameFromIt) {
    // The name holds a real escape character, which a terminal would take as the start of a colour
    // command. In the expected error it is spelled out as the four characters \x1b.
    const std::string missing = dir.path("no\x1b[31mfile");
    const Outcome dumped = run_tool({"dump", missing});
    EXPECT_EQ(dumped.status, 1);
    EXPECT_EQ(dumped.out, "");
    EXPECT_EQ(dumped.err, "qor-package: error: " + dir.path("no\\x1b[31mfile") +
                              ": i/o error: No such file or directory (os error 2)\n");

    // A binding name with a control character reaches the terminal escaped.
    const std::string package = dir.path("escape.qpkg");
    // The two inputs share a name because the resulting error quotes it, which brings the control
    // character into the message.
    write_file(package, capnp_encode("compilerVersion = \"x\", tiles = [(physicalTile = 0)], "
                                     "inputs = [(name = \"in\\x07put\"), (name = \"in\\x07put\")]"));
    const Outcome validated = run_tool({"validate", package});
    EXPECT_EQ(validated.out, package + ": error: empty or duplicate binding in\\x07put\n");
    const Outcome json = run_tool({"validate", "--json", package});
    // In JSON the message keeps the real character, here \a. The spelled-out form is for
    // terminals; a program that parses the line gets the name as it is in the package.
    EXPECT_EQ(Json::parse(json.out)["error"]["message"], "empty or duplicate binding in\aput");
}

TEST_F(Cli, InfoSummarizesThePackage) {
    const std::string package = dir.path("demo.qpkg");
    write_file(package, encode(cli::demo_application()));
    const Outcome info = run_tool({"info", package});
    ASSERT_EQ(info.status, 0) << info.err;
    // The numbers agree with each other: 16 by 13 values of 4 bytes are 832 bytes, and 192 steps
    // on 16 tiles are 12 for each. A change to the demo has to be carried over to these strings.
    for (const char* expected : {"compiler     \"qorc 2.4.1 (demo)\"", "tiles        16 (physical 0-7, 64-71), 64 segments",
                                 "0x4c000..0x71000", "output  \"profile.cycles\" u32 [16, 13]: 16 slices, 832 bytes",
                                 "call \"host.load_input\": command 1, phases 2, 1 invocations, 4 inputs in batches 0-1, 2-3",
                                 "profile plan 16 tiles (physical 0-7, 64-71), 192 steps",
                                 "region \"exchange.buffers\" on any tile"}) {
        EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;
    }
}

TEST_F(Cli, LogLevelShowsTheLibrarysEventsOnStderr) {
    const std::string package = dir.path("sample.qpkg");
    write_file(package, encode(tests::sample()));
    // Without the option, a successful run must leave standard error empty.
    const Outcome quiet = run_tool({"validate", package});
    EXPECT_EQ(quiet.err, "");
    // The option stands before the subcommand here and at the very end in the trace run below;
    // both places must work.
    const Outcome logged = run_tool({"--log-level", "info", "validate", package});
    EXPECT_EQ(logged.status, 0);
    EXPECT_NE(logged.err.find("qor-package: INFO qor_package: reading application package\n"), std::string::npos)
        << logged.err;
    EXPECT_NE(logged.err.find("application package read tiles=1 compiler=0.1.0\n"), std::string::npos) << logged.err;
    const Outcome trace = run_tool({"image", package, "--tile", "0", "-o", dir.path("img"), "--log-level", "trace"});
    EXPECT_NE(trace.err.find("reconstructing tile image physical_tile=0 load_base=0x4c000 image_bytes=8"),
              std::string::npos)
        << trace.err;
}

TEST_F(Cli, UsageErrorsExitWithTwo) {
    const std::string package = dir.path("sample.qpkg");
    write_file(package, encode(tests::sample()));
    // Here it is enough that the status is 2 and that something is said; the wording is checked in
    // the tests that follow. The files named x are not created, as parsing fails first. 4294967296
    // is one more than 32 bits can hold, and build cannot send both its package and its status
    // line to standard output.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"validate"},
        {"validate", "--bogus", package},
        {"image", package, "--tile", "-1", "-o", "x"},
        {"image", package, "--tile", "4294967296", "-o", "x"},
        {"image", package, "--tile", "0"},
        {"profile", package, package, "--clock-hz", "1.5e9", "-o", "x"},
        {"build", package, "--json", "-o", "-"},
        {"--log-level", "loud", "validate", package},
        {"report", package, "--tiles", "5-2"},
        {"report", package, "--tiles", "1,,2"},
        {"report", package, "--tiles", "0x10"},
        {"report", package, "--tiles", "4294967296"},
    };
    for (const auto& args : cases) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 2) << testing::PrintToString(args) << outcome.err;
        EXPECT_NE(outcome.err, "") << testing::PrintToString(args);
    }
    EXPECT_EQ(run_tool({"--help"}).status, 0);
}

TEST_F(Cli, AWordWhereTheSubcommandGoesIsNamedWhenUnknown) {
    // The literal with the escape character is written in two pieces because a hexadecimal escape
    // takes every hex digit that follows: in one piece the a of "ats" would become part of the
    // number. The second case shows that names are case-sensitive and that the value of
    // --log-level is not mistaken for the subcommand.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"statistics", "demo.qprof"}, "unknown subcommand 'statistics'"},
        {{"--log-level", "info", "Validate"}, "unknown subcommand 'Validate'"},
        {{"st\x1b" "ats"}, "unknown subcommand 'st\\x1bats'"},
        {{}, "missing subcommand"},
        {{"--bogus"}, "unknown option --bogus"},
    };
    for (const auto& [args, message] : cases) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(outcome.err, "qor-package: error: " + message + "\nRun with --help for more information.\n");
    }
}

// Each kind of mistake on the command line, told by the subcommand and the option it concerns.
TEST_F(Cli, OptionErrorsNameTheSubcommandAndTheOption) {
    const DemoFiles demo = write_demo(dir);
    const std::string& report = demo.report;
    const std::string& package = demo.package;
    // Each command line has the exact message it must produce. The subcommand comes first, except
    // for a --log-level given before it. An option given in its short and long form counts as
    // given twice and is named by the long one. The upper limits are the largest 64-bit and 32-bit
    // numbers, 18446744073709551615 and 4294967295.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"compare", "--tiles", "0", report, report}, "compare: unknown option --tiles"},
        {{"validate", "--tiles=0", package}, "validate: unknown option --tiles"},
        {{"image", package, "--tlie", "0", "-o", "x"}, "image: unknown option --tlie"},  // not "missing --tile"
        {{"stats", "--tiles", "0", "--tiles", "1", report}, "stats: --tiles given twice"},
        {{"image", package, "--tile", "0", "-o", "a", "--output", "b"}, "image: --output given twice"},
        {{"stats", "--top", "99999999999999999999999", report},
         "stats: --top 99999999999999999999999 is out of range (1 to 18446744073709551615)"},
        {{"stats", "--top", "0", report}, "stats: --top 0 is out of range (1 to 18446744073709551615)"},
        {{"image", package, "--tile", "4294967296", "-o", "x"},
         "image: --tile 4294967296 is out of range (0 to 4294967295)"},
        {{"image", package, "--tile", "-1", "-o", "x"}, "image: --tile -1 is out of range (0 to 4294967295)"},
        {{"profile", package, report, "--clock-hz", "1.5e9", "-o", "x"}, "profile: --clock-hz 1.5e9 is not a whole number"},
        {{"demo", "--seed", "", "x"}, "demo: --seed '' is not a whole number"},
        {{"simulate", package, "-o", "x", "--slow", "3:1"}, "simulate: --slow 3:1 is not TILE:EPOCHS:FACTOR (such as 700:3-4:2)"},
        {{"demo", "--slow", "3:1-:2", "x"},
         "demo: --slow 3:1-:2 has epochs that are not a list: '1-' is not a tile number or a range of them (such as "
         "0-63,100,200-207)"},
        {{"simulate", package, "-o", "x", "--slow", "3:1:1e3"},
         "simulate: --slow 3:1:1e3 has a factor that is not a number above 0 and at most 1000"},
        {{"stats", "--by", "operations", report},
         "stats: --by operations is not one of operation, kernel, kind, tile, phase, epoch"},
        {{"stats", "--json=maybe", report}, "stats: --json=maybe is not true or false"},
        {{"report", "--tiles", "5-2", report}, "report: --tiles 5-2 is not a list of tiles: the range '5-2' goes backwards"},
        {{"--log-level", "loud", "validate", package}, "--log-level loud is not one of off, error, warn, info, debug, trace"},
        {{"compare", "--fail-above", "-5", report, report}, "compare: --fail-above -5 is not a percentage (such as 5 or 2.5)"},
        {{"compare", "--fail-above", "1e3", report, report}, "compare: --fail-above 1e3 is not a percentage (such as 5 or 2.5)"},
        {{"compare", "--fail-above", "nan", report, report}, "compare: --fail-above nan is not a percentage (such as 5 or 2.5)"},
        {{"compare", "--fail-above", "1.2.3", report, report}, "compare: --fail-above 1.2.3 is not a percentage (such as 5 or 2.5)"},
        {{"compare", "--fail-above", "2000000", report, report}, "compare: --fail-above 2000000 is out of range (0 to 1000000)"},
        {{"compare", report}, "compare: missing argument NEW"},
        {{"compare", report, "--"}, "compare: missing argument NEW after --"},
        {{"compare", "--", report}, "compare: missing argument BASE before --"},
        {{"compare", report, "--", report, "--", report}, "compare: -- given twice"},
        {{"validate"}, "validate: missing argument FILE"},
        {{"image", package, "-o", "x"}, "image: missing option --tile"},
        {{"compare", report, report, "third"}, "compare: unexpected argument third"},
        {{"image", package, "-o", "x", "--tile"}, "image: --tile needs a value"},
        {{"validate", package, "--log-level"}, "validate: --log-level needs a value"},
        {{"dump", "--jobs", "0", package}, "dump: --jobs 0 is out of range (1 to 4294967295)"},
    };
    for (const auto& [args, message] : cases) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(outcome.out, "") << testing::PrintToString(args);
        // The whole of standard error is compared, so a mistake must give one message and the
        // pointer to --help, without a second complaint that follows from the first.
        EXPECT_EQ(outcome.err, "qor-package: error: " + message + "\nRun with --help for more information.\n");
    }
}

// Values at the edges of their ranges, options after the arguments, "--" before a name that
// starts with a dash: all read as meant.
TEST_F(Cli, OptionValuesAtTheirLimitsAreAccepted) {
    const DemoFiles demo = write_demo(dir);
    // The largest 64-bit number is a valid limit and simply exceeds the number of rows: grouping
    // by kind gives four.
    const Outcome top = run_tool({"stats", demo.report, "--json=yes", "--top=18446744073709551615", "--by", "kind"});
    ASSERT_EQ(top.status, 0) << top.err;
    EXPECT_EQ(Json::parse(top.out)["rows"].size(), 4u);
    // A switch may be repeated, unlike an option with a value, and the last one counts: the output
    // starts like a JSON object.
    EXPECT_EQ(run_tool({"stats", "--json=no", "--json", "--top", "1", demo.report}).out.substr(0, 1), "{");
    const Outcome tile = run_tool({"image", demo.package, "--tile", "4294967295", "-o", dir.path("img")});
    EXPECT_EQ(tile.status, 1);  // parsed, then looked up
    EXPECT_NE(tile.err.find("4294967295"), std::string::npos) << tile.err;
    // After "--" the text -x is a file name. The error about a file that does not exist, with
    // status 1 instead of 2, shows that it was not parsed as an option.
    const Outcome dashed = run_tool({"validate", "--", "-x"});
    EXPECT_EQ(dashed.status, 1);
    EXPECT_TRUE(dashed.out.starts_with("-x: error: i/o error: No such file")) << dashed.out;
}

// The output that cannot be written is named once, as "standard output" when it is; the tool
// goes on to report it after the command, so that one failed write is never told twice.
TEST_F(Cli, AWriteFailureIsReportedOnceNamingTheOutput) {
    // Every write to this device fails with "no space left", which is a simple way to provoke a
    // failed write. Systems without it skip the test.
    if (!std::filesystem::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const DemoFiles demo = write_demo(dir);
    // The shell opens the device as standard output and passes the arguments on through "$@",
    // which keeps each one whole, including empty ones or those with spaces.
    const auto run_into_full_device = [](const std::vector<std::string>& args) {
        std::vector<std::string> shell = {"-c", R"(exec "$0" "$@" >/dev/full)", QOR_PACKAGE_TOOL};
        shell.insert(shell.end(), args.begin(), args.end());
        return run_program("/bin/sh", shell);
    };
    const std::string no_space = ": i/o error: No space left on device (os error 28)\n";
    // Covers text, JSON, binary and help output, both by default and through "-". The validate run
    // with an absent file has an error to report anyway; its line goes to the output that fails,
    // so standard error still holds one message.
    const std::vector<std::vector<std::string>> to_standard_output = {
        {"info", demo.package},
        {"dump", demo.package},
        {"dump", demo.package, "-o", "-"},
        {"validate", demo.package},
        {"validate", "--json", demo.package, dir.path("missing")},
        {"image", demo.package, "--tile", "0", "-o", "-"},
        {"report", demo.report},
        {"report", "--json", demo.report},
        {"report", "--chrome-trace", "-", demo.report},
        {"stats", demo.report},
        {"compare", demo.report, demo.report},
        {"--help"},
    };
    for (const auto& args : to_standard_output) {
        const Outcome outcome = run_into_full_device(args);
        EXPECT_EQ(outcome.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(outcome.err, "qor-package: error: standard output" + no_space) << testing::PrintToString(args);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"image", demo.package, "--tile", "0", "-o", "/dev/full"},
             {"dump", demo.package, "-o", "/dev/full"},
             {"report", "--chrome-trace", "/dev/full", demo.report}}) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 1) << testing::PrintToString(args);
        // A path given with -o or --chrome-trace is named as it was typed, here too with one line
        // and nothing after it.
        EXPECT_EQ(outcome.err, "qor-package: error: /dev/full" + no_space) << testing::PrintToString(args);
    }
}

}  // namespace
