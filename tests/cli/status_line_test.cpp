// The tool's JSON of its failures (error objects, --json status lines) and its escaping of
// names for the terminal, without the binary.
#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/json_writer.hpp>

#include "failure.hpp"
#include "json_text.hpp"
#include "terminal.hpp"

namespace {

using namespace qor_package;
using namespace qor_package::cli;
using cli_test::failure_from_json;
using Json = nlohmann::json;

// A failure and the exact text it must be written as. Key order and spacing count, because the
// texts are compared as strings.
struct ErrorCase {
    Failure failure;
    const char* json;
};

TEST(JsonCodec, ErrorObjectsHaveOneFormPerVariantAndReadBack) {
    const ErrorCase cases[] = {
        {PackageError::invalid(InvalidRule::duplicate_physical_tile, "duplicate physical tile 3"),
         R"({"kind":"Invalid","message":"duplicate physical tile 3","rule":"duplicate_physical_tile"})"},
        {ToolRefusal{"output o (-o) is also the input o", ToolRule::output_is_an_input},
         R"({"kind":"Invalid","message":"output o (-o) is also the input o","rule":"output_is_an_input"})"},
        {PackageError::capnp(CapnpErrorKind::failed, std::string("bad\0pointer\n", 12)),
         R"({"kind":"Capnp","message":"capnp error (failed): bad\\x00pointer\\n","type":"failed",)"
         R"("description":"bad\u0000pointer\n"})"},
        {PackageError::capnp(CapnpErrorKind::unimplemented, "x"),
         R"({"kind":"Capnp","message":"capnp error (unimplemented): x","type":"unimplemented","description":"x"})"},
        {PackageError::utf8(7, 2),
         R"({"kind":"Utf8","message":"invalid utf-8 sequence of 2 bytes from index 7","valid_up_to":7,"error_len":2})"},
        {PackageError::utf8(3, std::nullopt),
         R"({"kind":"Utf8","message":"incomplete utf-8 byte sequence from index 3","valid_up_to":3,"error_len":null})"},
        {PackageError::schema_enum(65535),
         R"({"kind":"SchemaEnum","message":"enumeration value 65535 is not in the schema","value":65535})"},
        {PackageError::io(std::error_code(ENOENT, std::generic_category())),
         R"({"kind":"Io","code":2,"message":"No such file or directory","path":null})"},
        {PackageError::io(std::error_code(EISDIR, std::generic_category()), "out/\"x\""),
         R"({"kind":"Io","code":21,"message":"Is a directory","path":"out/\"x\""})"},
        {JsonFormError{"tiles[0]", "missing key"}, R"({"kind":"Json","path":"tiles[0]","message":"missing key"})"},
    };
    for (const ErrorCase& c : cases) {
        StringSink sink;
        {
            // The block ends the writer's life before the text is compared, so the comparison sees
            // all that the writer puts into the sink.
            JsonWriter json(sink, JsonWriter::Style::compact);
            write_error_json(json, c.failure);
        }
        EXPECT_EQ(sink.text, c.json);
        const auto back = failure_from_json(Json::parse(sink.text));
        // ASSERT, since the next line dereferences the optional; the test stops at the first form
        // that does not read back.
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(*back, c.failure) << c.json;
    }
}

TEST(JsonCodec, StatusLinesAreOneCompactObjectPerLine) {
    StringSink sink;
    // A null failure pointer gives the ok form, any other the error object. The line break in the
    // second file name is written as \n, so the object stays on one line and a reader can split
    // the output at line breaks.
    write_status_line(sink, "a.qpkg", nullptr);
    const Failure failure = PackageError::invalid(InvalidRule::application_has_no_tiles, "application has no tiles");
    write_status_line(sink, "b\n.qpkg", &failure);
    EXPECT_EQ(sink.text,
              "{\"file\":\"a.qpkg\",\"ok\":true}\n"
              "{\"file\":\"b\\n.qpkg\",\"ok\":false,\"error\":{\"kind\":\"Invalid\",\"message\":\"application has no "
              "tiles\",\"rule\":\"application_has_no_tiles\"}}\n");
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
