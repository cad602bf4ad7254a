// The library's views (ProfileReportView, PackageView) as Python classes. A view reads a
// message in place, so the Python object keeps what it reads alive: the mapping of a file
// (map_file), or the caller's buffer (read), whose export it holds for its whole life, so that
// a bytearray cannot be resized nor an mmap closed under it. The bytes must not change while
// the view lives: a view checks the message once, when it is made.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include <qor_package/package_view.hpp>
#include <qor_package/profile_report_view.hpp>

#include "convert.hpp"

namespace qor_package::python {

namespace py = pybind11;

template <class View>
class HeldView {
public:
    HeldView(View view, std::unique_ptr<BorrowedBytes> buffer) noexcept
        : buffer_(std::move(buffer)), view_(std::move(view)) {}

    [[nodiscard]] const View& view() const noexcept { return view_; }

private:
    std::unique_ptr<BorrowedBytes> buffer_;  // the caller's bytes (none for a mapped file), released after the view
    View view_;
};

using HeldReportView = HeldView<ProfileReportView>;
using HeldPackageView = HeldView<PackageView>;

// ProfileReportView and PackageView in `module`, their columns() included (columns.cpp).
void define_views(py::module_& module);

// Finds numpy's C API once, as the module is imported (columns.cpp).
void import_numpy_api();

// ProfileReport.columns and ProfileReportView.columns (columns.cpp).
void define_report_columns(py::class_<ProfileReport>& cls);
void define_report_columns(py::class_<HeldReportView>& cls);

}  // namespace qor_package::python
