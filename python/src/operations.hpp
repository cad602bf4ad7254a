// The operations of the library on the Python classes, and the module's functions.
#pragma once

#include <pybind11/pybind11.h>

#include <qor_package/model.hpp>

namespace qor_package::python {

namespace py = pybind11;

void define_application_operations(py::class_<Application>& cls);
void define_report_operations(py::class_<ProfileReport>& cls);
void define_functions(py::module_& module);

// package_size, package_size_file, diff and their records (package_analysis.cpp).
void define_package_analysis(py::module_& module);

// enable_logging and disable_logging (logging.cpp).
void define_logging(py::module_& module);

}  // namespace qor_package::python
