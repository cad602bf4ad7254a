// Encoding records and errors as JSON (decoding is json_decoder.cpp).
#include <qor_package/export/json_codec.hpp>

#include <fmt/format.h>
#include <qor_package/ordered_jobs.hpp>

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tile_parts.hpp"

namespace qor_package {

namespace {

// Turns a value into JSON by overload: encode picks the form from the C++ type, and a record's
// fields come back through operator(), which writes the key and then encodes the value. Nested
// records and lists thus recurse until plain values are reached. It holds only a reference to the
// writer, so a copy passed to for_each_field still writes to the same document.
struct Encoder {
    JsonWriter& json;

    template <class T>
    void operator()(std::string_view name, const T& field) {
        json.key(name);
        encode(field);
    }

    // bool is an integral type too; it is kept out of this template so that a flag is written by
    // its own overload.
    template <class T>
        requires(std::integral<T> && !std::same_as<T, bool>)
    void encode(T number) {
        json.value(number);
    }
    // The shortest text that reads back as the same double (finite values only).
    void encode(double number) { json.raw_number(fmt::format("{}", number)); }
    void encode(bool flag) { json.value(flag); }
    void encode(const std::string& text) { json.value(text); }
    void encode(std::string_view text) { json.value(text); }  // a view's text
    // As a plain function this wins over the span template below for bytes, so the two bytes {10,
    // 255} become one string of four digits rather than a list of two numbers. A byte vector gets
    // here as well, through the vector overload.
    void encode(std::span<const std::uint8_t> bytes) { json.hex(bytes); }  // segment data
    template <Enumeration E>
    void encode(E value) {
        // Enumerants go out by name, the form that decode_enum reads back.
        json.value(enumerant_name(value));
    }

    template <class T>
    void encode(const std::optional<T>& value) {
        // The key is already written when this runs for a field, so an empty optional still needs
        // a value: the member stays in the object as null.
        if (value) {
            encode(*value);
        } else {
            json.null();
        }
    }

    template <class... T>
    void encode(const std::variant<T...>& value) {
        // Only the value held is written; nothing in the text says which alternative it was.
        std::visit([&](const auto& alternative) { encode(alternative); }, value);
    }

    // A change's value: nothing as null, a list of numbers and texts on one line.
    void encode(const DiffValue& value) {
        std::visit(
            [this]<class T>(const T& alternative) {
                if constexpr (std::is_same_v<T, std::monostate>) {
                    json.null();
                } else if constexpr (std::is_same_v<T, EnumerantValue>) {
                    json.value(alternative.name);
                } else if constexpr (std::is_same_v<T, std::vector<DiffMember>>) {
                    json.begin_object();
                    // Calls this encoder as for_each_field does, so a member's value, itself a
                    // DiffValue, comes back to this overload and may nest further.
                    for (const DiffMember& member : alternative) (*this)(member.name, member.value);
                    json.end_object();
                } else if constexpr (std::is_same_v<T, std::vector<DiffValue>>) {
                    // The list stays on one line only if no element is itself a list or a set of
                    // members. [1, 2, "a"] fits on one line; in [[1, 2], [3]] the outer list is
                    // spread out and each inner one is not. An empty list counts as one line, as
                    // none_of is true for it.
                    json.begin_array(std::ranges::none_of(alternative, [](const DiffValue& element) {
                        return std::holds_alternative<std::vector<DiffMember>>(element.value) ||
                               std::holds_alternative<std::vector<DiffValue>>(element.value);
                    }));
                    for (const DiffValue& element : alternative) encode(element);
                    json.end_array();
                } else {
                    // The remaining alternatives go to the ordinary overloads for their types.
                    encode(alternative);
                }
            },
            value.value);
    }

    template <class T>
    void encode(std::span<const T> list) {
        // Integers and path steps are short enough to share a line; other elements are laid out
        // one by one.
        json.begin_array(std::is_integral_v<T> || std::is_same_v<T, PathStep>);
        for (const T& element : list) encode(element);
        json.end_array();
    }
    template <class T>
    void encode(const std::vector<T>& list) {
        // Goes through a span so that the choice between hexadecimal text and a list is made by
        // the span overloads.
        encode(std::span<const T>(list));
    }

    template <class T>
    void encode(const WireList<T>& list) {  // a view's list
        json.begin_array(std::is_integral_v<T>);
        for (const T element : list) encode(element);
        json.end_array();
    }

    template <Record T>
    void encode(const T& value) {
        json.begin_object();
        for_each_field(value, *this);
        json.end_object();
    }
};

}  // namespace

std::string JsonFormError::what() const {
    // An empty path means the document as a whole: path "tiles[2]" with message "missing key"
    // gives "tiles[2]: missing key", and without a path the text starts with "document: ".
    return fmt::format("{}: {}", path.empty() ? std::string_view("document") : std::string_view(path), message);
}

// Encoder is local to this source, so callers reach it through overloads like this one, each for a
// record type.
void write_json(JsonWriter& json, const Application& application) { Encoder{json}.encode(application); }
namespace {

// The elements of the array that `json` has open, element i encoded by encode(i, writer): on up
// to `jobs` threads, each element into a text of its own, the texts joined in order;
// taken(i) is told once element i is written.
template <class EncodeElement, class Taken>
void write_elements(JsonWriter& json, std::size_t count, unsigned jobs, const EncodeElement& encode,
                    const Taken& taken) {
    // Depth and style are copied before the jobs start, so the threads never read `json` while
    // finished elements are being added to it. With several jobs, `encode` runs on more than one
    // thread at a time and must write only to the writer it is given.
    const std::size_t depth = json.depth();
    const JsonWriter::Style style = json.style();
    ordered_jobs<std::string>(
        count, jobs,
        [&](std::size_t i, std::string& text) {
            // The string may have held an earlier element, whose text must not be repeated.
            text.clear();
            // Starting at the depth of the open array gives the element the indentation it would
            // have if written in place.
            JsonWriter element(text, style, depth);
            encode(i, element);
        },
        [&](std::size_t i, const std::string& text) {
            json.element(text);
            // Told only after the text has joined the document, so the caller may then let go of
            // what the element was read from.
            taken(i);
        });
}

}  // namespace

void write_json(JsonWriter& json, const PackageView& package, unsigned jobs) {
    // The tiles and the plans, nearly all of a large package, are written an element at a time
    // (side by side when there are several jobs); the plans as they lie in the message,
    // whether or not the view decoded them. A mapped file gives back what is written.
    const std::span<const TileImageView> tiles = package.tiles();
    const WireList<TileProfilePlanView> plans = package.plans();
    Encoder encoder{json};
    json.begin_object();
    // Walking all the fields keeps the two large arrays in their places among the other members.
    // In those two branches `field` is left unused and the elements come from the lists above.
    for_each_field(package.records(), [&](std::string_view name, const auto& field) {
        if (name == "tiles") {
            json.key(name);
            // find_marks in json_decoder.cpp looks for lines that open "tiles" and "profile_tiles"
            // and for element braces on lines of their own. If the keys, their order or this
            // layout changed, package_json_parts would return nullopt instead of cutting the
            // document into parts.
            json.begin_array(false);
            write_elements(
                json, tiles.size(), jobs, [&](std::size_t i, JsonWriter& element) { Encoder{element}.encode(tiles[i]); },
                [&](std::size_t i) {
                    // The segments' data is given back only once the whole tile is written, since
                    // encoding the tile reads it.
                    for (const SegmentView& segment : tiles[i].segments) package.release(segment.data);
                });
            json.end_array();
        } else if (name == "profile_tiles") {
            json.key(name);
            json.begin_array(false);
            write_elements(
                json, plans.size(), jobs, [&](std::size_t i, JsonWriter& element) { Encoder{element}.encode(plans[i]); },
                [&](std::size_t i) { package.release_before(plans[i]); });
            json.end_array();
        } else {
            encoder(name, field);
        }
    });
    json.end_object();
}
void write_json(JsonWriter& json, const ProfileReport& report) { Encoder{json}.encode(report); }
template <ProfileReportForm Report>
void write_json(JsonWriter& json, const Report& report, std::span<const std::uint32_t> tiles, unsigned jobs) {
    // The members are written by hand here instead of through for_each_field. A field added,
    // renamed or moved stops the build until this function follows, rather than being missing from
    // the output.
    static_assert(field_names<ProfileReport>() == std::array<std::string_view, 2>{"clock_hz", "tiles"},
                  "the members written below are the report's fields");
    static_assert(field_names<TileProfile>() == std::array<std::string_view, 2>{"physical_tile", "samples"},
                  "the members written below are a tile's fields");
    Encoder encoder{json};
    json.begin_object();
    encoder("clock_hz", report_clock_hz(report));
    json.key("tiles");
    json.begin_array(false);
    // With 0 or 1 jobs each tile is encoded whole, straight into `json`; the other branch has to
    // produce the same members in the same order.
    if (jobs <= 1) {
        for_each_tile(report, tiles, [&](const auto& tile) { encoder.encode(tile); });
    } else {
        // The samples a part of a tile at a time on the threads (two parts per thread in flight,
        // some 500 KiB each); a tile's members around them here, in order.
        constexpr std::size_t part_samples = 1024;
        // Two containers will be open around a sample that are not open yet: the tile's object and
        // its "samples" array. If depth() is 2 here, the samples are written at depth 4.
        const std::size_t depth = json.depth() + 2;  // in a tile's samples
        const JsonWriter::Style style = json.style();
        for_each_tile_part<std::string>(
            report, tiles, jobs, part_samples,
            [&](const TilePart& part, const auto& tile, std::string& text) {
                text.clear();
                JsonWriter samples(text, style, depth);
                Encoder element{samples};
                // The part's own writer separates the samples within the part, so `json` only has
                // to join one part to the next.
                for (std::size_t i = part.begin; i < part.end; ++i) element.encode(tile.samples[i]);
            },
            [&](const TilePart& part, const auto& tile, const std::string& text) {
                // A tile's first part opens its object and array and its last part closes them; of
                // three parts, the middle one only adds samples. A part that is both first and
                // last does both, which works only because parts are taken in order.
                if (part.first) {
                    json.begin_object();
                    encoder("physical_tile", tile.physical_tile);
                    json.key("samples");
                    json.begin_array(false);
                }
                // A tile without samples still has a part, to write its empty array; adding the
                // part's empty text would count as an element.
                if (part.end > part.begin) json.element(text);
                if (part.last) {
                    json.end_array();
                    json.end_object();
                }
            });
    }
    json.end_array();
    json.end_object();
}
// Instantiated for the two report types, since the body is visible only in this source.
template void write_json(JsonWriter&, const ProfileReport&, std::span<const std::uint32_t>, unsigned);
template void write_json(JsonWriter&, const ProfileReportView&, std::span<const std::uint32_t>, unsigned);
void write_json(JsonWriter& json, const ProfileStep& step) { Encoder{json}.encode(step); }
template <Record R>
void write_json(JsonWriter& json, std::span<const R> records) {
    // One body serves each list of records; it writes a bare array, without a key or an object
    // around it.
    Encoder{json}.encode(records);
}
// A further record type needs its own line here before callers can link to it.
template void write_json(JsonWriter&, std::span<const Binding>);
template void write_json(JsonWriter&, std::span<const EntryPoint>);
template void write_json(JsonWriter&, std::span<const DeviceConfigWrite>);
template void write_json(JsonWriter&, std::span<const DebugSymbol>);
template void write_json(JsonWriter&, std::span<const DebugRegion>);
void write_json(JsonWriter& json, const HostExchange& host) { Encoder{json}.encode(host); }
void write_json(JsonWriter& json, const ProfileStatistics& statistics) { Encoder{json}.encode(statistics); }
void write_json(JsonWriter& json, const ProfileComparison& comparison) { Encoder{json}.encode(comparison); }
void write_json(JsonWriter& json, const ProfileComparison& comparison, const ComparedFiles& files,
                const ComparisonGate* gate) {
    Encoder encoder{json};
    json.begin_object();
    encoder("base_files", files.base);
    encoder("new_files", files.changed);
    // The comparison's fields are placed directly in this object, beside the file names, not
    // nested under a key. They must not share a name with the members written by hand around them.
    for_each_field(comparison, encoder);
    // Without a gate these members are left out altogether rather than written as null.
    if (gate != nullptr) {
        encoder("fail_above", gate->fail_above);
        encoder("min_cycles", gate->min_cycles);
        json.member("span_grew_above", gate->span_grew_above);
        encoder("grew_above", gate->grew_above);
    }
    json.end_object();
}
void write_json(JsonWriter& json, const ProfileBalance& balance) { Encoder{json}.encode(balance); }
void write_json(JsonWriter& json, const PackageSize& size) { Encoder{json}.encode(size); }
void write_json(JsonWriter& json, const DeviceMemoryMap& map) { Encoder{json}.encode(map); }
void write_json(JsonWriter& json, const MemoryMapDiff& diff) { Encoder{json}.encode(diff); }
void write_json(JsonWriter& json, const TileMemoryMap& map) { Encoder{json}.encode(map); }
void write_json(JsonWriter& json, const PackageChange& change) { Encoder{json}.encode(change); }

namespace {

// "kind", then "message" unless the payload has one, then the payload's fields.
template <Record Payload>
void write_error_object(JsonWriter& json, std::string_view kind, const Payload& payload,
                        std::string_view readable_message) {
    json.member("kind", kind);
    // Decided at compile time: a payload with a message of its own writes it among its fields, and
    // adding the readable one would put the key in the object twice.
    if constexpr (!has_field<Payload>("message")) json.member("message", readable_message);
    // The fields go into the object the caller has open, at the same level as "kind".
    for_each_field(payload, Encoder{json});
}

}  // namespace

void write_error_json(JsonWriter& json, const PackageError& error) {
    json.begin_object();
    // The visitor is generic because each kind of error has its own payload type, and the
    // has_field test above depends on that type.
    visit_payload_record(error, [&](const auto& record) {
        write_error_object(json, to_string(error.kind()), record, error.message());
    });
    json.end_object();
}

void write_error_json(JsonWriter& json, const JsonFormError& form) {
    json.begin_object();
    // JsonFormError brings its own message, so no readable one is passed; its path and message sit
    // next to the kind "Json", the same shape as for a PackageError.
    write_error_object(json, "Json", form, {});
    json.end_object();
}

}  // namespace qor_package
