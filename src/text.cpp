#include "qor_package/text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qor_package {

namespace {

// Width of the sequence that a lead byte starts; 0 for bytes that cannot lead one
// (continuation bytes, the overlong leads 0xc0 and 0xc1, and 0xf5 and above).
constexpr unsigned sequence_width(std::uint8_t lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}

constexpr bool is_continuation(std::uint8_t byte) noexcept { return (byte & 0xc0) == 0x80; }

// The allowed range of the second byte excludes overlong forms, surrogates and code
// points above U+10FFFF.
constexpr bool second_byte_ok(std::uint8_t lead, std::uint8_t second) noexcept {
    switch (lead) {
        case 0xe0: return second >= 0xa0 && second <= 0xbf;
        case 0xed: return second >= 0x80 && second <= 0x9f;
        case 0xf0: return second >= 0x90 && second <= 0xbf;
        case 0xf4: return second >= 0x80 && second <= 0x8f;
        default: return is_continuation(second);
    }
}

// Length (2 to 4) of the valid multi-byte sequence at the start of `bytes`, or 0.
std::size_t sequence_length(const std::uint8_t* bytes, std::size_t size) noexcept {
    const unsigned width = sequence_width(bytes[0]);
    // The caller passes at least one byte. The size test comes before bytes[1] is read, so a lead
    // byte at the very end of the text yields 0 rather than a read past it.
    if (width < 2 || size < width || !second_byte_ok(bytes[0], bytes[1])) return 0;
    for (unsigned k = 2; k < width; ++k) {
        if (!is_continuation(bytes[k])) return 0;
    }
    return width;
}

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex_escape(std::string& out, const char* prefix, std::uint8_t byte, const char* suffix = "") {
    out += prefix;
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0xf];
    out += suffix;
}

// Bytes that every style passes unchanged.
constexpr bool is_plain(std::uint8_t byte) noexcept { return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\'; }

void append_ascii_escape(std::string& out, std::uint8_t byte, TextEscape style) {
    const bool terminal = style == TextEscape::terminal;
    switch (byte) {
        case '"':
        case '\\':
            if (!terminal) out += '\\';
            out += static_cast<char>(byte);
            return;
        case '\n':
        case '\r':
        case '\t':
            if (!terminal) {
                out += '\\';
                out += byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't';
                return;
            }
            // In terminal style a line break or tab takes the hex form below, so '\n' becomes \x0a
            // and the output stays on one line.
            break;
        default: break;
    }
    append_hex_escape(out, style == TextEscape::json ? "\\u00" : "\\x", byte);
}

// Whether the valid sequence of `length` bytes at `at` is a character that makes a terminal
// show the text around it in another order or on another line than its bytes have: the
// bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) and the line and paragraph separators (U+2028, U+2029). A name
// holding U+202E would print the rest of a table row reversed.
constexpr bool reorders_text(const std::uint8_t* at, std::size_t length) noexcept {
    if (length == 2) return at[0] == 0xd8 && at[1] == 0x9c;
    if (length != 3 || at[0] != 0xe2) return false;
    if (at[1] == 0x80) return at[2] == 0x8e || at[2] == 0x8f || (at[2] >= 0xa8 && at[2] <= 0xae);
    return at[1] == 0x81 && at[2] >= 0xa6 && at[2] <= 0xa9;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::size_t index = 0;
    while (index < size) {
        // Skip ASCII eight bytes at a time: most texts of a package are plain names.
        while (index + 8 <= size) {
            std::uint64_t chunk;
            std::memcpy(&chunk, bytes + index, 8);
            if ((chunk & 0x8080808080808080ULL) != 0) break;
            index += 8;
        }
        // The block above can end exactly at the end of the text; bytes[index] would then lie
        // outside it.
        if (index >= size) break;
        const std::size_t start = index;
        const std::uint8_t lead = bytes[index];
        const unsigned width = sequence_width(lead);
        if (width == 1) {
            ++index;
            continue;
        }
        if (width == 0) return Utf8Error{start, 1};
        for (unsigned k = 1; k < width; ++k) {
            // Tested after the earlier bytes passed, so only a sequence that more input could
            // complete gets no length: E2 82 at the end does, while E0 80 fails on its second byte
            // instead.
            if (start + k >= size) return Utf8Error{start, std::nullopt};
            const std::uint8_t byte = bytes[start + k];
            const bool ok = k == 1 ? second_byte_ok(lead, byte) : is_continuation(byte);
            // k counts the bytes accepted before the bad one: E2 82 41 gives length 2, leaving
            // 0x41 out of the fault.
            if (!ok) return Utf8Error{start, k};
        }
        index = start + width;
    }
    return std::nullopt;
}

void append_escaped(std::string& out, std::string_view text, TextEscape style) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        std::size_t run = i;
        while (run < size && is_plain(bytes[run])) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == size) break;

        const std::uint8_t byte = bytes[i];
        if (byte < 0x80) {
            append_ascii_escape(out, byte, style);
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(bytes + i, size - i);
        if (length == 0) {
            if (style == TextEscape::json) {
                out += "\\ufffd";
            } else {
                append_hex_escape(out, "\\x", byte);
            }
            ++i;
        } else if (length == 2 && byte == 0xc2 && bytes[i + 1] < 0xa0 && style != TextEscape::diagnostic) {
            // A C1 control character (U+0080 to U+009F).
            if (style == TextEscape::json) {
                append_hex_escape(out, "\\u00", bytes[i + 1]);
            } else {
                append_hex_escape(out, "\\u{", bytes[i + 1], "}");
            }
            i += 2;
        } else if (style == TextEscape::terminal && reorders_text(bytes + i, length)) {
            const unsigned code = length == 2 ? (bytes[i] & 0x1fu) << 6 | (bytes[i + 1] & 0x3fu)
                                              : (bytes[i] & 0x0fu) << 12 | (bytes[i + 1] & 0x3fu) << 6 | (bytes[i + 2] & 0x3fu);
            out += fmt::format("\\u{{{:04x}}}", code);
            i += length;
        } else {
            out.append(text.data() + i, length);
            i += length;
        }
    }
}

std::string escape_text(std::string_view text, TextEscape style) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, style);
    return out;
}

}  // namespace qor_package
