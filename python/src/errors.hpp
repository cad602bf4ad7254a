// PackageError as Python exceptions: each variant raises the exception class of the same name
// from qor_package/_errors.py (Capnp -> CapnpError, ...) with its payload as attributes.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include <qor_package/error.hpp>

namespace qor_package::python {

namespace py = pybind11;

// Finds the exception classes; called once when the module is imported.
void load_error_classes();

// Raises `error` as its Python exception; `filename` (the path that was being read or
// written, or None) becomes the exception's `filename`.
[[noreturn]] void raise_package_error(const PackageError& error, const py::object& filename = py::none());

template <class T>
T value_or_raise(Result<T>&& result, const py::object& filename = py::none()) {
    if (!result) raise_package_error(result.error(), filename);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace qor_package::python
