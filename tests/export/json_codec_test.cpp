// The JSON form of packages and reports, and the JSON writer.
#include <qor_package/export/json_codec.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "export_text.hpp"
#include "support/package_fixture.hpp"

namespace {

using namespace qor_package;
using export_test::to_json_text;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

TEST(JsonCodec, FullApplicationRoundTripsExactly) {
    const Application app = test::full_application();
    ASSERT_TRUE(app.validate()) << "the fixture must be a valid package";
    for (const auto style : {JsonWriter::Style::pretty, JsonWriter::Style::compact}) {
        const std::string text = to_json_text(app, style);
        auto back = application_from_json_text(text);
        ASSERT_TRUE(back) << back.error().what();
        EXPECT_EQ(*back, app);
        EXPECT_EQ(to_json_text(*back, style), text);
    }
}

// A document read as a stream decodes as its text does: segment data turned into bytes while
// parsing, every other string left alone (hexadecimal or not), the same errors.
TEST(JsonCodec, StreamedDocumentsDecodeAsTheirText) {
    const auto from_stream = [](const std::string& text) {
        std::istringstream in(text);
        return application_from_json_stream(in);
    };
    Application app = test::full_application();
    app.compiler_version = "00ff";
    app.debug_symbols[0].name = "abcdef";
    const std::string text = to_json_text(app, JsonWriter::Style::pretty);
    const auto decoded = from_stream(text);
    ASSERT_TRUE(decoded) << decoded.error().what();
    EXPECT_EQ(*decoded, app);

    const Json document = Json::parse(text);
    const auto changed = [&](const char* pointer, Json value) {
        Json copy = document;
        copy[Json::json_pointer(pointer)] = std::move(value);
        return copy.dump();
    };
    const std::string data_twice = changed("/tiles/0/segments/0/data", "0g");  // "data":"00","data":"0g"
    std::string repeated_key = data_twice;
    repeated_key.insert(repeated_key.find("\"data\":\"0g\""), "\"data\":\"00\",");
    const std::pair<std::string, const char*> cases[] = {
        {changed("/tiles/1/segments/0/data", "abc"), "tiles[1].segments[0].data: bad hex: odd number of digits (3)"},
        {changed("/tiles/0/segments/2/data", "00\u00e9"),
         "tiles[0].segments[2].data: bad hex: byte 0xc3 at offset 2 is not a hexadecimal digit"},
        {changed("/tiles/0/segments/0/data", 7), "tiles[0].segments[0].data: expected a hexadecimal string, found an integer"},
        {changed("/tiles/0/flavour", "ff"),
         "tiles[0].flavour: unknown key (expected physical_tile, entry_point, command_address, diagnostic_address, "
         "segments)"},
        {repeated_key, "tiles[0].segments[0].data: bad hex: 'g' at offset 1 is not a hexadecimal digit"},
        {text.substr(0, text.size() / 2), nullptr},  // a syntax error, as the text gives it
    };
    for (const auto& [broken, expected] : cases) {
        const auto streamed = from_stream(broken);
        ASSERT_FALSE(streamed) << broken;
        EXPECT_EQ(streamed.error(), application_from_json_text(broken).error());
        if (expected != nullptr) {
            EXPECT_EQ(streamed.error().what(), expected);
        }
    }
}

// Errors come out as a decoder that walks the whole parsed document would give them: a
// syntax error anywhere first; in an object, its least unknown key, then its fields in
// declaration order whatever the order of the text; in an array, its first bad element; a
// repeated key replaces the earlier value, error and all.
TEST(JsonCodec, ErrorsComeInTheOrderOfTheRecordsNotOfTheText) {
    const Json document = Json::parse(to_json_text(test::full_application(), JsonWriter::Style::compact));
    const auto edited = [&](const std::function<void(Json&)>& edit) {
        Json copy = document;
        edit(copy);
        return copy.dump();
    };
    // The document with "tiles" (declared second) last in the text, holding `tiles`.
    const auto tiles_last = [&](const std::function<void(Json&)>& edit, const std::string& tiles) {
        std::string text = edited([&](Json& d) {
            edit(d);
            d.erase("tiles");
        });
        return text.insert(text.size() - 1, ",\"tiles\":" + tiles);
    };
    const auto syntax_error = [](const std::string& text) {
        try {
            return "(parses: " + Json::parse(text).dump() + ")";
        } catch (const Json::parse_error& error) {
            const std::string what = error.what();
            return "document: invalid JSON: " + what.substr(what.find("] ") + 2);
        }
    };
    const auto unchanged = [](Json&) {};
    const std::string good_tiles = document["tiles"].dump();
    const std::string with_syntax_error = edited([](Json& d) { d["compiler_version"] = 2; }) + "x";
    const std::pair<std::string, std::string> cases[] = {
        // Declared before inputs, compiler_version's error wins though it comes later.
        {edited([](Json& d) { d["inputs"] = 1; d["compiler_version"] = 2; }),
         "compiler_version: expected a string, found an integer"},
        {tiles_last([](Json& d) { d["inputs"] = 1; }, "[1]"), "tiles[0]: expected an object, found an integer"},
        // An unknown key, anywhere in the object, before any field; the least of them.
        {edited([](Json& d) { d["zz"] = 0; d["yy"] = 0; d["compiler_version"] = 2; }),
         "yy: unknown key (expected compiler_version, tiles, inputs, outputs, weights, host_exchange, entry_points, "
         "device_config_writes, profile_tiles, debug_symbols, debug_regions)"},
        // In an array, the first bad element; the elements after it are not looked at.
        {edited([](Json& d) { d["tiles"][1]["physical_tile"] = -1; d["tiles"][2] = Json::object(); }),
         "tiles[1].physical_tile: number -1 is out of range for an unsigned 32-bit field"},
        {edited([](Json& d) { d["tiles"][0] = Json::object(); }), "tiles[0].physical_tile: missing key"},
        // A later "tiles" replaces a bad one, and a bad one a good one.
        {tiles_last(unchanged, good_tiles).insert(1, "\"tiles\":7,"), ""},
        {tiles_last(unchanged, "[null]").insert(1, "\"tiles\":" + good_tiles + ","),
         "tiles[0]: expected an object, found null"},
        // A syntax error wins over a form error before it.
        {with_syntax_error, syntax_error(with_syntax_error)},
    };
    for (const auto& [text, expected] : cases) {
        const auto decoded = application_from_json_text(text);
        if (expected.empty()) {
            ASSERT_TRUE(decoded) << decoded.error().what() << "\n" << text;
            EXPECT_EQ(*decoded, test::full_application());
        } else {
            ASSERT_FALSE(decoded) << text;
            EXPECT_EQ(decoded.error().what(), expected) << text;
        }
    }
}

// Nesting deeper than 64 objects and arrays is refused at the bracket that opens the 65th,
// named by line and column as the parser names a syntax error; 64 levels parse.
TEST(JsonCodec, RefusesNestingBeyond64LevelsWhereItHappens) {
    const auto nested = [](std::size_t levels) {  // the second level starts a line
        return "[\n" + std::string(levels - 1, '[') + std::string(levels, ']');
    };
    const std::pair<std::string, const char*> cases[] = {
        {nested(64), "document: expected an object, found an array"},
        {nested(65), "document: invalid JSON: parse error at line 2, column 64: nesting deeper than 64 levels"},
        {std::string(10 << 20, '['),
         "document: invalid JSON: parse error at line 1, column 65: nesting deeper than 64 levels"},
        // Inside a value that is skipped (an unknown key's) the levels count all the same.
        {"{\"x\":" + std::string(64, '['),
         "document: invalid JSON: parse error at line 1, column 69: nesting deeper than 64 levels"},
    };
    for (const auto& [text, expected] : cases) {
        const auto decoded = application_from_json_text(text);
        ASSERT_FALSE(decoded) << text.substr(0, 200);
        EXPECT_EQ(decoded.error().what(), expected) << text.substr(0, 200);
        std::istringstream in(text);
        EXPECT_EQ(application_from_json_stream(in).error(), decoded.error());
    }
}

// Long runs of values where a record belongs, at the top and in an array field, are refused
// at their first element with the error it has alone.
TEST(JsonCodec, RefusesRunsOfWrongValuesAtTheirFirst) {
    const std::string full = to_json_text(test::full_application(), JsonWriter::Style::compact);
    const auto in_tiles = [&](const std::string& run) {
        Json document = Json::parse(full);
        document.erase("tiles");
        std::string text = document.dump();
        return text.insert(1, "\"tiles\":[" + run + "],");
    };
    const auto repeated = [](std::string_view element) {
        std::string run(element);
        for (int i = 0; i < 100000; ++i) (run += ',') += element;
        return run;
    };
    const std::pair<std::string, const char*> cases[] = {
        {"[" + repeated("{}") + "]", "document: expected an object, found an array"},
        {in_tiles(repeated("{}")), "tiles[0].physical_tile: missing key"},
        {in_tiles(repeated("[]")), "tiles[0]: expected an object, found an array"},
        {in_tiles(repeated("\"\"")), "tiles[0]: expected an object, found a string"},
        {in_tiles(repeated("0")), "tiles[0]: expected an object, found an integer"},
    };
    for (const auto& [text, expected] : cases) {
        const auto decoded = application_from_json_text(text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().what(), expected);
    }
}

TEST(JsonCodec, FullReportRoundTripsExactly) {
    const ProfileReport report = test::full_report();
    auto back = report_from_json_text(to_json_text(report, JsonWriter::Style::compact));
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, report);
}

TEST(JsonCodec, UsesFieldNamesInOrderHexBytesEnumNamesAndExactIntegers) {
    const auto document = OrderedJson::parse(to_json_text(test::full_application(), JsonWriter::Style::pretty));
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"compiler_version", "tiles", "inputs", "outputs", "weights",
                                              "host_exchange", "entry_points", "device_config_writes",
                                              "profile_tiles", "debug_symbols", "debug_regions"}));
    EXPECT_EQ(document["tiles"][0]["segments"][0]["data"], "00ff10ab");
    EXPECT_EQ(document["tiles"][0]["segments"][1]["data"], "");
    EXPECT_EQ(document["profile_tiles"][0]["steps"][1]["kind"], "Idle");
    EXPECT_EQ(document["profile_tiles"][0]["steps"][0]["exchange_activities"][0]["kind"], "PartnerBusy");
    EXPECT_EQ(document["host_exchange"]["pages"][0]["size"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(document["host_exchange"]["pages"][0]["size"].is_number_unsigned());
    std::vector<std::string> report_keys;
    const auto report = OrderedJson::parse(to_json_text(test::full_report(), JsonWriter::Style::compact));
    for (const auto& [key, value] : report["tiles"][0]["samples"][0].items()) report_keys.push_back(key);
    EXPECT_EQ(report_keys, (std::vector<std::string>{"step", "start_cycle", "end_cycle"}));
    EXPECT_EQ(report["clock_hz"].get<std::uint64_t>(), UINT64_MAX);
}

struct FormCase {
    const char* pointer;  // JSON pointer of the value to replace; "" replaces the document
    Json value;           // the replacement; a discarded value removes the key instead
    const char* expected; // JsonFormError::what()

    friend void PrintTo(const FormCase& c, std::ostream* out) { *out << (*c.pointer ? c.pointer : "(document)"); }
};

class JsonCodecForm : public testing::TestWithParam<FormCase> {};

TEST_P(JsonCodecForm, RefusesWithThePathOfTheOffendingValue) {
    const FormCase& c = GetParam();
    Json document = Json::parse(to_json_text(test::full_application(), JsonWriter::Style::compact));
    const Json::json_pointer pointer(c.pointer);
    if (c.value.is_discarded()) {
        document[pointer.parent_pointer()].erase(pointer.back());
    } else if (pointer.empty()) {
        document = c.value;
    } else {
        document[pointer] = c.value;
    }
    auto decoded = application_from_json_text(document.dump());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().what(), c.expected);
}

const Json removed = Json(Json::value_t::discarded);

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonCodecForm,
    testing::Values(
        FormCase{"/tiles/0/segments/1/data", "0g",
                 "tiles[0].segments[1].data: bad hex: 'g' at offset 1 is not a hexadecimal digit"},
        FormCase{"/tiles/0/segments/2/data", "abc", "tiles[0].segments[2].data: bad hex: odd number of digits (3)"},
        FormCase{"/tiles/0/segments/0/data", 12,
                 "tiles[0].segments[0].data: expected a hexadecimal string, found an integer"},
        FormCase{"/tiles/1/physical_tile", 4294967296ULL,
                 "tiles[1].physical_tile: number 4294967296 is out of range for an unsigned 32-bit field"},
        FormCase{"/host_exchange/command_offset", -1,
                 "host_exchange.command_offset: number -1 is out of range for an unsigned 64-bit field"},
        FormCase{"/host_exchange/pages/0/size", 1e20,
                 "host_exchange.pages[0].size: number 1e+20 is out of range for an unsigned 64-bit field"},
        FormCase{"/host_exchange/pages/1/size", 1.5,
                 "host_exchange.pages[1].size: expected an integer, found the number 1.5"},
        FormCase{"/inputs/0/shape/1", "3", "inputs[0].shape[1]: expected an unsigned integer, found a string"},
        FormCase{"/host_exchange/calls/0/input_batch_ends/0", true,
                 "host_exchange.calls[0].input_batch_ends[0]: expected an unsigned integer, found a boolean"},
        FormCase{"/profile_tiles/0/steps/1/kind", "Busy",
                 "profile_tiles[0].steps[1].kind: unknown ProfileStepKind \"Busy\" (expected Exchange, Compute, "
                 "Synchronization or Idle)"},
        FormCase{"/profile_tiles/0/steps/0/exchange_activities/1/kind", 2,
                 "profile_tiles[0].steps[0].exchange_activities[1].kind: expected a ProfileExchangeActivityKind "
                 "name, found an integer"},
        FormCase{"/inputs/0/dtype", removed, "inputs[0].dtype: missing key"},
        FormCase{"/host_exchange/calls", removed, "host_exchange.calls: missing key"},
        FormCase{"/debug_regions/0/colour", "red",
                 "debug_regions[0].colour: unknown key (expected physical_tile, address, size, name)"},
        FormCase{"/tiles", Json::object(), "tiles: expected an array, found an object"},
        FormCase{"/tiles/0", Json::array(), "tiles[0]: expected an object, found an array"},
        FormCase{"/compiler_version", nullptr, "compiler_version: expected a string, found null"},
        FormCase{"", Json::array(), "document: expected an object, found an array"}));

TEST(JsonCodec, SyntaxErrorsAndInvalidUtf8AreFormErrorsOfTheDocument) {
    auto truncated = application_from_json_text("{\"compiler_version\": ");
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().path, "");
    EXPECT_TRUE(truncated.error().message.starts_with("invalid JSON: parse error at line 1")) << truncated.error().message;

    auto bad_text = application_from_json_text("{\"compiler_version\": \"\xff\"}");
    ASSERT_FALSE(bad_text);
    EXPECT_TRUE(bad_text.error().message.starts_with("invalid JSON")) << bad_text.error().message;

    // The text the parser quotes ends where the error is: no more than its last 32 bytes,
    // cut before a whole character.
    std::string run = "[";
    for (int i = 0; i < 1000; ++i) run += "{},";
    EXPECT_EQ(application_from_json_text(run + "x").error().what(),
              "document: invalid JSON: parse error at line 1, column 3002: syntax error while parsing value - invalid "
              "literal; last read: '...,{},{},{},{},{},{},{},{},{},{},x'");
    EXPECT_EQ(application_from_json_text(run + "]]").error().what(),
              "document: invalid JSON: parse error at line 1, column 3002: syntax error while parsing value - "
              "unexpected ']'; expected '[', '{', or a literal");
    std::string accents = "[\"";
    for (int i = 0; i < 20; ++i) accents += "\u00e9";
    EXPECT_EQ(application_from_json_text(accents + "a\x01").error().what(),
              "document: invalid JSON: parse error at line 1, column 44: syntax error while parsing value - invalid "
              "string: control character U+0001 (SOH) must be escaped to \\u0001; last read: "
              "'...\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9a<U+0001>'");
}

TEST(JsonWriter, StringsAreValidJsonWhateverTheirBytes) {
    StringSink sink;
    {
        JsonWriter json(sink, JsonWriter::Style::compact);
        json.value(std::string_view("a\"\\\x01\x1b\x7f\xc2\x85 é €\xff\xe2\x82 \xed\xa0\x80 \xf0\x9f\x98\x80"));
    }
    EXPECT_EQ(sink.text,
              "\"a\\\"\\\\\\u0001\\u001b\\u007f\\u0085 é €\\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd 😀\"");
    EXPECT_TRUE(Json::accept(sink.text));
}

}  // namespace

// A dump's document in parts: the same records as the document whole, or no parts at all when
// the document is not laid out as dump writes it or does not decode as it reads; never parts
// that say something else than the document.
TEST(JsonCodec, APackageInPartsIsThePackageWholeOrNothing) {
    Application app = test::full_application();
    app.tiles.push_back({.physical_tile = 7, .segments = {{.address = 0x4c000, .memory_size = 8, .data = {1, 2}}}});
    app.profile_tiles.push_back({.physical_tile = 7, .steps = {app.profile_tiles[0].steps[0]}});
    const std::string dump = to_json_text(app, JsonWriter::Style::pretty);
    const auto whole = [](const PackageJsonParts& parts) -> std::optional<Application> {
        Application package = parts.package;
        for (const std::string_view text : parts.plans) {
            if (!plan_from_json_part(text, package.profile_tiles.emplace_back())) return std::nullopt;
        }
        return package;
    };
    for (const unsigned jobs : {1u, 3u}) {
        const auto parts = package_json_parts(dump, jobs);
        ASSERT_TRUE(parts) << "jobs " << jobs;
        EXPECT_EQ(parts->plans.size(), app.profile_tiles.size());
        EXPECT_EQ(whole(*parts), app) << "jobs " << jobs;
    }

    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = dump;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::size_t last_brace = dump.rfind('}');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"compact", to_json_text(app, JsonWriter::Style::compact)},
        {"tiles again, later", dump.substr(0, last_brace) + ", \"tiles\": []}\n"},
        {"tiles again, spelled with an escape", dump.substr(0, last_brace) + ", \"\\u0074iles\": []}\n"},
        {"text after the document", dump + "{}"},
        {"a tile's bad hex", replaced("\"data\": \"", "\"data\": \"zz")},
        {"a tile's unknown key", replaced("\"physical_tile\": 7,", "\"physical_tile\": 7, \"extra\": 1,")},
        {"a separator that is not a comma", replaced("    },\n    {", "    };\n    {")},
        {"the compiler version's bad type", replaced("\"compiler_version\": \"", "\"compiler_version\": 5, \"x\": \"")},
    };
    for (const auto& c : cases) {
        const auto document = application_from_json_text(c.text);
        const auto parts = package_json_parts(c.text, 2);
        if (!parts) continue;  // read whole instead
        const auto package = whole(*parts);
        ASSERT_TRUE(document.has_value() && package.has_value()) << c.name;
        EXPECT_EQ(*package, *document) << c.name;
    }
    // A plan that does not decode is told as such; the document is then read whole.
    EXPECT_FALSE(plan_from_json_part("{\"physical_tile\": 7, \"steps\": 3}", app.profile_tiles.emplace_back()));
}
