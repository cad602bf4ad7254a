#include "errors.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qor_package::python {

namespace {

// By PackageError::Kind; kept for the life of the process.
std::array<PyObject*, std::variant_size_v<PackageError::Payload>> error_classes{};

py::object text_from_error(const std::string& text) {
    // A description of the message layer can hold any byte of the input.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
}

// A payload field as Python sees it: texts as str, numbers as int, an enumeration as its
// name (the error codes are the names), an absent value as None.
template <class T>
py::object payload_value(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return text_from_error(value);
    } else if constexpr (Enumeration<T>) {
        return py::str(std::string(enumerant_name(value)));
    } else if constexpr (std::is_integral_v<T>) {
        return py::int_(value);
    } else {
        static_assert(std::is_same_v<T, std::optional<typename T::value_type>>, "a payload field of a new type");
        return value ? payload_value(*value) : py::object(py::none());
    }
}

template <class T>
std::string payload_annotation() {
    if constexpr (std::is_same_v<T, std::string> || Enumeration<T>) {
        return "str";
    } else if constexpr (std::is_integral_v<T>) {
        return "int";
    } else {
        return payload_annotation<typename T::value_type>() + " | None";
    }
}

// Gives the class of `kind` its payload's field names, in declaration order (`fields`, which
// the constructor follows) and their types (`__annotations__`, which the stub shows).
template <std::size_t kind>
void declare_payload_fields(const py::handle cls) {
    using Payload = PayloadRecordOf<static_cast<PackageError::Kind>(kind)>;
    py::list names;
    py::dict annotations;
    const auto declare = [&](const auto& declaration) {
        using T = typename std::remove_cvref_t<decltype(declaration)>::value_type;
        const py::str name(std::string(declaration.name));
        names.append(name);
        annotations[name] = payload_annotation<T>();
    };
    std::apply([&](const auto&... declaration) { (declare(declaration), ...); }, Fields<Payload>::fields);
    cls.attr("fields") = py::tuple(names);
    cls.attr("__annotations__") = annotations;
}

}  // namespace

void load_error_classes() {
    const py::module_ errors = py::module_::import("qor_package._errors");
    [&]<std::size_t... kind>(std::index_sequence<kind...>) {
        (
            [&] {
                const std::string name = std::string(to_string(static_cast<PackageError::Kind>(kind))) + "Error";
                py::object cls = errors.attr(name.c_str());
                declare_payload_fields<kind>(cls);
                error_classes[kind] = cls.release().ptr();
            }(),
            ...);
    }(std::make_index_sequence<error_classes.size()>());
}

void raise_package_error(const PackageError& error, const py::object& filename) {
    const py::handle type = error_classes[static_cast<std::size_t>(error.kind())];
    py::list arguments;
    arguments.append(text_from_error(error.message()));
    visit_payload_record(error, [&](const auto& record) {
        for_each_field(record, [&](std::string_view, const auto& value) { arguments.append(payload_value(value)); });
    });
    const py::object exception = type(*arguments, py::arg("filename") = filename);
    PyErr_SetObject(type.ptr(), exception.ptr());
    throw py::error_already_set();
}

}  // namespace qor_package::python
