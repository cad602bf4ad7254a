// qor-package size and diff through the binary: size's tile figures against a plain
// computation from the package's dump, diff's lines, document and exit statuses.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include <qor_package/qor_package.hpp>

#include "process.hpp"
#include "support/package_fixture.hpp"

namespace {

using namespace qor_package;
using namespace cli_test;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Serialises a package to the bytes its file will hold. EXPECT is used because ASSERT needs a
// function that returns void; after a failed write the test goes on with whatever bytes there are,
// already marked as failed.
std::string encoded(const Application& app) {
    Bytes bytes;
    const auto written = app.write(bytes);
    EXPECT_TRUE(written) << written.error();
    return text_of(bytes);
}

// Tiles filled in several ways: one segment, several with gaps, the window's last byte.
Application varied_tiles() {
    Application app = test::full_application();
    // Tile 20 + t gets t + 1 segments, 0x10000 apart. With t = 4 the sizes run from 0x2800 to
    // 0x2804, far below that distance, so the segments never overlap and leave a gap between
    // neighbours. The shift of 0x100 * t also leaves free bytes at the start of the window for
    // each of these tiles but the first.
    for (std::uint32_t t = 0; t < 5; ++t) {
        TileImage tile{.physical_tile = 20 + t};
        for (std::uint32_t s = 0; s <= t; ++s) {
            const std::uint32_t size = 0x800 * (t + 1) + s;
            // Data fills 1 / (s + 1) of the memory, rounded down: all of it for s = 0, but 2048 of
            // 4097 bytes for t = 1, s = 1. This keeps data_bytes and used_bytes apart in the
            // figures of tiles with more than one segment.
            tile.segments.push_back({.address = tile_memory_base + 0x10000 * s + 0x100 * t,
                                     .memory_size = size,
                                     .data = Bytes(size / (s + 1), static_cast<std::uint8_t>(s))});
        }
        app.tiles.push_back(std::move(tile));
    }
    // The segment ends exactly at tile_memory_end, so an error of one byte at the window's end
    // would show in the figures. Its largest free run is everything below the segment.
    app.tiles.push_back(
        {.physical_tile = 30, .segments = {{.address = tile_memory_end - 0x10, .memory_size = 0x10, .data = {1}}}});
    return app;
}

// A tile's figures from its segments in the dump, the plain way: every byte of the window
// marked used or not.
Json plain_tile_figures(const Json& tile) {
    // One flag per byte counts overlapping segments once and needs no sorting or merging of
    // ranges. Bytes outside the window are dropped, which also keeps the index in range.
    std::vector<bool> used(tile_memory_size);
    std::uint64_t data = 0;
    for (const Json& segment : tile["segments"]) {
        const auto address = segment["address"].get<std::uint64_t>();
        for (std::uint64_t at = address; at < address + segment["memory_size"].get<std::uint64_t>(); ++at) {
            if (at >= tile_memory_base && at < tile_memory_end) used[at - tile_memory_base] = true;
        }
        // The dump's data string has two characters for each byte.
        data += segment["data"].get<std::string>().size() / 2;
    }
    const auto used_bytes = static_cast<std::uint64_t>(std::ranges::count(used, true));
    std::uint64_t largest = 0;
    std::uint64_t run = 0;
    for (const bool byte_used : used) {
        // The maximum is taken at every byte, so a run that reaches the window's end counts
        // without an extra step after the loop. Flags free, free, used, free give runs of 1, 2, 0,
        // 1 and a largest of 2.
        run = byte_used ? 0 : run + 1;
        largest = std::max(largest, run);
    }
    return Json{{"physical_tile", tile["physical_tile"]}, {"used_bytes", used_bytes},
                {"free_bytes", tile_memory_size - used_bytes}, {"largest_free_bytes", largest},
                {"data_bytes", data}, {"segments", tile["segments"].size()}};
}

// GoogleTest builds a new fixture object for each test, so each test has its own directory and
// equal names such as old.qpkg never meet between tests.
class PackageAnalysis : public testing::Test {
protected:
    std::string stored(const Application& app, const std::string& name) {
        const std::string path = dir.path(name);
        write_file(path, encoded(app));
        return path;
    }

    ScratchDirectory dir;
};

TEST_F(PackageAnalysis, SizeTileFiguresMatchThePackagesDump) {
    const std::string package = stored(varied_tiles(), "varied.qpkg");
    const Outcome dump = run_tool({"dump", package});
    ASSERT_EQ(dump.status, 0) << dump.err;
    const Json dumped = Json::parse(dump.out);
    std::vector<Json> expected;
    for (const Json& tile : dumped["tiles"]) expected.push_back(plain_tile_figures(tile));
    // The tool's order: most used bytes first, and equal tiles by ascending physical number. The
    // second key matters because the lists are compared element by element.
    std::ranges::stable_sort(expected, [](const Json& a, const Json& b) {
        return a["used_bytes"] != b["used_bytes"] ? a["used_bytes"] > b["used_bytes"]
                                                  : a["physical_tile"] < b["physical_tile"];
    });

    const Outcome size = run_tool({"size", "--json", package});
    ASSERT_EQ(size.status, 0) << size.err;
    const Json document = Json::parse(size.out);
    // ordered_json compares objects with their keys in order, so this checks the order of each
    // tile's fields as well as their values.
    EXPECT_EQ(document["tiles"], Json(expected));
    // The parts' bytes have to add up to the file's size, so a byte left out or counted twice
    // shows here.
    std::uint64_t parts = 0;
    for (const Json& part : document["parts"]) parts += part["bytes"].get<std::uint64_t>();
    EXPECT_EQ(parts, read_file(package).size());
    EXPECT_EQ(document["file_bytes"], read_file(package).size());
    EXPECT_EQ(document["device"]["tiles"], expected.size());

    const Outcome top = run_tool({"size", "--top", "2", package});
    ASSERT_EQ(top.status, 0) << top.err;
    const auto text = lines(top.out);
    EXPECT_TRUE(text.front().starts_with("package      " + package + " (")) << text.front();
    // --top 2 folds the other tiles into one closing line, whose count is the total less two: 8
    // tiles would give 6 more.
    EXPECT_EQ(text.back(), "  ... " + std::to_string(expected.size() - 2) + " more tiles");
    const Outcome missing = run_tool({"size", dir.path("missing.qpkg")});
    // A missing file gives status 1 here but 2 for diff, where 1 already means that the packages
    // differ.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "qor-package: error: " + dir.path("missing.qpkg") +
                               ": i/o error: No such file or directory (os error 2)\n");
}

// One line per change, for edits of every kind.
// info --json: the package's own parts as its dump has them, whole, and each tile's figures and
// the plan's counted from the dump the plain way.
TEST_F(PackageAnalysis, InfoJsonHoldsEverySectionOfThePackage) {
    Application app = varied_tiles();
    app.tiles.push_back({.physical_tile = 40});  // no segments: no load range
    const std::string package = stored(app, "varied.qpkg");
    const Outcome info = run_tool({"info", "--json", package});
    ASSERT_EQ(info.status, 0) << info.err;
    const Json document = Json::parse(info.out);
    const Json dump = Json::parse(run_tool({"dump", package}).out);
    for (const char* part : {"compiler_version", "inputs", "outputs", "weights", "host_exchange", "entry_points",
                             "device_config_writes", "debug_symbols", "debug_regions"}) {
        EXPECT_EQ(document[part], dump[part]) << part;
    }
    EXPECT_EQ(document["file_bytes"], encoded(app).size());
    // The parentheses around the object keep the macro from splitting its arguments at the commas
    // between the braces.
    EXPECT_EQ(document["format"], (Json{{"version", 5}, {"target", "qor21"}, {"tile_memory_base", tile_memory_base},
                                        {"tile_memory_size", tile_memory_size}}));
    // ASSERT, because the loop indexes both arrays with the same t, and reading a const JSON array
    // past its end is undefined.
    ASSERT_EQ(document["tiles"].size(), dump["tiles"].size());
    for (std::size_t t = 0; t < dump["tiles"].size(); ++t) {
        const Json& tile = dump["tiles"][t];
        // low and high start at opposite extremes so that the first segment replaces both. A tile
        // without segments leaves them there, so the checks below expect null for its load range.
        // memory adds plain sizes: overlapping segments would count twice, unlike used_bytes in
        // plain_tile_figures.
        std::uint64_t data = 0, memory = 0, low = UINT64_MAX, high = 0;
        for (const Json& segment : tile["segments"]) {
            data += segment["data"].get<std::string>().size() / 2;
            memory += segment["memory_size"].get<std::uint64_t>();
            low = std::min(low, segment["address"].get<std::uint64_t>());
            high = std::max(high, segment["address"].get<std::uint64_t>() + segment["memory_size"].get<std::uint64_t>());
        }
        const Json& shown = document["tiles"][t];
        EXPECT_EQ(shown["physical_tile"], tile["physical_tile"]);
        EXPECT_EQ(shown["data_bytes"], data);
        EXPECT_EQ(shown["memory_bytes"], memory);
        EXPECT_EQ(shown["load_start"], tile["segments"].empty() ? Json() : Json(low)) << t;
        EXPECT_EQ(shown["load_end"], tile["segments"].empty() ? Json() : Json(high)) << t;
    }
    std::uint64_t steps = 0;
    std::map<std::string, std::uint64_t> kinds;
    for (const Json& plan : dump["profile_tiles"]) {
        steps += plan["steps"].size();
        for (const Json& step : plan["steps"]) ++kinds[step["kind"].get<std::string>()];
    }
    EXPECT_EQ(document["profile_plan"]["steps"], steps);
    // kinds[kind] yields 0 for a kind that no step in the dump has, so the document may list such
    // a kind with a count of 0.
    for (const auto& [kind, count] : document["profile_plan"]["steps_by_kind"].items()) {
        EXPECT_EQ(count, kinds[kind]) << kind;
    }
}

// The edits below and the expected lines belong together: the whole list is compared, so a new
// edit needs its line in the right place. Lines name tiles, segments, bindings and calls by
// number, address or name, but config writes and steps by index.
TEST_F(PackageAnalysis, DiffLinesNameEachChange) {
    const Application old_package = test::full_application();
    Application new_package = old_package;
    new_package.compiler_version = "qorc 10";
    // The flipped byte at offset 1 and the two bytes that the resize from 4 to 6 adds make the 3
    // differing bytes: those beyond the shorter data count as different.
    new_package.tiles[0].segments[0].data[1] ^= 1;
    new_package.tiles[0].segments[0].data.resize(6);
    new_package.tiles[0].segments[2].data[0] ^= 1;
    new_package.tiles[0].segments[2].data[3] ^= 1;
    new_package.tiles[1].segments[0].memory_size = 0x80;
    new_package.tiles.push_back({.physical_tile = 8, .segments = {{.address = tile_memory_base, .memory_size = 4}}});
    new_package.inputs[0].shape[1] = 4;
    // The swap moves profile.cycles and w into each other's list. Each is reported as removed from
    // one and added to the other, which makes four lines.
    std::swap(new_package.outputs, new_package.weights);
    // The count is set before the swap, so it belongs to the call "twice". Calls are matched by
    // name: the move gives one line about the order, and the count still shows as 2 -> 3 for that
    // call.
    new_package.host_exchange.calls[1].invocations = 3;
    std::swap(new_package.host_exchange.calls[1], new_package.host_exchange.calls[2]);
    new_package.host_exchange.attach_order.pop_back();
    new_package.device_config_writes[1].value = 0x10;
    new_package.profile_tiles[0].steps[2].kind = ProfileStepKind::Idle;
    new_package.debug_symbols[0].address = 0x4c010;
    new_package.debug_regions.pop_back();
    const std::string old_file = stored(old_package, "old.qpkg");
    const std::string new_file = stored(new_package, "new.qpkg");

    const Outcome outcome = run_tool({"diff", old_file, new_file});
    // Status 1 means that the packages differ. It is a result, not an error, so standard error has
    // to stay empty.
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(lines(outcome.out),
              (std::vector<std::string>{
                  R"(compiler_version: "qorc 9.9 – ünïcode" -> "qorc 10")",
                  "tile 4294967295 segment 0x4c000: data: 4 -> 6 bytes, 3 bytes differ, first at +0x1",
                  "tile 4294967295 segment 0x50000: data: 2 bytes differ, first at +0x0",
                  "tile 0 segment 0x4c000: memory_size: 64 -> 128",
                  "tile 8: added",
                  R"(input "in": shape[1]: 3 -> 4)",
                  R"(output "profile.cycles": removed)",
                  R"(output "w": added)",
                  R"(weight "w": removed)",
                  R"(weight "profile.cycles": added)",
                  "host_exchange: attach_order[2]: removed 5",
                  R"(host_exchange: calls: order "call", "twice", "once" -> "call", "once", "twice")",
                  R"(host_exchange call "twice": invocations: 2 -> 3)",
                  "config write 1: value: 0x1 -> 0x10",
                  "profile tile 0 step 2: kind: Compute -> Idle",
                  R"(symbol "sym": address: 0xffffffff -> 0x4c010)",
                  "region 1: removed",
              }));
    EXPECT_EQ(outcome.err, "");

    const Outcome brief = run_tool({"diff", "--brief", old_file, new_file});
    EXPECT_EQ(brief.status, 1);
    EXPECT_EQ(brief.out, "packages " + old_file + " and " + new_file + " differ\n");
}

TEST_F(PackageAnalysis, DiffDocumentAndExitStatuses) {
    const Application old_package = test::full_application();
    Application new_package = old_package;
    new_package.tiles[1].segments[0].data[0] ^= 0x80;
    const std::string old_file = stored(old_package, "old.qpkg");
    const std::string new_file = stored(new_package, "new.qpkg");
    // The same records in other bytes: the message with bytes after it.
    const std::string padded = dir.path("padded.qpkg");
    write_file(padded, encoded(old_package) + "trailing");

    const Outcome changed = run_tool({"diff", "--json", old_file, new_file});
    EXPECT_EQ(changed.status, 1) << changed.err;
    // The change's path holds the tile's physical number and the segment's address, not their
    // indexes: tiles[1] is physical tile 0, and 311296 is 0x4c000. The file paths are pasted into
    // the JSON text unescaped, so they must hold no quote or backslash.
    EXPECT_EQ(Json::parse(changed.out), Json::parse(R"({"old": ")" + old_file + R"(", "new": ")" + new_file + R"(",
        "same": false, "changes": [{"path": ["tiles", 0, "segments", 311296, "data"], "change": "changed",
        "old": {"size": 3}, "new": {"size": 3}, "differing_bytes": 1, "first_difference": 0}]})"));

    // The package is fed to standard input in all three runs, though only the last one names it,
    // as "-". Equal records give status 0 and no output, even where the files' bytes differ.
    for (const auto& args : std::vector<std::vector<std::string>>{{"diff", old_file, padded},
                                                                   {"diff", "-q", padded, old_file},
                                                                   {"diff", old_file, "-"}}) {
        const Outcome same = run_tool(args, encoded(old_package));
        EXPECT_EQ(same.status, 0) << testing::PrintToString(args) << same.err;
        EXPECT_EQ(same.out, "") << testing::PrintToString(args);
    }
    // With both options equal packages still get a document, and it has no changes key at all
    // instead of an empty list.
    const Outcome same_json = run_tool({"diff", "--json", "--brief", old_file, padded});
    EXPECT_EQ(same_json.status, 0);
    EXPECT_EQ(Json::parse(same_json.out),
              Json::parse(R"({"old": ")" + old_file + R"(", "new": ")" + padded + R"(", "same": true})"));

    // Trouble: a file that is missing, or not a package; a usage error.
    const std::string missing = dir.path("missing.qpkg");
    const std::string garbage = dir.path("garbage.qpkg");
    write_file(garbage, std::string("not a package"));
    // Trouble has its own status, 2, so a caller can tell a failed run from packages that differ
    // (1) or are the same (0).
    const Outcome no_file = run_tool({"diff", old_file, missing});
    EXPECT_EQ(no_file.status, 2);
    EXPECT_EQ(no_file.err, "qor-package: error: " + missing + ": i/o error: No such file or directory (os error 2)\n");
    const Outcome not_package = run_tool({"diff", garbage, old_file});
    EXPECT_EQ(not_package.status, 2);
    // Only the start is fixed: the message has to name the operand that failed, here the first,
    // while the wording of the reason is left open.
    EXPECT_TRUE(not_package.err.starts_with("qor-package: error: " + garbage + ": ")) << not_package.err;
    EXPECT_EQ(not_package.out, "");
    // Here both operands would need the same standard input; the next run has one operand too few.
    EXPECT_EQ(run_tool({"diff", "-", "-"}).status, 2);
    EXPECT_EQ(run_tool({"diff", old_file}).status, 2);
}

}  // namespace

namespace {

// Two tiles, one segment each; a binding whose name CSV must quote, one slice per tile.
Application memory_package() {
    Application app;
    // The segments use 0x100 + 0x80 = 0x180 bytes. Each begins with the weight's 0x40 bytes, and
    // the symbol starts right behind them at 0x4c040, so no byte belongs to both. The expected
    // figures in the test rest on these sizes.
    app.tiles = {{.physical_tile = 1, .segments = {{.address = 0x4c000, .memory_size = 0x100, .data = {}, .flags = 3}}},
                 {.physical_tile = 2, .segments = {{.address = 0x4c000, .memory_size = 0x80, .data = {}, .flags = 3}}}};
    app.weights = {{.name = "w \"a,b\"",
                    .dtype = "u8",
                    .shape = {},
                    .slices = {{.tile = 1, .tile_address = 0x4c000, .size = 0x40}, {.tile = 2, .tile_address = 0x4c000, .size = 0x40}}}};
    app.debug_symbols = {{.name = "main", .address = 0x4c040}};
    return app;
}

}  // namespace

TEST_F(PackageAnalysis, SizeMemoryFormsInCsvAndTheirRefusals) {
    const std::string package = stored(memory_package(), "memory.qpkg");
    const Outcome by_binding = run_tool({"size", "--by", "binding", "--csv", package});
    ASSERT_EQ(by_binding.status, 0) << by_binding.err;
    // A double, so that the shares are fractions and not integer quotients; {} then prints the
    // shortest text that reads back as the same value.
    const double window = 2.0 * tile_memory_size;
    // The three rows divide both windows without overlap. The weight has 2 * 0x40 = 128 bytes; the
    // symbol runs from 0x4c040 to the end of each segment, 0xc0 + 0x40 = 0x100 bytes; what the
    // segments' 0x180 bytes leave is free. The weight's name holds quotes and a comma, so CSV
    // encloses it in quotes and doubles the inner ones.
    EXPECT_EQ(by_binding.out, fmt::format("use,name,segment,flags,bytes,tiles,share\n"
                                          "free,,,,{},2,{}\n"
                                          "symbol,,,,{},2,{}\n"
                                          "weight,\"w \"\"a,b\"\"\",,,128,2,{}\n",
                                          2 * tile_memory_size - 0x180, (2 * tile_memory_size - 0x180) / window,
                                          0x100, 0x100 / window, 0x80 / window));

    Application grown = memory_package();
    // Tile 2 grows from 128 to 256 bytes. The symbol reaches to the segment's end and grows with
    // it: 192 + 64 = 256 bytes become 192 + 192 = 384.
    grown.tiles[1].segments[0].memory_size = 0x100;
    const std::string new_package = stored(grown, "grown.qpkg");
    const Outcome diff = run_tool({"size", "--csv", "--by", "symbol", package, new_package});
    ASSERT_EQ(diff.status, 0) << diff.err;
    const auto rows = lines(diff.out);
    EXPECT_EQ(rows.front(), "table,key,old_bytes,new_bytes,delta_bytes");
    EXPECT_NE(std::ranges::find(rows, "tile,2,128,256,128"), rows.end()) << diff.out;
    EXPECT_NE(std::ranges::find(rows, "symbol,main,256,384,128"), rows.end()) << diff.out;
    // The window total stays the same, since the 128 bytes only pass from free to used.
    EXPECT_EQ(rows.back(), fmt::format("total,window,{0},{0},0", 2 * tile_memory_size));

    const Outcome top = run_tool({"size", "--json", "--by", "symbol", "--top", "1", package});
    ASSERT_EQ(top.status, 0) << top.err;
    EXPECT_EQ(Json::parse(top.out)["rows"].size(), 1u);

    struct Refusal {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    // Options that cannot go together give status 2; a well-formed request that this package
    // cannot meet gives 1. For --tiles 1,7-9 the message names just 7-9, because tile 1 exists.
    const std::vector<Refusal> refusals{
        {{"--json", "--csv"}, 2, "qor-package: error: --json and --csv cannot be combined: each prints the whole output\n"},
        {{"--map", "1", "--by", "tile"}, 2,
         "qor-package: error: --map prints one tile's map of one package: it takes none of --by, --tiles, --html and a "
         "second package\n"},
        {{"--html", dir.path("page.html"), "--json"}, 2,
         "qor-package: error: --html writes a page: it takes none of --json, --csv and --top\n"},
        {{"--map", "9"}, 1, "qor-package: error: " + package + ": unknown tile 9\n"},
        {{"--by", "tile", "--tiles", "1,7-9"}, 1, "qor-package: error: " + package + ": tiles not in the package: 7-9\n"},
    };
    // Each row's options go between the subcommand and the package path, so a row lists only what
    // is refused.
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> arguments{"size"};
        arguments.insert(arguments.end(), refusal.arguments.begin(), refusal.arguments.end());
        arguments.push_back(package);
        const Outcome refused = run_tool(arguments);
        EXPECT_EQ(refused.status, refusal.status) << refusal.error;
        EXPECT_EQ(refused.err, refusal.error);
        EXPECT_EQ(refused.out, "");
    }
}
