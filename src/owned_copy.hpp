// The owned record of a view record: each field copied into the owned record's field of the
// same name (the two Fields declarations list the same names in the same order). A view's
// spans, texts and lists become owned bytes, strings and vectors; numbers and enumerations
// are copied as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "qor_package/fields.hpp"

namespace qor_package {

template <class Owned, class View>
Owned owned_copy(const View& view);

template <class T>
    requires(!Record<T>)
void copy_value(const T& from, T& to) {
    to = from;
}
inline void copy_value(std::span<const std::uint8_t> from, std::vector<std::uint8_t>& to) {
    to.assign(from.begin(), from.end());
}
inline void copy_value(std::string_view from, std::string& to) { to.assign(from); }
// Field by field into `to`, in place.
template <Record View, Record Owned>
void copy_value(const View& from, Owned& to) {
    static_assert(field_names<Owned>() == field_names<View>());
    std::apply(
        [&](const auto&... to_field) {
            std::apply([&](const auto&... from_field) { (copy_value(from.*(from_field.member), to.*(to_field.member)), ...); },
                       Fields<View>::fields);
        },
        Fields<Owned>::fields);
}
// A list of view records (a std::vector, or a WireList of a report view), or of values that
// both forms share.
template <class ViewList, class Owned>
    requires(!std::is_same_v<ViewList, std::vector<Owned>>)
void copy_value(const ViewList& from, std::vector<Owned>& to) {
    to.reserve(from.size());
    for (const auto& element : from) copy_value(element, to.emplace_back());
}

template <class Owned, class View>
Owned owned_copy(const View& view) {
    Owned owned;
    copy_value(view, owned);
    return owned;
}

}  // namespace qor_package
