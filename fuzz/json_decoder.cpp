// Fuzz target for the tool's JSON decoder (`qor-package build`'s reader, and the reader of a
// profile report's JSON form).
//
// The input is a JSON text, decoded as an application package from a stream and from the
// text, and as a profile report: each result, records or exact error, must equal the plain
// reference's (fuzz/json_reference.hpp: parse into a tree, walk it). A decoded record writes
// as JSON that decodes to an equal record and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <qor_package/model.hpp>

#include <qor_package/export/json_codec.hpp>

#include "fuzz_check.hpp"
#include "json_reference.hpp"

using namespace qor_package;
using qor_package::fuzz::fail;
using qor_package::fuzz::require;

namespace {

template <class T>
std::string shown(const std::expected<T, qor_package::JsonFormError>& result) {
    return result ? std::string("records") : result.error().what();
}

template <class T>
std::string json_text(const T& record) {
    qor_package::StringSink sink;
    {
        qor_package::JsonWriter json(sink, qor_package::JsonWriter::Style::compact);
        qor_package::write_json(json, record);
        json.finish();
    }
    return std::move(sink.text);
}

template <class T>
void check(const std::expected<T, qor_package::JsonFormError>& decoded, std::string_view text, auto&& decode_text,
           const char* what) {
    const auto expected = fuzz::reference_decode<T>(text);
    if (decoded != expected) fail(what, shown(decoded) + " instead of " + shown(expected));
    if (!decoded) {
        require(!decoded.error().message.empty(), "an error without a message");
        return;
    }
    const std::string written = json_text(*decoded);
    const auto back = decode_text(written);
    if (!back) fail("a decoded record's JSON does not decode", back.error().what());
    require(*back == *decoded, "a decoded record's JSON decodes different");
    require(json_text(*back) == written, "a decoded record's JSON writes different text again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::istringstream stream{std::string(text)};
    const auto streamed = qor_package::application_from_json_stream(stream);
    const auto application = [](std::string_view t) { return qor_package::application_from_json_text(t); };
    if (streamed != application(text)) fail("the stream and the text decode differently", shown(streamed));
    check(streamed, text, application, "the package decoder differs from the reference");
    check(qor_package::report_from_json_text(text), text, [](std::string_view t) { return qor_package::report_from_json_text(t); },
          "the report decoder differs from the reference");
    return 0;
}
