// What differs between two packages, record by record: every field of every record compared as
// its declaration gives it (Fields, model.hpp), lists of elements told apart by a key where
// ListKeys declares one and by their place otherwise.
//
//   for (const qor_package::PackageChange& change : qor_package::diff(yesterday, today)) {
//       // change.path: {"tiles", 3, "segments", 327680, "data"}; change.change: changed;
//       // change.differing_bytes: 2, change.first_difference: 16
//   }
//
// A path is the field names and list keys that lead from the package to what changed: a keyed
// list's element by its key (a tile by its physical_tile, a segment by its address, a binding,
// host call, entry point or debug symbol by its name, a host page by its index), any other
// list's element by its position. A keyed list in which a key repeats on either side is taken
// by position instead. An element that only one side has is one change, `added` or `removed`,
// at its own path; an element both have is compared field by field. Order matters in a
// package: when a keyed list has the elements both sides have in another order, that is one
// change at the list's own path, whose values are the keys of each side in order. Changes come
// in the order of the fields, and in a list in the order of the old package's elements, then
// the elements only the new one has in its order. Packages whose records are equal (==) are
// the same, and only they, however their messages are laid out.
//
// Values are given, not bytes: a byte field (segment data) is compared by content in place and
// shown by its size, {"size": n}, with the number of bytes that differ and the offset of the
// first.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "qor_package/fields.hpp"
#include "qor_package/model.hpp"
#include "qor_package/package_view.hpp"

namespace qor_package {

enum class ChangeKind : std::uint8_t { added = 0, removed = 1, changed = 2 };
template <>
struct Enumerants<ChangeKind> {
    static constexpr std::string_view name = "ChangeKind";
    static constexpr std::array<std::string_view, 3> names{"added", "removed", "changed"};
};

// A step of a path: a field name or a key that is a text; a key or a position that is a number.
using PathStep = std::variant<std::string, std::uint64_t>;

// The name of an enumerant, as a value of a change.
struct EnumerantValue {
    std::string_view name;  // from the enumeration's Enumerants
    friend bool operator==(const EnumerantValue&, const EnumerantValue&) = default;
};

struct DiffMember;

// A value of a change: nothing (the old side of an added element, the new side of a removed
// one), a number, a text, an enumerant, a list, or a record's fields by name (bytes as their
// size: {"size": n}).
struct DiffValue {
    std::variant<std::monostate, std::uint64_t, std::string, EnumerantValue, std::vector<DiffValue>,
                 std::vector<DiffMember>>
        value;

    friend bool operator==(const DiffValue&, const DiffValue&) = default;
};

struct DiffMember {
    std::string name;
    DiffValue value;

    friend bool operator==(const DiffMember&, const DiffMember&) = default;
};

struct PackageChange {
    std::vector<PathStep> path;
    ChangeKind change = ChangeKind::changed;
    DiffValue old_value;
    DiffValue new_value;
    // For a byte field: the bytes that differ (a byte that only one side has counts) and the
    // offset of the first; none for any other value.
    std::optional<std::uint64_t> differing_bytes;
    std::optional<std::uint64_t> first_difference;

    friend bool operator==(const PackageChange&, const PackageChange&) = default;
};
template <>
struct Fields<PackageChange> {
    static constexpr std::string_view name = "PackageChange";
    static constexpr std::tuple fields{
        field("path", &PackageChange::path), field("change", &PackageChange::change),
        field("old", &PackageChange::old_value), field("new", &PackageChange::new_value),
        field("differing_bytes", &PackageChange::differing_bytes),
        field("first_difference", &PackageChange::first_difference)};
};

// Called with each change as it is found; returning false ends the comparison.
using ChangeSink = std::function<bool(const PackageChange&)>;

// Compares two packages; returns whether they are the same (no change was found, or the sink
// stopped at the first). Views compare their segment data in place and give back a mapped
// file's pages once compared (PackageView::release), so two packages of any size are compared
// in little memory; their profile plans are compared where they lie (PackageView::plans()),
// and a step is copied into a change's values only where it differs.
bool diff(const Application& old_package, const Application& new_package, const ChangeSink& sink);
bool diff(const PackageView& old_package, const PackageView& new_package, const ChangeSink& sink);
// Every change, in order.
[[nodiscard]] std::vector<PackageChange> diff(const Application& old_package, const Application& new_package);
[[nodiscard]] std::vector<PackageChange> diff(const PackageView& old_package, const PackageView& new_package);

// Diagnostic form: none, 5, "text", Compute, [1, 2], {address: 311296, data: {size: 4}}.
std::ostream& operator<<(std::ostream& out, const DiffValue& value);
std::ostream& operator<<(std::ostream& out, const DiffMember& member);
std::ostream& operator<<(std::ostream& out, ChangeKind kind);

}  // namespace qor_package

#pragma GCC visibility pop
