// Decoding the JSON form of packages and profile reports: records built from the parser's
// events as they come (nlohmann's SAX interface), guided by the field declarations, without a
// document tree.
//
// The errors are those of a decoder that parses the whole document first and then walks it:
// a syntax error anywhere wins; otherwise, in each object, the first unknown key (in byte
// order) before the fields, and the fields in declaration order (a missing key, or the first
// error inside the value); in each array, its first element with an error. So the builder
// keeps parsing after a form error, noting for each open object the error of each of its
// fields; a repeated key replaces the earlier value and its error, as a tree would.
//
// Memory stays proportional to the records the document describes: values are decoded into
// the records as they arrive (a segment's hexadecimal data straight into its bytes), the
// value of an unknown key is parsed but not kept, an array stops taking elements at its first
// error (the rest only parses), a repeated key frees the value it replaces, and nesting deeper
// than any record needs is refused where it happens, before its containers cost anything.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <qor_package/ordered_jobs.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <spanstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <qor_package/export/json_codec.hpp>

namespace qor_package {

using Json = nlohmann::json;

namespace {

// The deepest nesting of objects and arrays a document may have. The records need 8 (a
// report's exchange activity: report, tiles, tile, samples, sample, step, activities,
// activity); anything deeper fails on its form anyway, and this refuses it before it costs.
constexpr std::size_t max_nesting = 64;

// The value of each hexadecimal digit (either case), -1 for every other byte.
constexpr std::array<std::int8_t, 256> hex_digit_values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return table;
}();

// The bytes of a hexadecimal string, or the message that says why it is not one.
std::optional<std::string> hex_to_bytes(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return fmt::format("bad hex: odd number of digits ({})", text.size());
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hex_digit_values[static_cast<unsigned char>(text[2 * i])];
        const int low = hex_digit_values[static_cast<unsigned char>(text[2 * i + 1])];
        if ((high | low) < 0) {
            const std::size_t at = 2 * i + (high < 0 ? 0 : 1);
            const auto byte = static_cast<unsigned char>(text[at]);
            return byte >= 0x20 && byte < 0x7f
                       ? fmt::format("bad hex: '{}' at offset {} is not a hexadecimal digit", text[at], at)
                       : fmt::format("bad hex: byte 0x{:02x} at offset {} is not a hexadecimal digit", byte, at);
        }
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return std::nullopt;
}

// One value that is not an object or an array, as the parser reports it.
struct Scalar {
    enum class Type { null, boolean, negative, unsigned_integer, floating, string, binary } type;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double floating_value = 0;
    std::string* text = nullptr;  // a string's, which the builder may take
};

enum class Container { object, array };

const char* type_name(Scalar::Type type) {
    switch (type) {
        case Scalar::Type::null: return "null";
        case Scalar::Type::boolean: return "a boolean";
        case Scalar::Type::negative:
        case Scalar::Type::unsigned_integer: return "an integer";
        case Scalar::Type::floating: return "a floating-point number";
        case Scalar::Type::string: return "a string";
        case Scalar::Type::binary: return "binary data";
    }
    return "a value";
}

const char* type_name(Container container) { return container == Container::object ? "an object" : "an array"; }

struct Frame;

// How a value of one C++ type is decoded; the builder holds these type-erased.
struct Decoding {
    // Decodes a value that is not a container into *target: nothing, or why it does not fit.
    std::optional<std::string> (*scalar)(void* target, Scalar& value);
    // The container this type is read from, if any, and the frame that reads it into *target.
    std::optional<Container> container;
    Frame (*open)(void* target);
    // The message for a container of the wrong kind.
    std::string (*expected)(Container found);
};

// Where the next value goes: an object and how to decode into it; no decoding skips it.
struct Slot {
    void* target = nullptr;
    const Decoding* decoding = nullptr;
};

// How the values inside an open object or array are placed, type-erased.
struct FrameKind {
    bool is_list;
    // Records: takes a key. Lists: unused.
    void (*key)(Frame& frame, std::string& key);
    // The slot of the value to come.
    Slot (*next)(Frame& frame);
    // Records: the names of the fields, in declaration order.
    std::span<const std::string_view> names;
};

// An open object or array being decoded.
struct Frame {
    const FrameKind* kind = nullptr;
    void* target = nullptr;
    // Lists: the elements begun. Records: the field of the value in progress (npos for an
    // unknown key, whose value is skipped).
    std::size_t position = 0;
    // Records: the fields present, by declaration index.
    std::uint64_t seen = 0;
    // Records: the least unknown key so far.
    std::optional<std::string> unknown_key;
    // Records: the error of each field's value (of its last occurrence). Lists: the first
    // element's error, as field_errors[0].
    std::vector<std::pair<std::size_t, JsonFormError>> field_errors;
};

constexpr std::size_t no_field = std::numeric_limits<std::size_t>::max();

template <class T>
const Decoding& decoding_of();

template <std::unsigned_integral T>
std::optional<std::string> decode_number(T& out, const Scalar& value) {
    constexpr int bits = std::numeric_limits<T>::digits;
    switch (value.type) {
        case Scalar::Type::unsigned_integer:
            if (value.unsigned_value > std::numeric_limits<T>::max()) break;
            out = static_cast<T>(value.unsigned_value);
            return std::nullopt;
        case Scalar::Type::negative:
            return fmt::format("number {} is out of range for an unsigned {}-bit field", value.signed_value, bits);
        case Scalar::Type::floating: {
            // JSON integers beyond 64 bits arrive here as floating-point numbers.
            const std::string text = Json(value.floating_value).dump();
            if (value.floating_value >= 18446744073709551616.0 || value.floating_value < 0) {
                return fmt::format("number {} is out of range for an unsigned {}-bit field", text, bits);
            }
            return fmt::format("expected an integer, found the number {}", text);
        }
        default: return fmt::format("expected an unsigned integer, found {}", type_name(value.type));
    }
    return fmt::format("number {} is out of range for an unsigned {}-bit field", value.unsigned_value, bits);
}

template <Enumeration E>
std::optional<std::string> decode_enum(E& out, const Scalar& value) {
    if (value.type != Scalar::Type::string) {
        return fmt::format("expected a {} name, found {}", Enumerants<E>::name, type_name(value.type));
    }
    if (const auto found = enumerant_from_name<E>(*value.text)) {
        out = *found;
        return std::nullopt;
    }
    const auto& names = Enumerants<E>::names;
    const auto all_but_last = std::span(names).first(names.size() - 1);
    return fmt::format("unknown {} \"{}\" (expected {} or {})", Enumerants<E>::name, *value.text,
                       fmt::join(all_but_last, ", "), names.back());
}

// What a value of type T must be, in the words of its messages.
template <class T>
constexpr const char* expected_kind() {
    if constexpr (std::unsigned_integral<T>) return "an unsigned integer";
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return "a hexadecimal string";
    if constexpr (Record<T>) return "an object";
    return "an array";
}

template <class T>
std::string expected_message(Container found) {
    if constexpr (Enumeration<T>) {
        return fmt::format("expected a {} name, found {}", Enumerants<T>::name, type_name(found));
    } else {
        return fmt::format("expected {}, found {}", expected_kind<T>(), type_name(found));
    }
}

template <class T>
std::optional<std::string> decode_scalar(void* target, Scalar& value) {
    T& out = *static_cast<T*>(target);
    if constexpr (std::unsigned_integral<T>) {
        return decode_number(out, value);
    } else if constexpr (Enumeration<T>) {
        return decode_enum(out, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (value.type == Scalar::Type::string) {
            out = std::move(*value.text);
            return std::nullopt;
        }
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        if (value.type == Scalar::Type::string) return hex_to_bytes(*value.text, out);  // segment data
    }
    return fmt::format("expected {}, found {}", expected_kind<T>(), type_name(value.type));
}

// ---------------------------------------------------------------------------------------
// Frames of records and lists.

template <Record R>
struct RecordFrame {
    static constexpr auto names = field_names<R>();
    static_assert(names.size() <= 64, "a record's fields are tracked in 64 bits");

    template <std::size_t I>
    static Slot field_slot(void* record) {
        constexpr auto declaration = std::get<I>(Fields<R>::fields);
        using T = typename decltype(declaration)::value_type;
        return {&(static_cast<R*>(record)->*(declaration.member)), &decoding_of<T>()};
    }
    static constexpr auto slots = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Slot (*)(void*), sizeof...(I)>{&field_slot<I>...};
    }(std::make_index_sequence<names.size()>());

    static void key(Frame& frame, std::string& key) {
        const auto found = std::find(names.begin(), names.end(), key);
        if (found == names.end()) {
            if (!frame.unknown_key || key < *frame.unknown_key) frame.unknown_key = std::move(key);
            frame.position = no_field;
            return;
        }
        const auto field = static_cast<std::size_t>(found - names.begin());
        frame.position = field;
        if ((frame.seen >> field & 1) != 0) {
            // A repeated key: the later value replaces the earlier one and its error.
            std::erase_if(frame.field_errors, [&](const auto& error) { return error.first == field; });
            reset_field(*static_cast<R*>(frame.target), field);
        }
        frame.seen |= std::uint64_t{1} << field;
    }

    static void reset_field(R& record, std::size_t field) {
        std::size_t index = 0;
        for_each_field(record, [&](std::string_view, auto& member) {
            if (index++ == field) member = std::remove_cvref_t<decltype(member)>{};
        });
    }

    static Slot next(Frame& frame) {
        if (frame.position == no_field) return {};
        return slots[frame.position](frame.target);
    }

    static constexpr FrameKind kind{false, &key, &next, names};
};

template <class T>
struct ListFrame {
    static Slot next(Frame& frame) {
        if (!frame.field_errors.empty()) return {};  // after its first error, the array's rest only parses
        auto& list = *static_cast<std::vector<T>*>(frame.target);
        ++frame.position;
        return {&list.emplace_back(), &decoding_of<T>()};
    }

    static constexpr FrameKind kind{true, nullptr, &next, {}};
};

template <class T>
Frame open_frame(void* target) {
    if constexpr (Record<T>) {
        return Frame{.kind = &RecordFrame<T>::kind, .target = target};
    } else {
        static_cast<T*>(target)->clear();
        return Frame{.kind = &ListFrame<typename T::value_type>::kind, .target = target};
    }
}

template <class T>
const Decoding& decoding_of() {
    static constexpr Decoding decoding = [] {
        if constexpr (Record<T>) {
            return Decoding{&decode_scalar<T>, Container::object, &open_frame<T>, &expected_message<T>};
        } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string> &&
                             !std::is_same_v<T, std::vector<std::uint8_t>>) {
            return Decoding{&decode_scalar<T>, Container::array, &open_frame<T>, &expected_message<T>};
        } else {
            return Decoding{&decode_scalar<T>, std::nullopt, nullptr, &expected_message<T>};
        }
    }();
    return decoding;
}

// ---------------------------------------------------------------------------------------
// The parser's input, counted.

// Where the parser stands, counted as it counts for its own messages: lines read, and bytes
// read on the current line (1 at the first byte of a line).
struct TextPosition {
    std::size_t lines = 0;
    std::size_t column = 0;
};

// Feeds the parser from a stream buffer one byte at a time, keeping TextPosition.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    CountingIterator() = default;  // the end
    CountingIterator(std::streambuf* buffer, TextPosition& position) : buffer_(buffer), position_(&position) {}

    char operator*() const { return traits::to_char_type(buffer_->sgetc()); }
    CountingIterator& operator++() {
        if (traits::to_char_type(buffer_->sbumpc()) == '\n') {
            ++position_->lines;
            position_->column = 0;
        } else {
            ++position_->column;
        }
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_end() == b.at_end(); }

private:
    using traits = std::char_traits<char>;
    [[nodiscard]] bool at_end() const { return buffer_ == nullptr || traits::eq_int_type(buffer_->sgetc(), traits::eof()); }

    std::streambuf* buffer_ = nullptr;
    TextPosition* position_ = nullptr;
};

// A syntax error of the document, from the parser's exception text.
JsonFormError syntax_error(std::string message) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (const auto bracket = message.find("] "); message.starts_with("[json.exception") && bracket != std::string::npos) {
        message.erase(0, bracket + 2);
    }
    // The parser quotes the text it read since the last string or number ("last read: '...'"),
    // which can be megabytes of brackets: keep its end, where the error is.
    constexpr std::string_view quote_start = "; last read: '";
    constexpr std::size_t kept = 32;
    if (const auto start = message.find(quote_start); start != std::string::npos) {
        const std::size_t from = start + quote_start.size();
        const auto expected = message.rfind("'; expected ");
        const std::size_t end = expected != std::string::npos && expected >= from ? expected : message.rfind('\'');
        if (end != std::string::npos && end > from && end - from > kept) {
            std::size_t cut = end - kept;
            while (cut < end && (static_cast<unsigned char>(message[cut]) & 0xc0) == 0x80) ++cut;  // a whole character
            message.replace(from, cut - from, "...");
        }
    }
    return JsonFormError{"", "invalid JSON: " + message};
}

// ---------------------------------------------------------------------------------------
// The builder: the parser's events into a record of type Root.

template <Record Root>
class RecordBuilder {
public:
    RecordBuilder(Root& root, const TextPosition& position) : root_(root), position_(position) {}

    bool null() { return scalar({Scalar::Type::null}); }
    bool boolean(bool) { return scalar({Scalar::Type::boolean}); }
    bool number_integer(Json::number_integer_t value) {
        return scalar({.type = Scalar::Type::negative, .signed_value = value});
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return scalar({.type = Scalar::Type::unsigned_integer, .unsigned_value = value});
    }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return scalar({.type = Scalar::Type::floating, .floating_value = value});
    }
    bool string(Json::string_t& value) { return scalar({.type = Scalar::Type::string, .text = &value}); }
    bool binary(Json::binary_t&) { return scalar({Scalar::Type::binary}); }
    bool start_object(std::size_t) { return open(Container::object); }
    bool start_array(std::size_t) { return open(Container::array); }
    bool key(Json::string_t& key) {
        if (skipped_depth_ == 0) frames_.back().kind->key(frames_.back(), key);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        refusal_ = syntax_error(error.what());
        return false;
    }

    // After the parse: the refusal that stopped it, else the document's form error.
    [[nodiscard]] std::optional<JsonFormError> error() && {
        if (refusal_) return std::move(refusal_);
        return std::move(root_error_);
    }

private:
    bool scalar(Scalar value) {
        if (skipped_depth_ != 0) return true;
        const Slot slot = next_slot();
        if (slot.decoding != nullptr) {
            if (auto message = slot.decoding->scalar(slot.target, value)) fail(JsonFormError{path(), std::move(*message)});
        }
        value_done();
        return true;
    }

    bool open(Container container) {
        if (++depth_ > max_nesting) {
            refusal_ = JsonFormError{"", fmt::format("invalid JSON: parse error at line {}, column {}: nesting deeper "
                                                     "than {} levels",
                                                     position_.lines + 1, position_.column, max_nesting)};
            return false;
        }
        if (skipped_depth_ != 0) {
            ++skipped_depth_;
            return true;
        }
        const Slot slot = next_slot();
        if (slot.decoding == nullptr) {
            skipped_depth_ = 1;
        } else if (slot.decoding->container != container) {
            fail(JsonFormError{path(), slot.decoding->expected(container)});
            skipped_depth_ = 1;
        } else {
            frames_.push_back(slot.decoding->open(slot.target));
        }
        return true;
    }

    bool close() {
        --depth_;
        if (skipped_depth_ != 0) {
            if (--skipped_depth_ == 0) value_done();
            return true;
        }
        std::optional<JsonFormError> error = close_error(frames_.back());
        frames_.pop_back();
        if (error) fail(std::move(*error));
        value_done();
        return true;
    }

    // The slot of the next value: the root, the current field of an object, or a new element
    // of an array.
    Slot next_slot() {
        if (frames_.empty()) return {&root_, &decoding_of<Root>()};
        Frame& frame = frames_.back();
        return frame.kind->next(frame);
    }

    void value_done() {
        if (!frames_.empty() && !frames_.back().kind->is_list) frames_.back().position = no_field;
    }

    // Notes `error` as the error of the value in progress.
    void fail(JsonFormError error) {
        if (frames_.empty()) {
            root_error_ = std::move(error);
            return;
        }
        Frame& frame = frames_.back();
        frame.field_errors.emplace_back(frame.kind->is_list ? 0 : frame.position, std::move(error));
    }

    // The error an object or array has as a whole when it closes.
    [[nodiscard]] std::optional<JsonFormError> close_error(Frame& frame) const {
        if (frame.kind->is_list) {
            if (frame.field_errors.empty()) return std::nullopt;
            return std::move(frame.field_errors.front().second);
        }
        const std::string prefix = frames_.size() > 1 ? path_to(frames_.size() - 1) : std::string();
        const auto at = [&](std::string_view key) { return prefix.empty() ? std::string(key) : prefix + "." + std::string(key); };
        if (frame.unknown_key) {
            return JsonFormError{at(*frame.unknown_key),
                                 fmt::format("unknown key (expected {})", fmt::join(frame.kind->names, ", "))};
        }
        for (std::size_t field = 0; field < frame.kind->names.size(); ++field) {
            if ((frame.seen >> field & 1) == 0) return JsonFormError{at(frame.kind->names[field]), "missing key"};
            for (auto& [index, error] : frame.field_errors) {
                if (index == field) return std::move(error);
            }
        }
        return std::nullopt;
    }

    // The path of the value in progress inside the first `count` frames.
    [[nodiscard]] std::string path_to(std::size_t count) const {
        std::string path;
        for (std::size_t i = 0; i < count; ++i) {
            const Frame& frame = frames_[i];
            if (frame.kind->is_list) {
                path += fmt::format("[{}]", frame.position - 1);
            } else {
                if (!path.empty()) path += '.';
                path += frame.kind->names[frame.position];
            }
        }
        return path;
    }
    [[nodiscard]] std::string path() const { return path_to(frames_.size()); }

    Root& root_;
    const TextPosition& position_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;          // objects and arrays open, skipped ones included
    std::size_t skipped_depth_ = 0;  // inside a value being skipped: its objects and arrays open
    std::optional<JsonFormError> root_error_;  // the document's form error, once the root is done
    std::optional<JsonFormError> refusal_;     // a syntax error or nesting too deep: the parse stops
};

template <Record Root>
std::expected<Root, JsonFormError> decode(std::streambuf* input) {
    Root root{};
    TextPosition position;
    RecordBuilder<Root> builder(root, position);
    Json::sax_parse(CountingIterator(input, position), CountingIterator(), &builder);
    if (auto error = std::move(builder).error()) return std::unexpected(std::move(*error));
    return root;
}

template <Record Root>
std::expected<Root, JsonFormError> decode_text(std::string_view text) {
    std::ispanstream input(std::span<const char>(text.data(), text.size()));
    return decode<Root>(input.rdbuf());
}

// ---------------------------------------------------------------------------------------
// A dump's document in parts.

// A record of type Root from `text`, parsed from memory, when it decodes: a part of a larger
// document, whose errors are not reported from here (the document is decoded whole then).
template <Record Root>
bool decode_part(std::string_view text, Root& root) {
    root = Root{};
    TextPosition position;
    RecordBuilder<Root> builder(root, position);
    return Json::sax_parse(text.begin(), text.end(), &builder) && !std::move(builder).error();
}

// The lines of dump's layout that the parts are cut at. A line starts after a newline, which
// no JSON string holds unescaped, so each of these stands outside every string. What the cut
// needs to know of a line is noted as the line is found, while its page is read anyway: once
// scanned, the pages are given back, and reading a byte of each again would map them all
// again (the kernel maps a whole large folio of the page cache around a byte read).
enum class Mark : std::uint8_t { tiles, plans, member_list_end, element_start, element_end };
struct Marked {
    std::size_t at;        // the newline that starts the line
    std::size_t line_end;  // the newline that ends it, or the text's end
    Mark mark;
    std::array<char, 2> tail{};  // the line's last two bytes
};
constexpr std::string_view tiles_line = "\n  \"tiles\": [";
constexpr std::string_view plans_line = "\n  \"profile_tiles\": [";

// The marked lines that start in [begin, end) of `text`.
void find_marks(std::string_view text, std::size_t begin, std::size_t end, std::vector<Marked>& out) {
    const char* const data = text.data();
    const auto marked = [&](std::size_t at, Mark mark) {
        const void* found = std::memchr(data + at + 1, '\n', text.size() - at - 1);
        const std::size_t line_end =
            found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - data);
        out.push_back({.at = at, .line_end = line_end, .mark = mark, .tail = {data[line_end - 2], data[line_end - 1]}});
    };
    for (std::size_t at = begin; at < end;) {
        const void* found = std::memchr(data + at, '\n', end - at);
        if (found == nullptr) return;
        at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("\n    {") || rest.starts_with("\n    }")) {
            marked(at, rest[5] == '{' ? Mark::element_start : Mark::element_end);
        } else if (rest.starts_with("\n  ]")) {
            marked(at, Mark::member_list_end);
        } else if (rest.starts_with(tiles_line)) {
            marked(at, Mark::tiles);
        } else if (rest.starts_with(plans_line)) {
            marked(at, Mark::plans);
        }
        ++at;
    }
}

// The elements of the array opened by the line of marks[open] (`bracket`, its last byte but
// for an empty array): each element's text (from its line's brace to the brace of the line that
// closes it), and the closing bracket's place. nullopt unless the array is "[]" or lines of
// dump's layout only: the opening line ends with its bracket, each element opens on the next
// line and closes on a line of its own, with a comma before every element but the first, the
// last followed by the line that closes the array. Only the marks are read, not the text.
std::optional<std::size_t> split_array(std::string_view text, std::span<const Marked> marks, std::size_t open,
                                       std::size_t bracket, std::vector<std::string_view>& elements) {
    const Marked& opening = marks[open];
    const bool empty = (opening.line_end == bracket + 2 && opening.tail[1] == ']') ||
                       (opening.line_end == bracket + 3 && opening.tail == std::array<char, 2>{']', ','});
    if (empty) return bracket + 1;
    if (opening.line_end != bracket + 1) return std::nullopt;
    std::size_t line = opening.line_end;  // where the next line starts
    bool comma = false;                    // whether the line before ended with one
    for (std::size_t next = open + 1; next < marks.size(); next += 2) {
        const Marked& start = marks[next];
        if (start.at != line) return std::nullopt;
        if (start.mark == Mark::member_list_end) {
            if (comma || elements.empty()) return std::nullopt;
            return start.at + 3;
        }
        if (start.mark != Mark::element_start || start.line_end != start.at + 6 || next + 1 >= marks.size() ||
            comma == elements.empty()) {
            return std::nullopt;
        }
        const Marked& end = marks[next + 1];
        comma = end.line_end == end.at + 7 && end.tail[1] == ',';
        if (end.mark != Mark::element_end || (end.line_end != end.at + 6 && !comma)) return std::nullopt;
        elements.push_back(text.substr(start.at + 5, end.at + 6 - (start.at + 5)));
        line = end.line_end;
    }
    return std::nullopt;
}

// How much of the document one thread scans for marks at a time.
constexpr std::size_t scan_bytes = std::size_t{4} << 20;

}  // namespace

std::optional<PackageJsonParts> package_json_parts(std::string_view text, unsigned jobs,
                                                   const std::function<void(std::string_view)>& release) {
    // The marked lines, found side by side, a few MiB at a time.
    std::vector<Marked> marks;
    ordered_jobs<std::vector<Marked>>(
        (text.size() + scan_bytes - 1) / scan_bytes, jobs,
        [&](std::size_t chunk, std::vector<Marked>& found) {
            found.clear();
            const std::size_t begin = chunk * scan_bytes;
            find_marks(text, begin, std::min(text.size(), begin + scan_bytes), found);
            if (release) release(text.substr(begin, std::min(scan_bytes, text.size() - begin)));
        },
        [&](std::size_t, const std::vector<Marked>& found) { marks.insert(marks.end(), found.begin(), found.end()); });

    // The two arrays, tiles first, each opened on a line of its own.
    std::size_t tiles_at = marks.size();
    std::size_t plans_at = marks.size();
    for (std::size_t i = 0; i < marks.size(); ++i) {
        std::size_t& at = marks[i].mark == Mark::tiles ? tiles_at : plans_at;
        if (marks[i].mark != Mark::tiles && marks[i].mark != Mark::plans) continue;
        if (at != marks.size()) return std::nullopt;
        at = i;
    }
    if (tiles_at == marks.size() || plans_at == marks.size() || plans_at < tiles_at) return std::nullopt;
    std::vector<std::string_view> tiles;
    PackageJsonParts parts;
    const std::size_t tiles_open = marks[tiles_at].at + tiles_line.size() - 1;
    const auto tiles_close = split_array(text, marks, tiles_at, tiles_open, tiles);
    const std::size_t plans_open = marks[plans_at].at + plans_line.size() - 1;
    if (!tiles_close || *tiles_close > plans_open) return std::nullopt;
    const auto plans_close = split_array(text, marks, plans_at, plans_open, parts.plans);
    if (!plans_close) return std::nullopt;

    // The rest of the document, the two arrays emptied, is small: decoded as a whole, as
    // the document would be. Its own "tiles" and "profile_tiles" must be the arrays cut out,
    // which are then the document's: each key once, and no escape that could spell one.
    std::string rest;
    rest.append(text.substr(0, tiles_open + 1));
    rest.append(text.substr(*tiles_close, plans_open + 1 - *tiles_close));
    rest.append(text.substr(*plans_close));
    const auto count = [&rest](std::string_view key) {
        std::size_t found = 0;
        for (std::size_t at = rest.find(key); at != std::string::npos; at = rest.find(key, at + 1)) ++found;
        return found;
    };
    if (count("\"tiles\"") != 1 || count("\"profile_tiles\"") != 1 || rest.find("\\u") != std::string::npos) {
        return std::nullopt;
    }
    if (!decode_part(rest, parts.package)) return std::nullopt;

    // The tiles, side by side; what each took of the document given back once decoded.
    bool decoded = true;
    parts.package.tiles.reserve(tiles.size());
    ordered_jobs<std::optional<TileImage>>(
        tiles.size(), jobs,
        [&](std::size_t i, std::optional<TileImage>& tile) {
            if (!decode_part(tiles[i], tile.emplace())) tile.reset();
            if (release) release(tiles[i]);
        },
        [&](std::size_t, std::optional<TileImage>& tile) {
            decoded = tile.has_value();
            if (decoded) parts.package.tiles.push_back(std::move(*tile));
            return decoded;
        });
    if (!decoded) return std::nullopt;
    return parts;
}

bool plan_from_json_part(std::string_view text, TileProfilePlan& plan) { return decode_part(text, plan); }

std::expected<Application, JsonFormError> application_from_json_text(std::string_view text) {
    return decode_text<Application>(text);
}

std::expected<Application, JsonFormError> application_from_json_stream(std::istream& input) {
    return decode<Application>(input.rdbuf());
}

std::expected<ProfileReport, JsonFormError> report_from_json_text(std::string_view text) {
    return decode_text<ProfileReport>(text);
}

}  // namespace qor_package
