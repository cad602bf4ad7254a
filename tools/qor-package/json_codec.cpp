#include "json_codec.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <concepts>
#include <limits>
#include <type_traits>

namespace qor_package::cli {

using Json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------
// Encoding.

struct Encoder {
    JsonWriter& json;

    template <class T>
    void operator()(std::string_view name, const T& field) {
        json.key(name);
        encode(field);
    }

    void encode(std::uint32_t number) { json.value(number); }
    void encode(std::uint64_t number) { json.value(number); }
    void encode(std::int64_t number) { json.value(number); }
    // The shortest text that reads back as the same double (finite values only).
    void encode(double number) { json.raw_number(fmt::format("{}", number)); }
    void encode(const std::string& text) { json.value(text); }
    void encode(const std::vector<std::uint8_t>& bytes) { json.hex(bytes); }
    template <Enumeration E>
    void encode(E value) {
        json.value(enumerant_name(value));
    }

    template <class T>
    void encode(const std::optional<T>& value) {
        if (value) {
            encode(*value);
        } else {
            json.null();
        }
    }

    template <class... T>
    void encode(const std::variant<T...>& value) {
        std::visit([this](const auto& alternative) { encode(alternative); }, value);
    }

    template <class T>
    void encode(const std::vector<T>& list) {
        json.begin_array(std::is_integral_v<T>);
        for (const T& element : list) encode(element);
        json.end_array();
    }

    template <Record T>
    void encode(const T& value) {
        json.begin_object();
        for_each_field(value, *this);
        json.end_object();
    }
};

// ---------------------------------------------------------------------------------------
// Decoding. Failures throw a JsonFormError internally; the public functions catch it.

const char* type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a floating-point number";
        case Json::value_t::binary: return "binary data";
        case Json::value_t::discarded: return "nothing";
    }
    return "a value";
}

class Decoder {
public:
    [[noreturn]] void fail(std::string message) const { throw JsonFormError{path_, std::move(message)}; }

    template <class T>
    void decode(const Json& value, T& out);

    template <std::unsigned_integral T>
    void decode_number(const Json& value, T& out) {
        constexpr auto max = std::numeric_limits<T>::max();
        constexpr int bits = std::numeric_limits<T>::digits;
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > max) fail(fmt::format("number {} is out of range for an unsigned {}-bit field", number, bits));
            out = static_cast<T>(number);
            return;
        }
        if (value.is_number_integer()) {
            fail(fmt::format("number {} is out of range for an unsigned {}-bit field", value.get<std::int64_t>(),
                             bits));
        }
        if (value.is_number_float()) {
            // JSON integers beyond 64 bits arrive here as floating-point numbers.
            const double number = value.get<double>();
            if (number >= 18446744073709551616.0 || number < 0) {
                fail(fmt::format("number {} is out of range for an unsigned {}-bit field", value.dump(), bits));
            }
            fail(fmt::format("expected an integer, found the number {}", value.dump()));
        }
        fail(fmt::format("expected an unsigned integer, found {}", type_name(value)));
    }

    template <Enumeration E>
    void decode_enum(const Json& value, E& out) {
        if (!value.is_string()) fail(fmt::format("expected a {} name, found {}", Enumerants<E>::name, type_name(value)));
        const auto& text = value.get_ref<const std::string&>();
        if (const auto found = enumerant_from_name<E>(text)) {
            out = *found;
            return;
        }
        const auto& names = Enumerants<E>::names;
        const auto all_but_last = std::span(names).first(names.size() - 1);
        fail(fmt::format("unknown {} \"{}\" (expected {} or {})", Enumerants<E>::name, text,
                         fmt::join(all_but_last, ", "), names.back()));
    }

    void decode_hex(const Json& value, std::vector<std::uint8_t>& out) {
        if (!value.is_string()) fail(fmt::format("expected a hexadecimal string, found {}", type_name(value)));
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() % 2 != 0) fail(fmt::format("bad hex: odd number of digits ({})", text.size()));
        static const std::array<std::int8_t, 256> digit_values = [] {
            std::array<std::int8_t, 256> table{};
            table.fill(-1);
            for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
            for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
            for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
            return table;
        }();
        out.resize(text.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const int high = digit_values[static_cast<unsigned char>(text[2 * i])];
            const int low = digit_values[static_cast<unsigned char>(text[2 * i + 1])];
            if ((high | low) < 0) {
                const std::size_t at = high < 0 ? 2 * i : 2 * i + 1;
                const auto byte = static_cast<unsigned char>(text[at]);
                fail(byte >= 0x20 && byte < 0x7f
                         ? fmt::format("bad hex: '{}' at offset {} is not a hexadecimal digit", text[at], at)
                         : fmt::format("bad hex: byte 0x{:02x} at offset {} is not a hexadecimal digit", byte, at));
            }
            out[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
    }

    template <class T>
    void decode_list(const Json& value, std::vector<T>& out) {
        if (!value.is_array()) fail(fmt::format("expected an array, found {}", type_name(value)));
        out.clear();
        out.resize(value.size());
        const std::size_t depth = path_.size();
        for (std::size_t i = 0; i < out.size(); ++i) {
            path_ += fmt::format("[{}]", i);
            decode(value[i], out[i]);
            path_.resize(depth);
        }
    }

    template <Record T>
    void decode_record(const Json& value, T& out) {
        if (!value.is_object()) fail(fmt::format("expected an object, found {}", type_name(value)));
        static constexpr auto names = field_names<T>();
        for (const auto& [key, member] : value.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                enter(key);
                fail(fmt::format("unknown key (expected {})", fmt::join(names, ", ")));
            }
        }
        FieldDecoder fields{*this, value};
        for_each_field(out, fields);
    }

private:
    struct FieldDecoder {
        Decoder& decoder;
        const Json& object;
        template <class T>
        void operator()(std::string_view name, T& field) {
            const std::size_t depth = decoder.path_.size();
            decoder.enter(name);
            const auto found = object.find(name);
            if (found == object.end()) decoder.fail("missing key");
            decoder.decode(*found, field);
            decoder.path_.resize(depth);
        }
    };

    void enter(std::string_view key) {
        if (!path_.empty()) path_ += '.';
        path_ += key;
    }

    std::string path_;
};

template <class T>
void Decoder::decode(const Json& value, T& out) {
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

template <class T>
std::expected<T, JsonFormError> decode_document(const Json& document) {
    try {
        T value{};
        Decoder decoder;
        decoder.decode(document, value);
        return value;
    } catch (JsonFormError& error) {
        return std::unexpected(std::move(error));
    }
}

std::expected<Json, JsonFormError> parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string message = error.what();
        if (const auto bracket = message.find("] "); message.starts_with("[json.exception") && bracket != std::string::npos) {
            message.erase(0, bracket + 2);
        }
        return std::unexpected(JsonFormError{"", "invalid JSON: " + message});
    }
}

}  // namespace

std::string JsonFormError::what() const {
    return fmt::format("{}: {}", path.empty() ? std::string_view("document") : std::string_view(path), message);
}

std::string failure_message(const Failure& failure) {
    if (const auto* error = std::get_if<PackageError>(&failure)) return error->message();
    return std::get<JsonFormError>(failure).what();
}

void write_json(JsonWriter& json, const Application& application) { Encoder{json}.encode(application); }
void write_json(JsonWriter& json, const ProfileReport& report) { Encoder{json}.encode(report); }
void write_json(JsonWriter& json, const ProfileStep& step) { Encoder{json}.encode(step); }
void write_json(JsonWriter& json, const ProfileStatistics& statistics) { Encoder{json}.encode(statistics); }
void write_json(JsonWriter& json, const ProfileComparison& comparison) { Encoder{json}.encode(comparison); }

void write_error_json(JsonWriter& json, const Failure& failure) {
    json.begin_object();
    if (const auto* form = std::get_if<JsonFormError>(&failure)) {
        json.member("kind", "Json");
        json.member("path", form->path);
        json.member("message", form->message);
        json.end_object();
        return;
    }
    const PackageError& error = std::get<PackageError>(failure);
    json.member("kind", to_string(error.kind()));
    if (const auto* invalid = error.invalid_error()) {
        json.member("message", invalid->message);
    } else if (const auto* capnp = error.capnp_error()) {
        json.member("type", to_string(capnp->kind));
        json.member("description", capnp->description);
    } else if (const auto* utf8 = error.utf8_error()) {
        json.member("valid_up_to", utf8->valid_up_to);
        json.key("error_len");
        if (utf8->error_len) {
            json.value(*utf8->error_len);
        } else {
            json.null();
        }
    } else if (const auto* schema_enum = error.schema_enum_error()) {
        json.member("value", schema_enum->value);
    } else if (const auto* io = error.io_error()) {
        json.member("code", io->value());
        json.member("message", io->message());
    }
    json.end_object();
}

void write_status_line(ByteSink& sink, std::string_view file, const Failure* failure) {
    JsonWriter json(sink, JsonWriter::Style::compact);
    json.begin_object();
    json.member("file", file);
    json.member("ok", failure == nullptr);
    if (failure != nullptr) {
        json.key("error");
        write_error_json(json, *failure);
    }
    json.end_object();
    json.finish();
}

std::expected<Application, JsonFormError> application_from_json(const Json& document) {
    return decode_document<Application>(document);
}

std::expected<ProfileReport, JsonFormError> report_from_json(const Json& document) {
    return decode_document<ProfileReport>(document);
}

std::expected<Application, JsonFormError> application_from_json_text(std::string_view text) {
    auto document = parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return application_from_json(*document);
}

std::expected<ProfileReport, JsonFormError> report_from_json_text(std::string_view text) {
    auto document = parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return report_from_json(*document);
}

}  // namespace qor_package::cli
