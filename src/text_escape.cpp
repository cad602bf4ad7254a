/*
 * Escapes a text by repeatedly asking find_utf8_error for the length of the valid prefix, copying
 * that prefix with its quotes, backslashes and control characters escaped, then writing the one
 * byte after it as hex and going on behind it.
 */
#include "text_escape.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace qor_package {

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // Take the longest valid prefix, then escape the single bad byte after it.
        const auto fault = find_utf8_error(text);
        const std::string_view valid = text.substr(0, fault ? fault->valid_up_to : text.size());
        for (const char c : valid) {
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (byte < 0x20 || byte == 0x7f) {
                        out += fmt::format("\\x{:02x}", byte);
                    } else {
                        out += c;
                    }
            }
        }
        if (!fault) break;
        // Dropping one bad byte per round shortens the text, so the loop ends: E2 82 41 becomes
        // \xe2\x82A.
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[valid.size()]));
        text.remove_prefix(valid.size() + 1);
    }
    return out;
}

}  // namespace qor_package
