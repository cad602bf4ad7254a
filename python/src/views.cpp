// ProfileReportView and PackageView: made from a file (map_file) or a buffer (read), each
// without the GIL, and their operations, which give the same results as those of the owned
// records read from the same bytes.
#include "views.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <qor_package/file_kind.hpp>
#include <qor_package/files.hpp>
#include <qor_package/memory_map.hpp>
#include <qor_package/package_diff.hpp>
#include <qor_package/package_size.hpp>
#include <qor_package/profile_walk.hpp>

#include "analyses.hpp"
#include "errors.hpp"
#include "exporters.hpp"
#include "file_arguments.hpp"
#include "record_access.hpp"
#include "records.hpp"

namespace qor_package::python {

namespace {

// The kind of file map_file expects for a view type. Only PackageView is told apart: any other
// type counts as a report, so a third view type would need a case of its own here.
template <class View>
constexpr FileKind view_kind = std::same_as<View, PackageView> ? FileKind::package : FileKind::profile_report;

// map_file and read, alike for both views.
template <class View>
void define_construction(py::class_<HeldView<View>>& cls, const char* what) {
    // Everything that touches a Python object (taking the path, raising, building the held view)
    // stays outside the lambda given to read_without_gil, which works on C++ values alone.
    cls.def_static(
        "map_file",
        [](const py::object& path) {
            const FilePath file(path);
            // Declared out here because it is filled without the GIL and used after: read_of_kind
            // takes it by reference, and value_or_raise_noted needs it once the GIL is back.
            std::string note;
            auto view = RecordAccess::read_without_gil([&]() -> Result<View> {
                auto mapped = MappedFile::map(file.native);
                // A failed mapping travels out as a value, since raising a Python exception here
                // would need the GIL.
                if (!mapped) return std::unexpected(std::move(mapped.error()));
                // Taken before the mapping can be moved: read_of_kind looks at these bytes for the
                // file's kind, and the inner lambda gives the mapping itself to the view only if
                // it is called.
                const std::span<const std::uint8_t> bytes = mapped->bytes();
                return read_of_kind(file, bytes, view_kind<View>, note,
                                    [&] { return View::read(std::move(*mapped)); });
            });
            // This constructor, given a path instead of a buffer, also sets up the WatchedMapping,
            // so changed() can turn true for such a view.
            return HeldView<View>(value_or_raise_noted(std::move(view), file, note), file.display);
        },
        py::arg("path"),
        fmt::format("Maps {} file read-only and checks it as read_file does, copying nothing; the view keeps the "
                    "mapping. Another kind of file is refused with a message that names it. An operation that reads a "
                    "file changed (or truncated) by another process since it was mapped raises InvalidError "
                    "(rule input_changed) once done, its results wrong.",
                    what)
            .c_str());
    cls.def_static(
        "read",
        [](const py::object& data) {
            // Made with the GIL held, as it takes hold of a Python object, and on the heap, so
            // that handing it to the HeldView below moves a pointer and leaves the BorrowedBytes
            // where it is. If the read fails, unwinding releases it.
            auto buffer = std::make_unique<BorrowedBytes>(data, Place{"", "data", {}});
            auto view = value_or_raise(RecordAccess::read_without_gil([&] { return View::read(buffer->span()); }));
            // The view reads the buffer's bytes, so both go into one object, whose member order
            // destroys the view first. With no watch, changed() is false for it for life.
            return HeldView<View>(std::move(view), std::move(buffer));
        },
        py::arg("data"),
        fmt::format("Reads {} in place from the start of a bytes-like object, which the view holds for its life "
                    "(a bytearray cannot be resized, nor an mmap closed, meanwhile). Its bytes must not change "
                    "while the view lives. An input that does not start on an 8-byte boundary is copied once.",
                    what)
            .c_str());
}

// Creates the Python class without operations; the caller adds those. The held type is
// HeldView<View>, not View, so each bound lambda receives the object that also owns the bytes.
template <class View>
py::class_<HeldView<View>> bind_view(py::module_& module, const char* name, const char* doc) {
    py::class_<HeldView<View>> cls(module, name, doc);
    // Replaces the module name pybind11 takes from `module`, so that the class's repr shows the
    // public one.
    cls.attr("__module__") = public_module_name;
    return cls;
}

// Operations that go through checked() test for a changed file after the work is done, with the
// GIL held again, and give up the result if it did change.
void define_report_view(py::module_& module) {
    auto cls = bind_view<ProfileReportView>(
        module, "ProfileReportView",
        "A profile report read in place from a mapped file or a buffer: its analyses and columns without "
        "copying the report into records. Immutable; any number of threads may use it at once.");
    define_construction(cls, "a profile report");
    cls.def_property_readonly("clock_hz", [](const HeldReportView& held) { return held.view().clock_hz(); });
    cls.def_property_readonly(
        "tiles", [](const HeldReportView& held) { return Convert<std::vector<std::uint32_t>>::to(physical_tiles(held.view())); },
        "The physical tile of each tile, in report order.");
    cls.def(
        "summarize",
        [](const HeldReportView& held, const py::object& by, const py::object& tiles) {
            // `by` and `tiles` are still Python objects here, so an exception raised while they
            // are interpreted passes through checked() too, and a file that has changed by then is
            // reported in its place.
            return checked(held, [&](const ProfileReportView& view) { return summarize_from_python(view, by, tiles); });
        },
        py::arg("by") = "operation", py::kw_only(), py::arg("tiles") = py::none(), summarize_doc);
    cls.def(
        "balance",
        [](const HeldReportView& held, const py::object& by, const py::object& tiles) {
            return checked(held, [&](const ProfileReportView& view) { return balance_from_python(view, by, tiles); });
        },
        py::arg("by") = "epoch", py::kw_only(), py::arg("tiles") = py::none(), balance_doc);
    cls.def(
        "span_cycles",
        [](const HeldReportView& held, const py::object& tiles) { return span_from_python(held.view(), tiles); },
        py::kw_only(), py::arg("tiles") = py::none(), span_doc);
    cls.def(
        "to_report",
        [](const HeldReportView& held) {
            return checked(held, [](const ProfileReportView& view) {
                // The GIL is released inside checked(), not around it: raise_if_changed calls into
                // Python and so has to run after the GIL is taken back.
                return RecordAccess::read_without_gil([&] { return view.to_report(); });
            });
        },
        "The report as a ProfileReport, equal to ProfileReport.read of the same bytes.");
    define_report_columns(cls);
    define_report_exports(cls);
    module.def(
        "compare_reports",
        [](const HeldReportView& base, const HeldReportView& changed, const py::object& by) {
            // Two views need two nested checks. The inner one tests `changed` first, but its
            // exception then passes through the outer one's handler, which tests `base` again: if
            // both files changed, the error names `base`.
            return checked(base, [&](const ProfileReportView& base_view) {
                return checked(changed, [&](const ProfileReportView& changed_view) {
                    return compare_from_python(base_view, changed_view, by);
                });
            });
        },
        py::arg("base"), py::arg("changed"), py::arg("by") = "operation");
}

void define_package_view(py::module_& module) {
    auto cls = bind_view<PackageView>(
        module, "PackageView",
        "A package read in place from a mapped file or a buffer, checked and validated as Application.read "
        "does: its segment data is not copied until asked for. Immutable; any number of threads may use it "
        "at once.");
    define_construction(cls, "a package");
    cls.def_property_readonly(
        "tiles",
        [](const HeldPackageView& held) {
            std::vector<std::uint32_t> tiles;
            // Takes the number alone from each tile, so no segment data is copied for this list.
            for (const TileImageView& tile : held.view().tiles()) tiles.push_back(tile.physical_tile);
            return Convert<std::vector<std::uint32_t>>::to(tiles);
        },
        "The physical tile of each tile, in package order.");
    cls.def(
        "tile_image",
        [](const HeldPackageView& held, const py::object& physical_tile) {
            // Turned into a plain number before anything else, because the lambda below runs
            // without the GIL and must not touch a Python object.
            const auto tile = Convert<std::uint32_t>::from(physical_tile, {"", "physical_tile", {}});
            return checked(held, [&](const PackageView& view) {
                // Only the extraction runs without the GIL; raising its error and making the
                // Python bytes need it. Both happen inside checked(), so the test for a changed
                // file comes after the last step.
                return bytes_from(value_or_raise(RecordAccess::read_without_gil([&] { return view.tile_image(tile); })));
            });
        },
        py::arg("physical_tile"),
        "Application.tile_image of the same package, reading only that tile's segments.");
    cls.def(
        "to_application",
        [](const HeldPackageView& held) {
            return checked(held, [](const PackageView& view) {
                return RecordAccess::read_without_gil([&] { return view.to_application(); });
            });
        },
        "The package as an Application, equal to Application.read of the same bytes.");
    cls.def(
        "size",
        [](const HeldPackageView& held) {
            return checked(held, [](const PackageView& view) {
                // Unwrapped inside checked(), so that an error which only reflects changed bytes
                // gives way to the one saying that the file changed.
                return value_or_raise(RecordAccess::read_without_gil([&] { return package_size(view); }));
            });
        },
        "package_size of the package: where its bytes and each tile's memory go.");
    cls.def(
        "memory_map",
        [](const HeldPackageView& held, const py::object& physical_tile) {
            const auto tile = Convert<std::uint32_t>::from(physical_tile, {"", "physical_tile", {}});
            return value_or_raise(RecordAccess::read_without_gil([&] { return memory_map(held.view(), tile); }));
        },
        py::arg("physical_tile"),
        "What holds each byte of the tile's memory window: its ranges in address order (binding slices, then "
        "debug regions, then symbols within a segment, then the segment, then free; the first that covers a "
        "byte holds it) and the slices and regions that yield bytes to an earlier claim. Raises InvalidError "
        "for a tile the package lacks.");
    cls.def(
        "memory_usage",
        [](const HeldPackageView& held, const py::object& by, const py::object& tiles) {
            // Both arguments become C++ values while the GIL is held, as iterating `tiles` can run
            // arbitrary Python code. A bad `by` raises before `tiles` is consumed, which matters
            // when it is a generator.
            const MemoryGrouping grouping = grouping_from_python<MemoryGrouping>(by);
            const std::optional<TileSelection> selected = tile_selection_from_python(tiles);
            // The pointer refers to the local `selected`, which outlives the call. Without a
            // selection it is null, and no tile is left out.
            return value_or_raise(RecordAccess::read_without_gil(
                [&] { return device_memory_map(held.view(), grouping, selected ? &*selected : nullptr); }));
        },
        py::arg("by") = "symbol", py::kw_only(), py::arg("tiles") = py::none(),
        "The memory maps of the tiles summed (`by`: a MemoryGrouping or its name, tile, segment, binding, region "
        "or symbol): `qor-package size --by` as a DeviceMemoryMap. `tiles` (any iterable of ints) limits it to "
        "those physical tiles; a listed tile the package lacks raises InvalidError.");
    cls.def(
        "compare_memory",
        [](const HeldPackageView& held, const HeldPackageView& other, const py::object& by, const py::object& tiles) {
            const MemoryGrouping grouping = grouping_from_python<MemoryGrouping>(by);
            const std::optional<TileSelection> selected = tile_selection_from_python(tiles);
            return value_or_raise(RecordAccess::read_without_gil([&] {
                // The order of the two views sets the direction: this package is the old side and
                // the argument the new one. One selection applies to both.
                return compare_memory(held.view(), other.view(), grouping, selected ? &*selected : nullptr);
            }));
        },
        py::arg("new"), py::arg("by") = "symbol", py::kw_only(), py::arg("tiles") = py::none(),
        "What changed from this package (the old one) to `new`: `qor-package size OLD NEW` as a MemoryMapDiff.");
    cls.def(
        "diff",
        [](const HeldPackageView& held, const HeldPackageView& other) {
            // The changes are held as C++ values until both files have been tested, and turned
            // into Python objects only then. If both files changed, the outer check has the last
            // word and the error names this package.
            const std::vector<PackageChange> changes = checked(held, [&](const PackageView& old_view) {
                return checked(other, [&](const PackageView& new_view) {
                    return RecordAccess::read_without_gil([&] { return diff(old_view, new_view); });
                });
            });
            return Convert<std::vector<PackageChange>>::to(changes);
        },
        py::arg("new"), "qor_package.diff of this package (the old one) and `new`, compared in place.");
    define_package_exports(cls);
}

}  // namespace

// Needs the GIL, as it imports a module and raises. checked() calls it after the operation, and
// again from its handlers.
template <class View>
void HeldView<View>::raise_if_changed() const {
    // A view of a buffer has no watch and always returns here, so the empty path_ it holds never
    // reaches fsdecode.
    if (!changed()) return;
    // A path may be str or bytes, and fsdecode gives text for either. The error gets the path as
    // it was given besides the text.
    const std::string shown = py::module_::import("os").attr("fsdecode")(path_).cast<std::string>();
    raise_package_error(changed_while_read(shown), path_);
}
// raise_if_changed is a template's member defined in this source file, so other sources that use
// checked() link to these instantiations. A new view type needs its own line here.
template class HeldView<ProfileReportView>;
template class HeldView<PackageView>;

// The fault handler goes in before the classes exist, so no view can read a mapping without it:
// touching pages beyond the end of a truncated file raises SIGBUS, which by default ends the
// process.
void define_views(py::module_& module) {
    install_fault_handler();
    define_report_view(module);
    define_package_view(module);
}

}  // namespace qor_package::python
