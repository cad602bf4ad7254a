// A plain reference for the tool's JSON decoder: the whole text parsed into a tree first
// (nlohmann::json), the tree then walked through the field declarations. It is slow and holds
// everything at once, which is what makes it easy to trust: its errors are those the
// streaming decoder must give for every input.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <qor_package/model.hpp>

#include <qor_package/export/json_codec.hpp>

namespace qor_package::fuzz {

using Json = nlohmann::json;
using qor_package::JsonFormError;

class ReferenceDecoder {
public:
    [[noreturn]] void fail(std::string message) const { throw JsonFormError{path_, std::move(message)}; }

    template <class T>
    void decode(Json& value, T& out) {
        if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
            decode_number(value, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!value.is_string()) fail(fmt::format("expected a string, found {}", type_name(value)));
            out = value.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            decode_hex(value, out);
        } else if constexpr (std::is_enum_v<T>) {
            decode_enum(value, out);
        } else if constexpr (Record<T>) {
            decode_record(value, out);
        } else {
            decode_list(value, out);
        }
    }

private:
    static const char* type_name(const Json& value) {
        switch (value.type()) {
            case Json::value_t::null: return "null";
            case Json::value_t::object: return "an object";
            case Json::value_t::array: return "an array";
            case Json::value_t::string: return "a string";
            case Json::value_t::boolean: return "a boolean";
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned: return "an integer";
            case Json::value_t::number_float: return "a floating-point number";
            default: return "a value";
        }
    }

    template <class T>
    void decode_number(const Json& value, T& out) {
        constexpr int bits = std::numeric_limits<T>::digits;
        const auto out_of_range = [&](const std::string& number) {
            fail(fmt::format("number {} is out of range for an unsigned {}-bit field", number, bits));
        };
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > std::numeric_limits<T>::max()) out_of_range(std::to_string(number));
            out = static_cast<T>(number);
        } else if (value.is_number_integer()) {
            out_of_range(std::to_string(value.get<std::int64_t>()));
        } else if (value.is_number_float()) {
            const double number = value.get<double>();
            if (number >= 18446744073709551616.0 || number < 0) out_of_range(value.dump());
            fail(fmt::format("expected an integer, found the number {}", value.dump()));
        } else {
            fail(fmt::format("expected an unsigned integer, found {}", type_name(value)));
        }
    }

    template <class E>
    void decode_enum(const Json& value, E& out) {
        if (!value.is_string()) fail(fmt::format("expected a {} name, found {}", Enumerants<E>::name, type_name(value)));
        const auto& names = Enumerants<E>::names;
        const std::string text = value.get<std::string>();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) {
                out = static_cast<E>(i);
                return;
            }
        }
        fail(fmt::format("unknown {} \"{}\" (expected {} or {})", Enumerants<E>::name, text,
                         fmt::join(std::span(names).first(names.size() - 1), ", "), names.back()));
    }

    void decode_hex(const Json& value, std::vector<std::uint8_t>& out) {
        if (!value.is_string()) fail(fmt::format("expected a hexadecimal string, found {}", type_name(value)));
        const std::string text = value.get<std::string>();
        if (text.size() % 2 != 0) fail(fmt::format("bad hex: odd number of digits ({})", text.size()));
        const std::string_view digits = "0123456789abcdefABCDEF";
        for (std::size_t at = 0; at < text.size(); ++at) {
            const auto byte = static_cast<unsigned char>(text[at]);
            if (digits.find(text[at]) != std::string_view::npos) continue;
            fail(byte >= 0x20 && byte < 0x7f
                     ? fmt::format("bad hex: '{}' at offset {} is not a hexadecimal digit", text[at], at)
                     : fmt::format("bad hex: byte 0x{:02x} at offset {} is not a hexadecimal digit", byte, at));
        }
        out.clear();
        for (std::size_t at = 0; at < text.size(); at += 2) {
            out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
        }
    }

    template <class T>
    void decode_list(Json& value, std::vector<T>& out) {
        if (!value.is_array()) fail(fmt::format("expected an array, found {}", type_name(value)));
        out.assign(value.size(), T{});
        const std::size_t depth = path_.size();
        for (std::size_t i = 0; i < out.size(); ++i) {
            path_ += fmt::format("[{}]", i);
            decode(value[i], out[i]);
            path_.resize(depth);
        }
    }

    template <class T>
    void decode_record(Json& value, T& out) {
        if (!value.is_object()) fail(fmt::format("expected an object, found {}", type_name(value)));
        const auto names = field_names<T>();
        for (const auto& [key, member] : value.items()) {  // in byte order of the keys
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                enter(key);
                fail(fmt::format("unknown key (expected {})", fmt::join(names, ", ")));
            }
        }
        for_each_field(out, [&](std::string_view name, auto& field) {
            const std::size_t depth = path_.size();
            enter(name);
            const auto found = value.find(name);
            if (found == value.end()) fail("missing key");
            decode(*found, field);
            path_.resize(depth);
        });
    }

    void enter(std::string_view key) {
        if (!path_.empty()) path_ += '.';
        path_ += key;
    }

    std::string path_;
};

// Where the first object or array deeper than `limit` opens, as the parser counts (line from
// 1, byte of the line from 1), and how many bytes have been read then; nothing when the text
// never nests that deep. Only the text before the first syntax error counts: the caller
// compares the byte count with the parser's error position. Nor does any text after a NUL
// byte: the parser takes one as the end of its input.
struct Overflow {
    std::size_t line;
    std::size_t column;
    std::size_t bytes_read;
};
inline std::optional<Overflow> first_overflow(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t line = 1;
    std::size_t column = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return Overflow{line, column, i + 1};
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

// The parser's message with what it quotes of the text ("last read: '...'") cut to its last
// 32 bytes, from the first whole character in them, after "...".
inline std::string shortened_quote(std::string message) {
    const std::string start = "; last read: '";
    const auto from = message.find(start);
    if (from == std::string::npos) return message;
    const std::size_t quote = from + start.size();
    std::size_t end = message.size() - 1;  // the closing quote, before any "; expected ..."
    if (const auto expected = message.rfind("'; expected "); expected != std::string::npos && expected >= quote) {
        end = expected;
    }
    std::string quoted = message.substr(quote, end - quote);
    if (quoted.size() <= 32) return message;
    quoted.erase(0, quoted.size() - 32);
    while (!quoted.empty() && (static_cast<unsigned char>(quoted.front()) & 0xc0) == 0x80) quoted.erase(0, 1);
    return message.substr(0, quote) + "..." + quoted + message.substr(end);
}

// The parser's tree, keeping its first error and where it stopped rather than throwing: a
// number too large for a double is not a parse_error exception (it is out_of_range), and its
// exception carries no position, which the nesting check needs.
class TreeBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    struct Error {
        std::string what;
        std::size_t byte;
    };

    explicit TreeBuilder(Json& document) : json_sax_dom_parser(document, false) {}

    template <class Exception>
    bool parse_error(std::size_t byte, const std::string&, const Exception& exception) {
        error = Error{exception.what(), byte};
        return false;
    }

    std::optional<Error> error;
};

// What the decoder must give for `text`: a syntax error or a nesting refusal, whichever the
// parser meets first, else the tree walk's result.
template <Record T>
std::expected<T, JsonFormError> reference_decode(std::string_view text) {
    constexpr std::size_t max_nesting = 64;
    Json document;
    TreeBuilder builder(document);
    Json::sax_parse(text.begin(), text.end(), &builder);
    std::optional<JsonFormError> syntax;
    std::size_t error_at = std::numeric_limits<std::size_t>::max();
    if (builder.error) {
        const std::string& what = builder.error->what;
        syntax = JsonFormError{"", "invalid JSON: " + shortened_quote(what.substr(what.find("] ") + 2))};
        error_at = builder.error->byte;
    }
    if (const auto overflow = first_overflow(text, max_nesting); overflow && overflow->bytes_read < error_at) {
        return std::unexpected(JsonFormError{
            "", fmt::format("invalid JSON: parse error at line {}, column {}: nesting deeper than {} levels",
                            overflow->line, overflow->column, max_nesting)});
    }
    if (syntax) return std::unexpected(std::move(*syntax));
    try {
        T value{};
        ReferenceDecoder().decode(document, value);
        return value;
    } catch (JsonFormError& error) {
        return std::unexpected(std::move(error));
    }
}

}  // namespace qor_package::fuzz
