// Texts that come from files: checking them for UTF-8, and escaping them for the places they
// are shown. Texts and error descriptions can hold any byte, so everything that prints one
// (the diagnostic form, a terminal line, a JSON string) escapes it here, in one of three
// styles that differ only in what each place needs:
//
//   escape_text("a\"b\n\x01", TextEscape::diagnostic);  // a\"b\n\x01
//   escape_text("tab\there", TextEscape::terminal);     // tab\x09here
//   escape_text("\xff", TextEscape::json);              // \ufffd
//
// All three walk the text as UTF-8 one byte at a time where it is not: a byte that does not
// start a valid, shortest-form sequence is escaped on its own and the walk goes on after it.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor_package/error.hpp"

namespace qor_package {

// The first UTF-8 fault of `text`, or nothing when it is valid. `valid_up_to` is the length
// of the valid prefix; `error_len` the length of the invalid sequence (1 to 3), absent when
// the text ends inside a sequence that could still be completed.
[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::string_view text) noexcept;

enum class TextEscape : std::uint8_t {
    // The diagnostic form: `"` and `\` escaped, \n \r \t short, other C0 controls, DEL and
    // bytes outside valid UTF-8 as \xNN; valid UTF-8 passes unchanged.
    diagnostic,
    // A terminal line: C0 controls and DEL as \xNN, C1 controls as \u{NN}, the characters
    // that reorder or break the line around them (bidirectional controls U+061C, U+200E,
    // U+200F, U+202A-U+202E, U+2066-U+2069; separators U+2028, U+2029) as \u{NNNN}, bytes
    // outside valid UTF-8 as \xNN; everything else, quotes included, unchanged.
    terminal,
    // The body of a JSON string: `"` and `\` escaped, \n \r \t short, other C0 controls,
    // DEL and C1 controls as \u00NN, bytes outside valid UTF-8 as \ufffd.
    json,
};

void append_escaped(std::string& out, std::string_view text, TextEscape style);
[[nodiscard]] std::string escape_text(std::string_view text, TextEscape style);

}  // namespace qor_package

#pragma GCC visibility pop
