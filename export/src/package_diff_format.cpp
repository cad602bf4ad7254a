/*
 * Words one difference between two packages as a line of text, or streams differences into a JSON
 * document. For a line, the change's path is followed through the compile-time field declarations,
 * starting at Application, and collected in a PathText; what it finds there decides how the old
 * and new values are worded. The JSON side keeps state between calls: the constructor opens the
 * object, add() appends changes and finish() closes it, in that order.
 */
#include <qor_package/export/package_diff_format.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#include <qor_package/export/json_codec.hpp>
#include <qor_package/text.hpp>

namespace qor_package {

namespace {

// Keys of a list's order shown before "... N more".
constexpr std::size_t order_keys_shown = 8;

// How an element of each list of records is named in a line.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> element_names{{
    {"tiles", "tile"},
    {"segments", "segment"},
    {"inputs", "input"},
    {"outputs", "output"},
    {"weights", "weight"},
    {"slices", "slice"},
    {"pages", "page"},
    {"calls", "call"},
    {"entry_points", "entry point"},
    {"device_config_writes", "config write"},
    {"profile_tiles", "profile tile"},
    {"steps", "step"},
    {"metadata", "metadata"},
    {"exchange_activities", "exchange activity"},
    {"debug_symbols", "symbol"},
    {"debug_regions", "region"},
}};

// Fields whose numbers are addresses, offsets or marks, shown in hexadecimal as `info` does.
constexpr std::array<std::string_view, 8> hex_fields{"address",       "tile_address", "entry_point",
                                                     "command_address", "diagnostic_address", "startup_mark",
                                                     "offset",        "value"};

// A list without an entry in the table is named by its own field name. The result may therefore
// view the argument, and lives no longer than that.
std::string_view element_name(std::string_view list) {
    for (const auto& [name, element] : element_names) {
        if (name == list) return element;
    }
    return list;
}

// Matches by field name alone, whichever record the field is in, so a new field called "offset" or
// "value" turns hexadecimal too.
bool is_hex_field(std::string_view field) { return std::ranges::find(hex_fields, field) != hex_fields.end(); }

// Appends `item` to `text`, after `separator` unless `text` is empty.
void append(std::string& text, std::string_view separator, std::string_view item) {
    if (!text.empty()) text += separator;
    text += item;
}

std::string number_text(std::uint64_t number, bool hex) {
    return hex ? fmt::format("0x{:x}", number) : fmt::format("{}", number);
}

std::string value_text(const DiffValue& value, bool hex);

// Text keys are quoted and escaped because they can hold any characters the package had; number
// keys print bare, as in 3 or 0x50000.
std::string step_text(const PathStep& step, bool hex) {
    if (const auto* number = std::get_if<std::uint64_t>(&step)) return number_text(*number, hex);
    return fmt::format("\"{}\"", escape_text(std::get<std::string>(step), TextEscape::terminal));
}

// Recurses through lists and records, giving "[1, 2]" or "{size: 16}". `hex` is handed down
// unchanged, so numbers inside a record follow the outer field and are not looked up by their own
// names.
std::string value_text(const DiffValue& value, bool hex) {
    return std::visit(
        [hex]<class T>(const T& alternative) -> std::string {
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "none";
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return number_text(alternative, hex);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return fmt::format("\"{}\"", escape_text(alternative, TextEscape::terminal));
            } else if constexpr (std::is_same_v<T, EnumerantValue>) {
                return std::string(alternative.name);
            } else if constexpr (std::is_same_v<T, std::vector<DiffValue>>) {
                std::string text;
                for (const DiffValue& element : alternative) append(text, ", ", value_text(element, hex));
                return fmt::format("[{}]", text);
            } else {
                std::string text;
                for (const DiffMember& member : alternative) {
                    append(text, ", ", fmt::format("{}: {}", member.name, value_text(member.value, hex)));
                }
                // The doubled braces are fmt's escape for literal ones; the inner pair takes the
                // text.
                return fmt::format("{{{}}}", text);
            }
        },
        value.value);
}

// What a path names, read along the field declarations of the records it goes through.
struct PathText {
    std::string where;  // the elements: "tile 3 segment 0x50000"; empty at the package itself
    std::string field;  // the field, "data" or "shape[1]"; empty when the path ends at an element
    bool hex = false;   // the field's numbers read best in hexadecimal
    bool order = false;  // the path ends at a keyed list: its order changed
};

// Gives the element type of a vector and void for other types, so that describe_field can test for
// a list without naming its element.
template <class T>
struct ListElement {
    using type = void;
};
template <class T>
struct ListElement<std::vector<T>> {
    using type = T;
};

// Declared ahead because describe and describe_field call each other, one level of the path at a
// time.
template <Record R>
void describe(std::span<const PathStep> path, PathText& text);

// The rest of a path from field `name` of R, whose value is a T.
template <Record R, class T>
void describe_field(std::string_view name, std::span<const PathStep> rest, PathText& text) {
    using Element = typename ListElement<T>::type;
    // A nested record adds its field name to `where` and consumes no key. The path
    // "host_exchange", "pages", 3 thus reads "host_exchange page 3".
    if constexpr (Record<T>) {
        append(text.where, " ", name);
        describe<T>(rest, text);
    } else if constexpr (Record<Element>) {
        // A path that stops at the list names no element; it stands for a change in the order of
        // the keys.
        if (rest.empty()) {
            text.field = name;
            text.order = true;
            return;
        }
        // The key is shown in hexadecimal when the list is keyed by address, as in "segment
        // 0x50000"; other number keys stay decimal.
        append(text.where, " ",
               fmt::format("{} {}", element_name(name), step_text(rest.front(), list_key<R>(name) == "address")));
        describe<Element>(rest.subspan(1), text);
    } else if constexpr (!std::is_void_v<Element> && !std::is_same_v<T, std::vector<std::uint8_t>>) {
        // Lists of plain values show the index in brackets, always decimal. Byte vectors are kept
        // out of this branch, as their changes are worded for the field as a whole.
        text.field = rest.empty() ? std::string(name) : fmt::format("{}[{}]", name, step_text(rest.front(), false));
    } else {
        text.field = name;
        text.hex = is_hex_field(name);
    }
}

template <Record R>
void describe(std::span<const PathStep> path, PathText& text) {
    // The path ended at an element, so `field` stays empty and the line speaks of the element
    // itself.
    if (path.empty()) return;
    const auto* name = std::get_if<std::string>(&path.front());
    if (name == nullptr) return;
    // Turns a name known at run time into a type known at compile time: the fold compares it with
    // each declared field of R and enters describe_field for the match. A name that matches no
    // field leaves the text as it is.
    std::apply(
        [&](const auto&... declaration) {
            ((declaration.name == *name
                  ? describe_field<R, typename std::remove_cvref_t<decltype(declaration)>::value_type>(
                        declaration.name, path.subspan(1), text)
                  : void()),
             ...);
        },
        Fields<R>::fields);
}

// A byte field's change: "2 bytes differ, first at +0x10", after the sizes when they differ.
std::string bytes_text(const PackageChange& change) {
    // A byte field's value is expected as a record with its size as the first member; other shapes
    // give "?".
    const auto size_of = [](const DiffValue& value) -> std::string {
        const auto* members = std::get_if<std::vector<DiffMember>>(&value.value);
        return members != nullptr && !members->empty() ? value_text(members->front().value, false) : "?";
    };
    // Requires differing_bytes to be set, which change_line checks before calling.
    const std::uint64_t differing = *change.differing_bytes;
    std::string text = differing == 1 ? "1 byte differs" : fmt::format("{} bytes differ", differing);
    text += fmt::format(", first at +0x{:x}", change.first_difference.value_or(0));
    const std::string old_size = size_of(change.old_value);
    const std::string new_size = size_of(change.new_value);
    // Sizes are left out when equal. From 16 to 20 bytes with 4 differing from offset 16 on, the
    // text is "16 -> 20 bytes, 4 bytes differ, first at +0x10".
    return old_size == new_size ? text : fmt::format("{} -> {} bytes, {}", old_size, new_size, text);
}

// A list's keys in order, the first few of them.
std::string keys_text(const DiffValue& keys) {
    const auto* list = std::get_if<std::vector<DiffValue>>(&keys.value);
    if (list == nullptr) return value_text(keys, false);
    std::string text;
    // Ten keys print as the first eight followed by ", ... 2 more".
    for (std::size_t i = 0; i < list->size() && i < order_keys_shown; ++i) {
        append(text, ", ", value_text((*list)[i], false));
    }
    if (list->size() > order_keys_shown) text += fmt::format(", ... {} more", list->size() - order_keys_shown);
    return text;
}

// Whether a value is a record, which an added or removed line does not spell out.
bool is_record(const DiffValue& value) { return std::holds_alternative<std::vector<DiffMember>>(value.value); }

}  // namespace

std::string change_line(const PackageChange& change) {
    PathText path;
    describe<Application>(change.path, path);
    std::string what;
    // The order of these tests matters: byte changes and order changes need their own wording, and
    // would otherwise print their values in full as "old -> new".
    if (change.differing_bytes) {
        what = bytes_text(change);
    } else if (path.order) {
        what = fmt::format("order {} -> {}", keys_text(change.old_value), keys_text(change.new_value));
    } else if (change.change == ChangeKind::changed) {
        what = fmt::format("{} -> {}", value_text(change.old_value, path.hex), value_text(change.new_value, path.hex));
    } else {
        // An added element exists in the new package alone and a removed one in the old, so the
        // value is taken from that side.
        const DiffValue& element = change.change == ChangeKind::added ? change.new_value : change.old_value;
        what = std::string(enumerant_name(change.change));
        if (!is_record(element)) append(what, " ", value_text(element, path.hex));
    }
    // Joins place, field and change: "tile 3", "entry_point" and "0x10 -> 0x20" give "tile 3:
    // entry_point: 0x10 -> 0x20". A field of the package itself has no place, and the line starts
    // with the field.
    std::string line = path.where;
    if (!path.field.empty()) append(line, ": ", path.field);
    return fmt::format("{}: {}", line, what);
}

DiffJsonDocument::DiffJsonDocument(JsonWriter& json, std::string_view old_file, std::string_view new_file)
    : json_(json) {
    json_.begin_object();
    json_.member("old", old_file);
    json_.member("new", new_file);
}

// The first change settles "same" as false and opens the array, so changes can be written as they
// come, without being counted or stored first.
void DiffJsonDocument::add(const PackageChange& change) {
    if (!any_) {
        json_.member("same", false);
        json_.key("changes");
        json_.begin_array();
        any_ = true;
    }
    write_json(json_, change);
}

// Without changes the array has not been opened yet, so it is opened here and left empty; the
// closing calls then fit both cases. Call this once, after the last add().
void DiffJsonDocument::finish() {
    if (!any_) {
        json_.member("same", true);
        json_.key("changes");
        json_.begin_array();
    }
    json_.end_array();
    json_.end_object();
    json_.finish();
}

}  // namespace qor_package
