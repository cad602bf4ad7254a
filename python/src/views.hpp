// The library's views (ProfileReportView, PackageView) as Python classes. A view reads a
// message in place, so the Python object keeps what it reads alive: the mapping of a file
// (map_file), or the caller's buffer (read), whose export it holds for its whole life, so that
// a bytearray cannot be resized nor an mmap closed under it. A view checks the message once,
// when it is made: bytes changed after that give wrong values, never more work than the check
// allowed, and a mapped file that changed (or shrank: mapped_faults.hpp) makes the operation
// that read it raise PackageError.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <qor_package/package_view.hpp>
#include <qor_package/profile_report_view.hpp>

#include "convert.hpp"
#include "mapped_faults.hpp"

namespace qor_package::python {

namespace py = pybind11;

template <class View>
class HeldView {
public:
    // A view of the caller's bytes.
    HeldView(View view, std::unique_ptr<BorrowedBytes> buffer) noexcept
        : buffer_(std::move(buffer)), view_(std::move(view)) {}
    // A view of the mapped file `path` (its display form, for errors), its faults watched.
    HeldView(View view, py::object path)
        : path_(std::move(path)), view_(std::move(view)), watch_(std::make_unique<WatchedMapping>(view_.bytes())) {}

    [[nodiscard]] const View& view() const noexcept { return view_; }
    // The mapped file's path as it was given (os.fspath's), None for a view of bytes.
    [[nodiscard]] py::object path() const { return path_ ? path_ : py::none(); }

    // Whether the mapped file changed since the view was made, or shrank under a read.
    [[nodiscard]] bool changed() const noexcept { return watch_ && (watch_->faulted() || view_.changed()); }
    // Raises PackageError (InvalidError, rule input_changed: "FILE changed while it was being
    // read") when changed(): what was read from the file may be wrong.
    void raise_if_changed() const;

private:
    std::unique_ptr<BorrowedBytes> buffer_;  // the caller's bytes (none for a mapped file), released after the view
    py::object path_;                        // the mapped file's
    View view_;
    std::unique_ptr<WatchedMapping> watch_;  // a mapped file's, released before the view unmaps it
};

// What `use(view)` gives, unless the view's mapped file changed meanwhile: then PackageError,
// also in place of whatever the operation raised on the changed bytes (a text no longer UTF-8).
template <class View, class Use>
auto checked(const HeldView<View>& held, Use&& use) -> decltype(use(held.view())) {
    try {
        if constexpr (std::is_void_v<decltype(use(held.view()))>) {
            std::forward<Use>(use)(held.view());
            held.raise_if_changed();
        } else {
            auto result = std::forward<Use>(use)(held.view());
            held.raise_if_changed();
            return result;
        }
    } catch (py::error_already_set&) {
        held.raise_if_changed();
        throw;
    } catch (std::exception&) {
        held.raise_if_changed();
        throw;
    }
}

// checked for several views at once: what `use()` gives, unless one of their files changed
// meanwhile.
template <class View, class Use>
auto checked_all(std::span<const HeldView<View>* const> held, Use&& use) -> decltype(use()) {
    if (held.empty()) return use();
    return checked(*held.front(), [&](const View&) { return checked_all(held.subspan(1), use); });
}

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
