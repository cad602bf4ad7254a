// The export layer's formats as methods: to_json and from_json of packages and reports, the
// tables of the tool's commands (stats_table, info_text, size_table, ...), a report's
// write_chrome_trace, write_perfetto_trace, write_sqlite and write_html, and a package's
// write_size_page; compare_reports and compare_table of several runs a side (exporters.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <qor_package/model.hpp>

#include "views.hpp"

namespace qor_package::python {

namespace py = pybind11;

void define_application_exports(py::class_<Application>& cls);
void define_report_exports(py::class_<ProfileReport>& cls);
void define_report_exports(py::class_<HeldReportView>& cls);
void define_package_exports(py::class_<HeldPackageView>& cls);
// compare_reports and compare_table of several runs a side, for both forms of report.
void define_run_comparisons(py::module_& module);

}  // namespace qor_package::python
