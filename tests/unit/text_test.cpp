// What a terminal line shows of a text from a file: the characters that would reorder the
// line or break it (a name holding U+202E prints the rest of a table row reversed) come out
// escaped, as controls do; other characters pass unchanged.
#include <gtest/gtest.h>

#include <string>

#include <qor_package/text.hpp>

using namespace qor_package;

TEST(Text, ATerminalLineShowsWhatWouldReorderOrBreakItEscaped) {
    const struct {
        std::string text;
        std::string terminal;
    } cases[] = {
        {"conv\u202e2d", "conv\\u{202e}2d"},               // right-to-left override
        {"a\u2066b\u2069c", "a\\u{2066}b\\u{2069}c"},      // an isolate and its end
        {"x\u200fy\u200ez\u061c", "x\\u{200f}y\\u{200e}z\\u{061c}"},
        {"line\u2028next\u2029", "line\\u{2028}next\\u{2029}"},
        {"\u202a\u202b\u202c\u202d", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {"tab\there\x7f\xc2\x85", "tab\\x09here\\x7f\\u{85}"},  // controls as before
        {"\u2027\u202f\u2065\u206a\u00e9\u05d0", "\u2027\u202f\u2065\u206a\u00e9\u05d0"},  // neighbours, letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_text(c.text, TextEscape::terminal), c.terminal) << c.terminal;
        // The JSON and diagnostic forms keep them: a parser or a log reader gets the text back.
        EXPECT_EQ(escape_text(c.text, TextEscape::json).find("\\u{"), std::string::npos);
    }
}
