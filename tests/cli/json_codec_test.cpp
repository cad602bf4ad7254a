// The JSON form of packages, reports and errors, without the binary.
#include "json_codec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/package_fixture.hpp"
#include "json_text.hpp"
#include "terminal.hpp"

namespace {

using namespace qor_package;
using namespace qor_package::cli;
using cli_test::failure_from_json;
using cli_test::to_json_text;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

TEST(JsonCodec, FullApplicationRoundTripsExactly) {
    const Application app = test::full_application();
    // Validity is asserted first, so that a broken fixture is reported as such and not as a codec
    // failure.
    ASSERT_TRUE(app.validate()) << "the fixture must be a valid package";
    for (const auto style : {JsonWriter::Style::pretty, JsonWriter::Style::compact}) {
        const std::string text = to_json_text(app, style);
        auto back = application_from_json_text(text);
        ASSERT_TRUE(back) << back.error().what();
        EXPECT_EQ(*back, app);
        // Encoding the decoded value again must give the same text, byte for byte, which also
        // catches output that varies between two equal values.
        EXPECT_EQ(to_json_text(*back, style), text);
    }
}

TEST(JsonCodec, FullReportRoundTripsExactly) {
    const ProfileReport report = test::full_report();
    auto back = report_from_json_text(to_json_text(report, JsonWriter::Style::compact));
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, report);
}

TEST(JsonCodec, UsesFieldNamesInOrderHexBytesEnumNamesAndExactIntegers) {
    // ordered_json keeps keys in the order of the text. Plain nlohmann::json sorts them by name,
    // which would hide a change in the written order.
    const auto document = OrderedJson::parse(to_json_text(test::full_application(), JsonWriter::Style::pretty));
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"compiler_version", "tiles", "inputs", "outputs", "weights",
                                              "host_exchange", "entry_points", "device_config_writes",
                                              "profile_tiles", "debug_symbols", "debug_regions"}));
    // Bytes are written as two lowercase digits each without separators, so the four bytes 00, ff,
    // 10 and ab give eight characters. Empty data, checked next, keeps its key and holds an empty
    // string.
    EXPECT_EQ(document["tiles"][0]["segments"][0]["data"], "00ff10ab");
    EXPECT_EQ(document["tiles"][0]["segments"][1]["data"], "");
    EXPECT_EQ(document["profile_tiles"][0]["steps"][1]["kind"], "Idle");
    EXPECT_EQ(document["profile_tiles"][0]["steps"][0]["exchange_activities"][0]["kind"], "PartnerBusy");
    EXPECT_EQ(document["host_exchange"]["pages"][0]["size"].get<std::uint64_t>(), UINT64_MAX);
    // The largest 64-bit value does not fit a double exactly. Requiring the unsigned type shows
    // that it was written as a plain integer and not in a floating-point form.
    EXPECT_TRUE(document["host_exchange"]["pages"][0]["size"].is_number_unsigned());
    std::vector<std::string> report_keys;
    const auto report = OrderedJson::parse(to_json_text(test::full_report(), JsonWriter::Style::compact));
    for (const auto& [key, value] : report["tiles"][0]["samples"][0].items()) report_keys.push_back(key);
    EXPECT_EQ(report_keys, (std::vector<std::string>{"step", "start_cycle", "end_cycle"}));
    EXPECT_EQ(report["clock_hz"].get<std::uint64_t>(), UINT64_MAX);
}

// One way to spoil a valid document, with the complete error text that decoding must then give.
struct FormCase {
    const char* pointer;  // JSON pointer of the value to replace; "" replaces the document
    Json value;           // the replacement; a discarded value removes the key instead
    const char* expected; // JsonFormError::what()

    // GoogleTest calls this to print a parameter, so a failing case shows its pointer instead of
    // the raw bytes of the struct.
    friend void PrintTo(const FormCase& c, std::ostream* out) { *out << (*c.pointer ? c.pointer : "(document)"); }
};

class JsonCodecForm : public testing::TestWithParam<FormCase> {};

TEST_P(JsonCodecForm, RefusesWithThePathOfTheOffendingValue) {
    const FormCase& c = GetParam();
    // Each case starts from a fresh encoding of the full, valid application, so its single change
    // is the only cause of the error.
    Json document = Json::parse(to_json_text(test::full_application(), JsonWriter::Style::compact));
    const Json::json_pointer pointer(c.pointer);
    // Removal is tested before anything is assigned, since the marker is not a value to be stored.
    // Null could not serve as the marker, because a null compiler_version is itself one of the
    // cases.
    if (c.value.is_discarded()) {
        // The pointer is split into the enclosing object and the key: "/inputs/0/dtype" becomes
        // "/inputs/0" and "dtype".
        document[pointer.parent_pointer()].erase(pointer.back());
    } else if (pointer.empty()) {
        document = c.value;
    } else {
        // Assigning through a pointer replaces an existing value or adds a missing key. The
        // "colour" case relies on the latter to create an unknown key.
        document[pointer] = c.value;
    }
    auto decoded = application_from_json(document);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().what(), c.expected);
}

// A discarded value cannot come from valid JSON text, so it cannot be confused with a real
// replacement.
const Json removed = Json(Json::value_t::discarded);

// The numeric cases sit on both sides of a distinction. 4294967296 is 2^32, one more than an
// unsigned 32-bit field holds, and 1e20 is a whole number above 2^64 - 1, so both are out of
// range, as is -1. 1.5 has a fraction and is refused as not being an integer. In the messages
// array positions appear in brackets, so "/tiles/0/segments/1/data" is reported as
// tiles[0].segments[1].data, and the root is called "document".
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
    // Text that does not parse has no value to point at, so the path stays empty.
    EXPECT_EQ(truncated.error().path, "");
    // Only the beginning is compared, as the rest of the message is the JSON library's own
    // wording.
    EXPECT_TRUE(truncated.error().message.starts_with("invalid JSON: parse error at line 1")) << truncated.error().message;

    // The byte ff cannot occur in UTF-8, so the text is refused while parsing, before any field is
    // looked at.
    auto bad_text = application_from_json_text("{\"compiler_version\": \"\xff\"}");
    ASSERT_FALSE(bad_text);
    EXPECT_TRUE(bad_text.error().message.starts_with("invalid JSON")) << bad_text.error().message;
}

struct ErrorCase {
    Failure failure;
    const char* json;
};

TEST(JsonCodec, ErrorObjectsHaveOneFormPerVariantAndReadBack) {
    const ErrorCase cases[] = {
        {PackageError::invalid("duplicate physical tile 3"),
         R"({"kind":"Invalid","message":"duplicate physical tile 3"})"},
        {PackageError::capnp(CapnpErrorKind::failed, std::string("bad\0pointer\n", 12)),
         R"({"kind":"Capnp","type":"failed","description":"bad\u0000pointer\n"})"},
        {PackageError::capnp(CapnpErrorKind::unimplemented, "x"),
         R"({"kind":"Capnp","type":"unimplemented","description":"x"})"},
        {PackageError::utf8(7, 2), R"({"kind":"Utf8","valid_up_to":7,"error_len":2})"},
        {PackageError::utf8(3, std::nullopt), R"({"kind":"Utf8","valid_up_to":3,"error_len":null})"},
        {PackageError::schema_enum(65535), R"({"kind":"SchemaEnum","value":65535})"},
        {PackageError::io(std::error_code(ENOENT, std::generic_category())),
         R"({"kind":"Io","code":2,"message":"No such file or directory"})"},
        {JsonFormError{"tiles[0]", "missing key"}, R"({"kind":"Json","path":"tiles[0]","message":"missing key"})"},
    };
    for (const ErrorCase& c : cases) {
        StringSink sink;
        {
            // The writer has a block of its own so that its lifetime ends before the sink's text
            // is compared.
            JsonWriter json(sink, JsonWriter::Style::compact);
            write_error_json(json, c.failure);
        }
        EXPECT_EQ(sink.text, c.json);
        const auto back = failure_from_json(Json::parse(sink.text));
        ASSERT_TRUE(back) << c.json;
        // Reading the object back must give an equal failure, so no variant may lose a detail in
        // its JSON form.
        EXPECT_EQ(*back, c.failure) << c.json;
    }
}

TEST(JsonCodec, StatusLinesAreOneCompactObjectPerLine) {
    StringSink sink;
    // A null failure means success: the line says ok is true and has no error key.
    write_status_line(sink, "a.qpkg", nullptr);
    const Failure failure = PackageError::invalid("application has no tiles");
    // The newline in this file name has to be escaped, or one record would spread over two lines
    // and break readers that go line by line.
    write_status_line(sink, "b\n.qpkg", &failure);
    EXPECT_EQ(sink.text,
              "{\"file\":\"a.qpkg\",\"ok\":true}\n"
              "{\"file\":\"b\\n.qpkg\",\"ok\":false,\"error\":{\"kind\":\"Invalid\",\"message\":\"application has no "
              "tiles\"}}\n");
}

TEST(JsonWriter, StringsAreValidJsonWhateverTheirBytes) {
    StringSink sink;
    {
        JsonWriter json(sink, JsonWriter::Style::compact);
        json.value(std::string_view("a\"\\\x01\x1b\x7f\xc2\x85 é €\xff\xe2\x82 \xed\xa0\x80 \xf0\x9f\x98\x80"));
    }
    EXPECT_EQ(sink.text,
              "\"a\\\"\\\\\\u0001\\u001b\\u007f\\u0085 é €\\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd 😀\"");
    // A separate parser confirms that the result is valid JSON, apart from the exact text expected
    // above.
    EXPECT_TRUE(Json::accept(sink.text));
}

TEST(Terminal, EscapesControlCharactersAndInvalidBytesOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain name.qpkg", "plain name.qpkg"},
        {"a\x1b[31mb", "a\\x1b[31mb"},
        {"line\nbreak\ttab\r", "line\\x0abreak\\x09tab\\x0d"},
        {"del\x7f c1\xc2\x9b", "del\\x7f c1\\u{9b}"},
        {"ünïcode € 😀", "ünïcode € 😀"},
        {"bad \xff\xc3", "bad \\xff\\xc3"},
        {"quotes \" and \\ stay", "quotes \" and \\ stay"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(escape_control(input), expected) << input;
}

}  // namespace
