/*
 * Converts packages and profile results to and from JSON, and words failures both as text and as
 * JSON. Writing visits a record's fields and hands them straight to a JsonWriter, so no document
 * is built on the way out. Reading takes two steps: the text becomes a nlohmann document, and a
 * Decoder then moves its strings and bytes into typed records, which leaves the document used up.
 * Package text is parsed by an event handler that stores segment data compactly, while report text
 * takes the library's ordinary parse. Decoding failures are thrown with their path and turned into
 * an std::expected error at the edge.
 */
#include "json_codec.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <concepts>
#include <istream>
#include <limits>
#include <optional>
#include <type_traits>

namespace qor_package::cli {

using Json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------
// Encoding.

struct Encoder {
    JsonWriter& json;

    // for_each_field calls this with each field, so the encoder is its own visitor. The key goes
    // out first and overload resolution on the field's static type picks the encoding; nested
    // records come back here through encode.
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
    void encode(std::span<const std::uint8_t> bytes) { json.hex(bytes); }  // segment data
    // Written by name, the form decode_enum reads back.
    template <Enumeration E>
    void encode(E value) {
        json.value(enumerant_name(value));
    }

    // An empty optional still has its key in the output, with null as its value, because the key
    // was written before this call.
    template <class T>
    void encode(const std::optional<T>& value) {
        if (value) {
            encode(*value);
        } else {
            json.null();
        }
    }

    // The held alternative is written bare: nothing in the output says which one it was.
    template <class... T>
    void encode(const std::variant<T...>& value) {
        std::visit([this](const auto& alternative) { encode(alternative); }, value);
    }

    template <class T>
    void encode(std::span<const T> list) {
        // The flag is true for lists of integers and false for lists of enumerations, doubles,
        // strings or records.
        json.begin_array(std::is_integral_v<T>);
        for (const T& element : list) encode(element);
        json.end_array();
    }
    // A vector of std::uint8_t also enters here, but the span made from it matches the
    // non-template overload above, which wins over the template. Segment data therefore comes out
    // as one hexadecimal string, not as an array of numbers.
    template <class T>
    void encode(const std::vector<T>& list) {
        encode(std::span<const T>(list));
    }

    // Keys appear in the order in which for_each_field visits them.
    template <Record T>
    void encode(const T& value) {
        json.begin_object();
        for_each_field(value, *this);
        json.end_object();
    }
};

// ---------------------------------------------------------------------------------------
// Decoding. Failures throw a JsonFormError internally; the public functions catch it.

// The value of each hexadecimal digit (either case), -1 for every other byte.
constexpr std::array<std::int8_t, 256> hex_digit_values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return table;
}();

// The bytes of a hexadecimal string; false (and `out` unspecified) when it is not one.
bool hex_to_bytes(std::string_view text, std::vector<std::uint8_t>& out) {
    // Checked before `out` is resized, so the loop can read digits in pairs. An empty string
    // passes and gives no bytes.
    if (text.size() % 2 != 0) return false;
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise become a
        // negative index into the table.
        const int high = hex_digit_values[static_cast<unsigned char>(text[2 * i])];
        const int low = hex_digit_values[static_cast<unsigned char>(text[2 * i + 1])];
        // Digits are 0 to 15 and a bad byte is -1, whose bits are all set, so the OR is negative
        // exactly when at least one of the two is bad.
        if ((high | low) < 0) return false;
        // For "3f", high is 3 and low is 15, giving 3 * 16 + 15 = 63.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// Phrases with their article, to follow "found" in Decoder's messages. Signed and unsigned
// integers read the same to a user.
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

// Walks a document and a record type in step, keeping in path_ the place it has reached, such as
// tiles[0].segments[2].data. Steps lengthen the path and cut it back after success; a failure
// leaves it as it stands, so a decoder serves one document and is dropped after an error.
class Decoder {
public:
    // Never returns, so callers test a form, call this, and go on to use the value without an
    // else.
    [[noreturn]] void fail(std::string message) const { throw JsonFormError{path_, std::move(message)}; }

    // Takes the value as non-const because strings and bytes are moved out of it.
    template <class T>
    void decode(Json& value, T& out);

    template <std::unsigned_integral T>
    void decode_number(const Json& value, T& out) {
        constexpr auto max = std::numeric_limits<T>::max();
        constexpr int bits = std::numeric_limits<T>::digits;
        // Must come before the is_number_integer test, which is true for unsigned values as well.
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            // For a 32-bit field 4294967295 passes and 4294967296 is refused, so the cast below
            // loses nothing.
            if (number > max) fail(fmt::format("number {} is out of range for an unsigned {}-bit field", number, bits));
            out = static_cast<T>(number);
            return;
        }
        // The parser stores an integer as signed when it has a minus sign, so -1 ends here and is
        // reported as out of range.
        if (value.is_number_integer()) {
            fail(fmt::format("number {} is out of range for an unsigned {}-bit field", value.get<std::int64_t>(),
                             bits));
        }
        if (value.is_number_float()) {
            // JSON integers beyond 64 bits arrive here as floating-point numbers.
            const double number = value.get<double>();
            // The constant is 2 to the 64th, the first value no 64-bit field can hold. So 1e20 is
            // called out of range, while 1.5 falls to the message below, as does 3.0: a number
            // written as floating point is refused even when it is whole.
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
        // The last name is split off to read naturally: names a, b and c give "a, b or c". There
        // must be at least one name, or size() - 1 would wrap around.
        const auto& names = Enumerants<E>::names;
        const auto all_but_last = std::span(names).first(names.size() - 1);
        fail(fmt::format("unknown {} \"{}\" (expected {} or {})", Enumerants<E>::name, text,
                         fmt::join(all_but_last, ", "), names.back()));
    }

    // Segment data: a hexadecimal string, or the bytes that PackageDocumentBuilder made of one.
    void decode_hex(Json& value, std::vector<std::uint8_t>& out) {
        if (value.is_binary()) {
            // The cast reaches the vector that nlohmann's binary type derives from, so the bytes
            // are moved, not copied, and the document's value is left without them.
            out = std::move(static_cast<std::vector<std::uint8_t>&>(value.get_binary()));
            return;
        }
        if (!value.is_string()) fail(fmt::format("expected a hexadecimal string, found {}", type_name(value)));
        const auto& text = value.get_ref<const std::string&>();
        // The conversion runs first and the reason is sought only when it fails. An odd length is
        // reported ahead of any bad digit.
        if (hex_to_bytes(text, out)) return;
        if (text.size() % 2 != 0) fail(fmt::format("bad hex: odd number of digits ({})", text.size()));
        // The length is even and the conversion failed, so some character is not a digit: the
        // search cannot reach the end, and `bad` can be dereferenced.
        const auto bad = std::find_if(text.begin(), text.end(),
                                      [](char c) { return hex_digit_values[static_cast<unsigned char>(c)] < 0; });
        const auto at = static_cast<std::size_t>(bad - text.begin());
        const auto byte = static_cast<unsigned char>(*bad);
        // Printable ASCII is quoted as it is; other bytes are shown by number, since a control
        // character or a lone piece of a UTF-8 sequence would spoil the message. "0g" reports 'g'
        // at offset 1.
        fail(byte >= 0x20 && byte < 0x7f
                 ? fmt::format("bad hex: '{}' at offset {} is not a hexadecimal digit", *bad, at)
                 : fmt::format("bad hex: byte 0x{:02x} at offset {} is not a hexadecimal digit", byte, at));
    }

    template <class T>
    void decode_list(Json& value, std::vector<T>& out) {
        if (!value.is_array()) fail(fmt::format("expected an array, found {}", type_name(value)));
        // Clearing before resizing makes every element a fresh default value, whatever the vector
        // held before.
        out.clear();
        out.resize(value.size());
        const std::size_t depth = path_.size();
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The index is appended without a dot, turning "tiles" into "tiles[3]" for the fourth
            // element.
            path_ += fmt::format("[{}]", i);
            decode(value[i], out[i]);
            path_.resize(depth);
        }
    }

    template <Record T>
    void decode_record(Json& value, T& out) {
        if (!value.is_object()) fail(fmt::format("expected an object, found {}", type_name(value)));
        static constexpr auto names = field_names<T>();
        // Unknown keys are looked for before any field is decoded, so a misspelt key is reported
        // as itself and not as the absence of the right one.
        for (const auto& [key, member] : value.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end()) {
                enter(key);
                fail(fmt::format("unknown key (expected {})", fmt::join(names, ", ")));
            }
        }
        // Fields are decoded in the record's order, not the document's, which decides which of
        // several errors is reported.
        FieldDecoder fields{*this, value};
        for_each_field(out, fields);
    }

private:
    // The visitor for one object: it pairs the decoder with the object its fields are looked up
    // in, since nested records each need their own.
    struct FieldDecoder {
        Decoder& decoder;
        Json& object;
        template <class T>
        void operator()(std::string_view name, T& field) {
            const std::size_t depth = decoder.path_.size();
            decoder.enter(name);
            const auto found = object.find(name);
            // Every visited field is required. A null counts as present and is then refused by
            // decode as the wrong type.
            if (found == object.end()) decoder.fail("missing key");
            decoder.decode(*found, field);
            decoder.path_.resize(depth);
        }
    };

    // Adds a dot except at the root, so keys join up as tiles[0].segments.
    void enter(std::string_view key) {
        if (!path_.empty()) path_ += '.';
        path_ += key;
    }

    // Empty while at the document itself, which JsonFormError::what shows as "document".
    std::string path_;
};

template <class T>
void Decoder::decode(Json& value, T& out) {
    // Chooses by exact type at compile time. Bytes must be tested before the final branch, which
    // takes any other vector as a JSON array; a type that is neither listed nor a vector does not
    // compile.
    if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
        decode_number(value, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) fail(fmt::format("expected a string, found {}", type_name(value)));
        out = std::move(value.get_ref<std::string&>());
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

// Consumes `document`. A half-filled value is discarded when decoding fails, and only
// JsonFormError is caught: other exceptions, such as a failed allocation, pass through.
template <class T>
std::expected<T, JsonFormError> decode_document(Json& document) {
    try {
        T value{};
        Decoder decoder;
        decoder.decode(document, value);
        return value;
    } catch (JsonFormError& error) {
        return std::unexpected(std::move(error));
    }
}

// A syntax error of the document, from the parser's exception text.
JsonFormError syntax_error(std::string message) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (const auto bracket = message.find("] "); message.starts_with("[json.exception") && bracket != std::string::npos) {
        message.erase(0, bracket + 2);
    }
    // With no path, the error reads "document: invalid JSON: ..." once what() has formatted it.
    return JsonFormError{"", "invalid JSON: " + message};
}

// Holds the whole document with its strings as they are; report_from_json_text uses it.
std::expected<Json, JsonFormError> parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        return std::unexpected(syntax_error(error.what()));
    }
}

// Builds a package document from the parser's events (nlohmann's SAX interface) as
// Json::parse would, except that the hexadecimal string of each segment's data
// (tiles[i].segments[j].data) is stored as bytes as soon as it has been read: the text of a
// large document is never held whole, and its data are held once, at half the size, ready to
// be moved into the records. A string there that is not hexadecimal stays a string, for
// Decoder to refuse with its path in its usual order.
class PackageDocumentBuilder {
public:
    // Keeps a reference, so `document` must outlive the builder.
    explicit PackageDocumentBuilder(Json& document) : document_(document) {}

    // Handlers return true to let the parser go on; parse_error alone returns false.
    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return add(value); }
    bool binary(Json::binary_t& value) { return add(std::move(value)); }
    bool string(Json::string_t& value) {
        if (at_segment_data()) {
            std::vector<std::uint8_t> bytes;
            // hex_to_bytes only views the text, so after a failed conversion `value` is intact and
            // can still be stored as a string.
            if (hex_to_bytes(value, bytes)) return add(Json::binary(std::move(bytes)));
        }
        return add(std::move(value));
    }
    // The size argument is ignored: JSON text does not announce how many elements follow.
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(Json::string_t& key) {
        // The parser reports keys inside objects only, so there is an open container here. The key
        // stays set until the next one replaces it.
        open_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // The error is kept here because sax_parse itself returns no more than false.
        error_ = syntax_error(error.what());
        return false;
    }

    [[nodiscard]] const std::optional<JsonFormError>& error() const noexcept { return error_; }

private:
    struct Open {
        // Points into document_, which owns the container.
        Json* container;
        std::string key;  // of the value to come, in an object
    };

    // Places `value` where the document stands (as Json::parse does, a repeated key replaces
    // the earlier value) and returns it.
    Json& place(Json&& value) {
        // Nothing is open yet, so this value is the root.
        if (open_.empty()) return document_ = std::move(value);
        Open& parent = open_.back();
        if (parent.container->is_array()) {
            parent.container->push_back(std::move(value));
            return parent.container->back();
        }
        return (*parent.container)[parent.key] = std::move(value);
    }
    bool add(Json&& value) {
        place(std::move(value));
        return true;
    }
    // Children are added to the innermost open container only, so the pointers to the outer
    // ones stay valid.
    bool open(Json&& container) {
        // place runs before the push, so the new container is attached to its parent, still the
        // innermost, and only then becomes the innermost itself.
        open_.push_back({&place(std::move(container)), {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    // Inside the object tiles[i].segments[j], at its key "data".
    [[nodiscard]] bool at_segment_data() const {
        // The five levels are the root object, the tiles array, a tile, its segments array and a
        // segment. The size test comes first and keeps the indexing in range. It also excludes
        // deeper strings: one inside an array at "data" would be at level six.
        return open_.size() == 5 && open_[0].key == "tiles" && open_[1].container->is_array() &&
               open_[2].key == "segments" && open_[3].container->is_array() && open_[4].container->is_object() &&
               open_[4].key == "data" && open_[0].container->is_object() && open_[2].container->is_object();
    }

    Json& document_;
    // Innermost last; empty before the root opens and again after it closes.
    std::vector<Open> open_;
    std::optional<JsonFormError> error_;
};

// Parses with PackageDocumentBuilder from `input` (what Json::sax_parse takes), then decodes.
template <class Input>
std::expected<Application, JsonFormError> application_from_input(Input&& input) {
    Json document;
    PackageDocumentBuilder builder(document);
    // error() is set whenever sax_parse returns false, since parse_error is the one handler that
    // stops it. Text left over after the document is an error too.
    if (!Json::sax_parse(std::forward<Input>(input), &builder)) return std::unexpected(*builder.error());
    return decode_document<Application>(document);
}

}  // namespace

// Gives "tiles[0].segments: missing key", or "document: ..." when the path is empty. Both branches
// are made string views so that they share a type.
std::string JsonFormError::what() const {
    return fmt::format("{}: {}", path.empty() ? std::string_view("document") : std::string_view(path), message);
}

std::string failure_message(const Failure& failure) {
    if (const auto* error = std::get_if<PackageError>(&failure)) return error->message();
    // std::get throws if the variant holds anything else, so a further alternative in Failure
    // would need its own case here.
    return std::get<JsonFormError>(failure).what();
}

// These overloads write one value at the writer's current position and do not finish the writer,
// so the caller can place the value inside a larger document.
void write_json(JsonWriter& json, const Application& application) { Encoder{json}.encode(application); }
void write_json(JsonWriter& json, const PackageView& package) { Encoder{json}.encode(package.records()); }
void write_json(JsonWriter& json, const ProfileReport& report) { Encoder{json}.encode(report); }
void write_json(JsonWriter& json, const ProfileStep& step) { Encoder{json}.encode(step); }
void write_json(JsonWriter& json, const ProfileStatistics& statistics) { Encoder{json}.encode(statistics); }
void write_json(JsonWriter& json, const ProfileComparison& comparison) { Encoder{json}.encode(comparison); }
void write_json(JsonWriter& json, const ProfileBalance& balance) { Encoder{json}.encode(balance); }

// Writes one object whose "kind" tells a reader which other members to expect. It leaves the
// writer unfinished, so write_status_line can nest it under "error".
void write_error_json(JsonWriter& json, const Failure& failure) {
    json.begin_object();
    if (const auto* form = std::get_if<JsonFormError>(&failure)) {
        json.member("kind", "Json");
        // The raw path, left empty for an error of the whole document, unlike in what().
        json.member("path", form->path);
        json.member("message", form->message);
        json.end_object();
        return;
    }
    const PackageError& error = std::get<PackageError>(failure);
    // The kind is written before the details, so an error for which no accessor below gives a
    // pointer still yields an object with its kind.
    json.member("kind", to_string(error.kind()));
    if (const auto* invalid = error.invalid_error()) {
        json.member("message", invalid->message);
    } else if (const auto* capnp = error.capnp_error()) {
        json.member("type", to_string(capnp->kind));
        json.member("description", capnp->description);
    } else if (const auto* utf8 = error.utf8_error()) {
        json.member("valid_up_to", utf8->valid_up_to);
        // An absent length is written as null instead of being left out, so the member is there
        // for every UTF-8 error.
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

// A null `failure` means success: "ok" is true and there is no "error" member.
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

// Taken by value because decoding empties the document; a caller with no more use for it can move
// it in. Segment data may be hexadecimal strings or binary values, as decode_hex accepts both.
std::expected<Application, JsonFormError> application_from_json(Json document) {
    return decode_document<Application>(document);
}

std::expected<ProfileReport, JsonFormError> report_from_json(Json document) {
    return decode_document<ProfileReport>(document);
}

std::expected<Application, JsonFormError> application_from_json_text(std::string_view text) {
    return application_from_input(text);
}

// The parser reads the stream as it goes, so the text need not be in memory. Input cut short by a
// read error can show up here as a syntax error; with an InputStream, its error() tells the two
// apart.
std::expected<Application, JsonFormError> application_from_json_stream(std::istream& input) {
    return application_from_input(input);
}

std::expected<ProfileReport, JsonFormError> report_from_json_text(std::string_view text) {
    auto document = parse(text);
    // A syntax error is returned before any decoding; otherwise the document is moved on, not
    // copied.
    if (!document) return std::unexpected(std::move(document.error()));
    return report_from_json(std::move(*document));
}

}  // namespace qor_package::cli
