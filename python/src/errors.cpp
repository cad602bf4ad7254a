#include "errors.hpp"

#include <array>
#include <string>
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

// The constructor arguments after the human-readable text, in the order _errors.py takes them.
struct PayloadArguments {
    py::tuple operator()(const CapnpError& e) const {
        return py::make_tuple(to_string(e.kind), text_from_error(e.description));
    }
    py::tuple operator()(const std::error_code& e) const {
        return py::make_tuple(e.value(), text_from_error(e.message()));
    }
    py::tuple operator()(const Utf8Error& e) const {
        return py::make_tuple(e.valid_up_to, e.error_len ? py::object(py::int_(*e.error_len)) : py::object(py::none()));
    }
    py::tuple operator()(const SchemaEnumError& e) const { return py::make_tuple(e.value); }
    py::tuple operator()(const InvalidError&) const { return py::tuple(); }
};

}  // namespace

void load_error_classes() {
    const py::module_ errors = py::module_::import("qor_package._errors");
    for (std::size_t kind = 0; kind < error_classes.size(); ++kind) {
        const std::string name = std::string(to_string(static_cast<PackageError::Kind>(kind))) + "Error";
        error_classes[kind] = py::object(errors.attr(name.c_str())).release().ptr();
    }
}

void raise_package_error(const PackageError& error, const py::object& filename) {
    const py::handle type = error_classes[static_cast<std::size_t>(error.kind())];
    const py::tuple payload = std::visit(PayloadArguments{}, error.payload());
    py::list arguments;
    arguments.append(text_from_error(error.message()));
    for (const py::handle value : payload) arguments.append(value);
    const py::object exception = type(*arguments, py::arg("filename") = filename);
    PyErr_SetObject(type.ptr(), exception.ptr());
    throw py::error_already_set();
}

}  // namespace qor_package::python
