// Fuzz target for the text layer (qor_package/text.hpp): the UTF-8 check and the three
// escaping styles.
//
// Each is compared with a plain reference written from the definitions: the well-formed
// byte sequences of UTF-8 as a table of byte ranges (Unicode, table 3-7), walked one code
// point at a time, and each style's rules applied to the code point or invalid byte found.
// The JSON style must also be the body of a JSON string that a JSON parser reads back as the
// text itself whenever the text is valid UTF-8.
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <qor_package/text.hpp>

#include "fuzz_check.hpp"

using namespace qor_package;
using qor_package::fuzz::fail;
using qor_package::fuzz::require;

namespace {

struct ByteRange {
    std::uint8_t low;
    std::uint8_t high;
};

// A well-formed sequence: the range of its first byte and of each byte after it.
struct SequenceForm {
    ByteRange lead;
    std::size_t length;
    std::array<ByteRange, 3> rest;
};

constexpr ByteRange tail{0x80, 0xbf};
constexpr std::array<SequenceForm, 9> well_formed{{
    {{0x00, 0x7f}, 1, {}},
    {{0xc2, 0xdf}, 2, {tail}},
    {{0xe0, 0xe0}, 3, {ByteRange{0xa0, 0xbf}, tail}},
    {{0xe1, 0xec}, 3, {tail, tail}},
    {{0xed, 0xed}, 3, {ByteRange{0x80, 0x9f}, tail}},
    {{0xee, 0xef}, 3, {tail, tail}},
    {{0xf0, 0xf0}, 4, {ByteRange{0x90, 0xbf}, tail, tail}},
    {{0xf1, 0xf3}, 4, {tail, tail, tail}},
    {{0xf4, 0xf4}, 4, {ByteRange{0x80, 0x8f}, tail, tail}},
}};

bool in(ByteRange range, std::uint8_t byte) { return byte >= range.low && byte <= range.high; }

// What starts at text[at]: a code point and its length, or an invalid sequence and how many
// bytes of it fit a well-formed sequence's start (its length as a UTF-8 error; `truncated`
// when the text ends before the sequence could be told invalid).
struct Step {
    bool valid;
    std::size_t length;
    bool truncated = false;
    char32_t code_point = 0;
};

Step step_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    for (const SequenceForm& form : well_formed) {
        if (!in(form.lead, byte(at))) continue;
        char32_t code_point = form.length == 1 ? byte(at) : byte(at) & (0xff >> (form.length + 1));
        for (std::size_t k = 1; k < form.length; ++k) {
            if (at + k >= text.size()) return {false, k, true};
            if (!in(form.rest[k - 1], byte(at + k))) return {false, k};
            code_point = code_point << 6 | (byte(at + k) & 0x3f);
        }
        return {true, form.length, false, code_point};
    }
    return {false, 1};
}

std::optional<Utf8Error> reference_utf8_error(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Step step = step_at(text, at);
        if (!step.valid) return Utf8Error{at, step.truncated ? std::nullopt : std::optional(step.length)};
        at += step.length;
    }
    return std::nullopt;
}

std::string reference_escape(std::string_view text, TextEscape style) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const Step step = step_at(text, at);
        if (!step.valid) {
            // One byte at a time: the walk goes on after it.
            const auto byte = static_cast<std::uint8_t>(text[at]);
            out += style == TextEscape::json ? std::string("\\ufffd") : fmt::format("\\x{:02x}", byte);
            ++at;
            continue;
        }
        const char32_t c = step.code_point;
        const auto code = static_cast<unsigned>(c);
        const bool c0_or_del = c < 0x20 || c == 0x7f;
        const bool c1 = c >= 0x80 && c <= 0x9f;
        const bool quote_or_backslash = c == '"' || c == '\\';
        std::string escaped;
        switch (style) {
            case TextEscape::diagnostic:
                if (quote_or_backslash) escaped = fmt::format("\\{}", static_cast<char>(c));
                else if (c == '\n') escaped = "\\n";
                else if (c == '\r') escaped = "\\r";
                else if (c == '\t') escaped = "\\t";
                else if (c0_or_del) escaped = fmt::format("\\x{:02x}", code);
                break;
            case TextEscape::terminal:
                if (c0_or_del) escaped = fmt::format("\\x{:02x}", code);
                else if (c1) escaped = fmt::format("\\u{{{:02x}}}", code);
                else if (c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
                         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029) {
                    escaped = fmt::format("\\u{{{:04x}}}", code);
                }
                break;
            case TextEscape::json:
                if (quote_or_backslash) escaped = fmt::format("\\{}", static_cast<char>(c));
                else if (c == '\n') escaped = "\\n";
                else if (c == '\r') escaped = "\\r";
                else if (c == '\t') escaped = "\\t";
                else if (c0_or_del || c1) escaped = fmt::format("\\u{:04x}", code);
                break;
        }
        out += escaped.empty() ? std::string(text.substr(at, step.length)) : escaped;
        at += step.length;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Utf8Error> error = find_utf8_error(text);
    if (error != reference_utf8_error(text)) {
        fail("find_utf8_error differs from the reference",
             error ? fmt::format("{} {}", error->valid_up_to, error->error_len.value_or(0)) : "valid");
    }
    for (const TextEscape style : {TextEscape::diagnostic, TextEscape::terminal, TextEscape::json}) {
        const std::string escaped = escape_text(text, style);
        if (escaped != reference_escape(text, style)) fail("escape_text differs from the reference", escaped);
        std::string appended = "prefix";
        append_escaped(appended, text, style);
        require(appended == "prefix" + escaped, "append_escaped does not append what escape_text returns");
    }
    // The JSON style reads back as a JSON string: the text itself when it is valid UTF-8.
    const std::string json = "\"" + escape_text(text, TextEscape::json) + "\"";
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    require(!parsed.is_discarded() && parsed.is_string(), "the JSON style is not the body of a JSON string");
    if (!error) require(parsed.get<std::string>() == text, "the JSON style reads back as another text");
    return 0;
}
