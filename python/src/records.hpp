// The Python classes of the records and enumerations, made from their declarations in
// model.hpp (Fields<R>, Enumerants<E>), so that a field added there appears here too.
//
// A record class has one attribute per field, a keyword-only constructor whose defaults are
// those of the C++ record, == (field by field), repr (the diagnostic form), copy.copy and
// copy.deepcopy (both deep: a record owns everything in it), and __annotations__ with the
// Python type of each field (the type stub is generated from them).
//
// Attribute reads return values: a list attribute is a new list of copies each time, so
// `app.tiles.append(tile)` changes a temporary list and not the application; assign the
// changed list back. A record-valued field (Application.host_exchange, CycleSample.step) is
// the record inside its owner: changing its attributes changes the owner.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <qor_package/model.hpp>

#include "convert.hpp"
#include "record_access.hpp"

namespace qor_package::python {

// The module that the classes present as theirs (the native module is an implementation detail).
inline constexpr const char* public_module_name = "qor_package";

// Makes `Enumerants<E>::name` an enum.Enum of `module`: the C++ enumerant names, valued by their
// ordinals (the numbers the files store).
template <Enumeration E>
void define_enum(py::module_& module) {
    const std::string name(Enumerants<E>::name);
    py::list members;
    for (std::size_t ordinal = 0; ordinal < Enumerants<E>::names.size(); ++ordinal) {
        members.append(py::make_tuple(std::string(Enumerants<E>::names[ordinal]), ordinal));
    }
    const py::object type =
        py::module_::import("enum").attr("Enum")(name, members, py::arg("module") = public_module_name);
    // Kept for the life of the process, like the module that holds them.
    PythonEnum<E>::type = py::object(type).release().ptr();
    for (std::size_t ordinal = 0; ordinal < Enumerants<E>::names.size(); ++ordinal) {
        PythonEnum<E>::members[ordinal] = py::object(type(ordinal)).release().ptr();
    }
    module.attr(name.c_str()) = type;
}

namespace detail {

template <Record R, std::size_t I>
using FieldValue = typename std::remove_cvref_t<decltype(std::get<I>(Fields<R>::fields))>::value_type;

template <Record R, std::size_t I>
constexpr auto member_of = std::get<I>(Fields<R>::fields).member;

// pybind11 keeps the pointer of an argument or attribute name; field names are string
// literals, so the pointer stays valid and the name is terminated.
template <Record R, std::size_t I>
consteval const char* name_of() {
    constexpr std::string_view name = std::get<I>(Fields<R>::fields).name;
    static_assert(name.data()[name.size()] == '\0');
    return name.data();
}

template <Record R, std::size_t I>
Place place_of() {
    return {Fields<R>::name, std::get<I>(Fields<R>::fields).name, {}};
}

template <std::size_t>
using PythonArgument = py::object;

template <Record R, std::size_t... I>
void define_keyword_init(py::class_<R>& cls, std::index_sequence<I...>) {
    const R defaults{};
    cls.def(py::init([](const PythonArgument<I>&... values) {
                R record;
                ((record.*member_of<R, I> = Convert<FieldValue<R, I>>::from(values, place_of<R, I>())), ...);
                return record;
            }),
            py::kw_only(), py::arg_v(name_of<R, I>(), Convert<FieldValue<R, I>>::to(defaults.*member_of<R, I>))...);
}

template <Record R, std::size_t I>
void define_field(py::class_<R>& cls, py::dict& annotations) {
    using T = FieldValue<R, I>;
    const py::cpp_function setter(
        [](R& self, const py::object& value) {
            T converted = Convert<T>::from(value, place_of<R, I>());
            const RecordAccess::Change change;
            self.*member_of<R, I> = std::move(converted);
        },
        py::is_method(cls));
    if constexpr (Record<T>) {
        // The record inside its owner, which the returned object keeps alive.
        cls.def_property(name_of<R, I>(),
                         py::cpp_function([](R& self) -> T& { return self.*member_of<R, I>; },
                                          py::return_value_policy::reference_internal, py::is_method(cls)),
                         setter);
    } else {
        cls.def_property(name_of<R, I>(),
                         py::cpp_function([](const R& self) { return Convert<T>::to(self.*member_of<R, I>); },
                                          py::is_method(cls)),
                         setter);
    }
    annotations[name_of<R, I>()] = Convert<T>::annotation();
}

template <Record R, std::size_t... I>
void define_fields(py::class_<R>& cls, std::index_sequence<I...>) {
    py::dict annotations;
    (define_field<R, I>(cls, annotations), ...);
    cls.attr("__annotations__") = annotations;
}

}  // namespace detail

// Defines the class of record `R` in `module`. Bind a record after the records and enums its
// fields hold (the constructor's defaults are made of them).
template <Record R>
py::class_<R> bind_record(py::module_& module) {
    const std::string name(Fields<R>::name);
    py::class_<R> cls(module, name.c_str());
    cls.attr("__module__") = public_module_name;
    constexpr auto fields = std::make_index_sequence<field_count<R>>();
    detail::define_keyword_init(cls, fields);
    detail::define_fields(cls, fields);
    cls.def("__eq__", [](const R& self, const R& other) { return self == other; }, py::is_operator());
    cls.attr("__hash__") = py::none();  // records are mutable
    cls.def("__repr__", [](const R& self) {
        std::ostringstream text;
        text << self;
        return text.str();
    });
    cls.def("__copy__", [](const R& self) { return R(self); });
    cls.def("__deepcopy__", [](const R& self, const py::object&) { return R(self); }, py::arg("memo"));
    return cls;
}

}  // namespace qor_package::python
