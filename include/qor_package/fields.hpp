// How code enumerates the fields of a record and the enumerants of an enumeration, without
// listing them again.
//
// Every record of model.hpp is followed there by its `Fields` specialization: the record's
// name and one (name, member pointer) pair per field, in declaration order. Every
// enumeration is followed by its `Enumerants`: its name and the names of its enumerants by
// ordinal. The diagnostic form, the tool's JSON codec and trace, the statistics and the
// Python bindings all walk these declarations, so a field added to a record and to its
// declaration reaches all of them at once.
//
//   qor_package::Segment segment{.address = 0x4c000, .memory_size = 8};
//   qor_package::for_each_field(segment, [](std::string_view name, const auto& value) {
//       // "address" 311296, "memory_size" 8, "data" {}, "flags" 0
//   });
//   qor_package::enumerant_name(qor_package::ProfileStepKind::Compute);      // "Compute"
//   qor_package::enumerant_from_name<qor_package::ProfileStepKind>("Idle");  // ProfileStepKind::Idle
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <ranges>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace qor_package {

// One field of `Record`: its name and where it lives.
template <class RecordType, class T>
struct FieldDeclaration {
    using record_type = RecordType;
    using value_type = T;
    std::string_view name;
    T RecordType::*member;
};

template <class RecordType, class T>
constexpr FieldDeclaration<RecordType, T> field(std::string_view name, T RecordType::*member) noexcept {
    return {name, member};
}

// Specialized for every record: `static constexpr std::string_view name` and
// `static constexpr std::tuple fields` of FieldDeclarations in declaration order.
template <class RecordType>
struct Fields;

template <class T>
concept Record = requires {
    { Fields<T>::name } -> std::convertible_to<std::string_view>;
    std::tuple_size<std::remove_cvref_t<decltype(Fields<T>::fields)>>::value;
};

template <Record R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<R>::fields)>>;

// Calls visitor(name, member) for each field of `record` in declaration order; the member is
// const when the record is.
template <class R, class Visitor>
    requires Record<std::remove_cvref_t<R>>
constexpr void for_each_field(R&& record, Visitor&& visitor) {
    std::apply([&](const auto&... declaration) { (visitor(declaration.name, record.*(declaration.member)), ...); },
               Fields<std::remove_cvref_t<R>>::fields);
}

// Calls visitor(name, value) for each field of `record` that holds one value (a number, a
// text, an enumerant) in declaration order, with the fields of a record it holds in that
// record's place and lists (bytes included) left out: the columns of a table with one row per
// record, as the tool's SQLite export and the Python module's columns lay them out.
template <class R, class Visitor>
    requires Record<std::remove_cvref_t<R>>
constexpr void for_each_column(R&& record, Visitor&& visitor) {
    for_each_field(record, [&](std::string_view name, const auto& value) {
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (Record<T>) {
            for_each_column(value, visitor);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view> || !std::ranges::range<T>) {
            visitor(name, value);
        }
    });
}

// The field names of `R`, in declaration order.
template <Record R>
constexpr auto field_names() noexcept {
    return std::apply(
        [](const auto&... declaration) {
            return std::array<std::string_view, sizeof...(declaration)>{declaration.name...};
        },
        Fields<R>::fields);
}

// The index of field `name` in `R`'s declaration, field_count<R> when it has none.
template <Record R>
constexpr std::size_t field_index(std::string_view name) noexcept {
    constexpr auto names = field_names<R>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return names.size();
}

// Whether `R` has a field named `name`.
template <Record R>
constexpr bool has_field(std::string_view name) noexcept {
    return field_index<R>(name) < field_count<R>;
}

// A list field whose elements are told apart by one of their fields rather than by their
// place: `list` names the list field of a record, `key` the field of its elements.
struct ListKey {
    std::string_view list;
    std::string_view key;
};

// Specialized beside the Fields of a record that has keyed lists: `static constexpr std::array
// keys` of ListKey. A comparison (package_diff.hpp) pairs the elements of such a list by key.
template <class RecordType>
struct ListKeys {
    static constexpr std::array<ListKey, 0> keys{};
};

// The key field of list field `list` of `R`; empty when the list is not keyed.
template <Record R>
constexpr std::string_view list_key(std::string_view list) noexcept {
    for (const ListKey& key : ListKeys<R>::keys) {
        if (key.list == list) return key.key;
    }
    return {};
}

// Specialized for every enumeration: `static constexpr std::string_view name` and
// `static constexpr std::array<std::string_view, N> names`, names[i] being the enumerant of
// ordinal i (ordinals run from 0 without gaps).
template <class E>
struct Enumerants;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
    { Enumerants<E>::name } -> std::convertible_to<std::string_view>;
    Enumerants<E>::names.size();
};

// The enumerant's name; "?" for a number outside the enumeration (which no reader lets in).
template <Enumeration E>
constexpr std::string_view enumerant_name(E value) noexcept {
    const auto ordinal = static_cast<std::size_t>(value);
    return ordinal < Enumerants<E>::names.size() ? Enumerants<E>::names[ordinal] : std::string_view("?");
}

template <Enumeration E>
constexpr std::optional<E> enumerant_from_name(std::string_view name) noexcept {
    for (std::size_t ordinal = 0; ordinal < Enumerants<E>::names.size(); ++ordinal) {
        if (Enumerants<E>::names[ordinal] == name) return static_cast<E>(ordinal);
    }
    return std::nullopt;
}

}  // namespace qor_package

#pragma GCC visibility pop
