// The library's operations as methods: reading and writing bytes and files, validation, tile
// images, profile reports and their statistics. Each runs without the GIL (record_access.hpp)
// and raises the library's error as its exception (errors.hpp).
#include "operations.hpp"

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <qor_package/file_kind.hpp>
#include <qor_package/files.hpp>
#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>

#include "analyses.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "file_arguments.hpp"
#include "record_access.hpp"

namespace qor_package::python {

namespace {

// Anything but Application counts as a profile report, so a third serializable record needs its
// own case here.
template <class R>
constexpr FileKind kind_of = std::same_as<R, Application> ? FileKind::package : FileKind::profile_report;

// The record in a file, which must be of R's kind (read_of_kind).
template <class R>
Result<R> load(const FilePath& file, std::string& note) {
    // The input holds the file's bytes for the whole function. R::read works on them through the
    // lambda, and the record that comes out owns its contents, so nothing refers to the input once
    // load returns.
    auto input = read_file(file.native);
    if (!input) return std::unexpected(std::move(input.error()));
    return read_of_kind(file, input->bytes(), kind_of<R>, note, [&] { return R::read(input->bytes()); });
}

// Serializes the whole record in memory before touching the file system. A record that cannot be
// written therefore returns its error here, and an existing file at that path stays as it was.
template <class R>
Result<void> save(const R& record, const FilePath& file) {
    std::vector<std::uint8_t> bytes;
    if (auto written = record.write(bytes); !written) return written;
    return write_file(file.native, bytes);
}

// read, read_file, write and write_file, alike for packages and profile reports.
template <class R>
void define_serialization(py::class_<R>& cls, const char* what) {
    // The Python class name, used only in the help texts. Those are built as temporary strings,
    // which is fine because pybind11 copies a function's documentation when it is defined.
    const std::string name = cls.attr("__name__").template cast<std::string>();
    cls.def_static(
        "read",
        [](const py::object& data) {
            // Declared outside the lambda so that it is made and destroyed with the GIL held,
            // while its span stays valid for the whole read. The same pattern serves every method
            // here that takes a bytes-like object.
            const BorrowedBytes bytes(data, {"", "data", {}});
            // read_without_gil has the GIL back by the time it returns, so value_or_raise can
            // create the Python exception.
            return value_or_raise(RecordAccess::read_without_gil([&] { return R::read(bytes.span()); }));
        },
        py::arg("data"),
        ("Reads " + std::string(what) + " from the start of a bytes-like object (bytes, bytearray, memoryview, "
         "mmap, numpy array), in place when it starts on an 8-byte boundary. The object cannot be resized "
         "during the call.")
            .c_str());
    cls.def_static(
        "read_file",
        [](const py::object& path) {
            // The path argument is turned into a FilePath while the GIL is still held; load then
            // needs only C++ data. The note is a plain string for the same reason: load passes it
            // on to be filled without the GIL, and it is read again only afterwards.
            const FilePath file(path);
            std::string note;
            auto record = RecordAccess::read_without_gil([&] { return load<R>(file, note); });
            return value_or_raise_noted(std::move(record), file, note);
        },
        py::arg("path"),
        ("Reads " + std::string(what) + " from a file, which must be one: another kind of file is refused "
         "with a message that names it.")
            .c_str());
    cls.def(
        "write",
        [](const R& record) {
            // Filled without the GIL, under the shared record lock, so no other thread can change
            // the record halfway through. Only the conversion to a Python object below needs the
            // GIL.
            std::vector<std::uint8_t> bytes;
            value_or_raise(RecordAccess::read_without_gil([&] { return record.write(bytes); }));
            return bytes_from(bytes);
        },
        ("The " + name + " as bytes.").c_str());
    cls.def(
        "write_file",
        [](const R& record, const py::object& path) {
            const FilePath file(path);
            // The display form of the path goes to the error, while save opens the native form.
            value_or_raise(RecordAccess::read_without_gil([&] { return save(record, file); }), file.display);
        },
        py::arg("path"),
        ("Writes the " + name + " to a file: into a temporary file beside it, renamed over it once complete, "
         "so a failure leaves no partial file.")
            .c_str());
}

}  // namespace

void define_application_operations(py::class_<Application>& cls) {
    define_serialization(cls, "a package (checked and validated)");
    cls.def(
        "validate",
        [](const Application& app) {
            value_or_raise(RecordAccess::read_without_gil([&] { return app.validate(); }));
        },
        "Checks every consistency rule; raises InvalidError naming the first one broken.");
    cls.def(
        "tile_image",
        [](const Application& app, const py::object& physical_tile) {
            // Arguments are converted before the GIL is released, since conversion touches Python
            // objects. The braces name the argument, so that a failed conversion can say which one
            // was wrong.
            const auto tile = Convert<std::uint32_t>::from(physical_tile, {"", "physical_tile", {}});
            const auto image = value_or_raise(RecordAccess::read_without_gil([&] { return app.tile_image(tile); }));
            return bytes_from(image);
        },
        py::arg("physical_tile"),
        "The memory image of one tile from its lowest segment address: segments in place, the rest zero.");
    cls.def(
        "profile_report",
        [](const Application& app, const py::object& run_output, const py::object& clock_hz) {
            // Both arguments are converted first, so a bad clock_hz raises before any work on the
            // report starts. The lambda then uses only the borrowed span and a number.
            const BorrowedBytes output(run_output, {"", "run_output", {}});
            const auto hz = Convert<std::uint64_t>::from(clock_hz, {"", "clock_hz", {}});
            return value_or_raise(
                RecordAccess::read_without_gil([&] { return app.profile_report(output.span(), hz); }));
        },
        py::arg("run_output"), py::arg("clock_hz"),
        "The profile report of a profiled run: `run_output` holds the run's output bindings back to back.");
}

// Adds the shared serialization methods and the analyses, whose bodies are templates instantiated
// here for ProfileReport. The tiles argument must be given by name, as in
// report.summarize("operation", tiles=...), and by default it is None.
void define_report_operations(py::class_<ProfileReport>& cls) {
    define_serialization(cls, "a profile report");
    cls.def(
        "summarize",
        &summarize_from_python<ProfileReport>,
        py::arg("by") = "operation", py::kw_only(), py::arg("tiles") = py::none(),
        summarize_doc);
    // The default grouping here is "epoch", unlike summarize and compare_reports, which group by
    // "operation".
    cls.def("balance", &balance_from_python<ProfileReport>, py::arg("by") = "epoch", py::kw_only(),
            py::arg("tiles") = py::none(), balance_doc);
    cls.def("span_cycles", &span_from_python<ProfileReport>, py::kw_only(), py::arg("tiles") = py::none(), span_doc);
}

// Functions of the module rather than methods. They need ProfileReport and HostCall to be bound
// already.
void define_functions(py::module_& module) {
    module.def(
        "compare_reports",
        &compare_from_python<ProfileReport>,
        py::arg("base"), py::arg("changed"), py::arg("by") = "operation",
        compare_doc);
    module.def(
        "validate_host_batch_ends",
        [](const HostCall& call, const py::object& direction, const py::object& batch_ends,
           const py::object& slice_count) {
            // The direction arrives as text and is passed on as text; validate_host_batch_ends
            // itself judges whether it is a known one.
            const auto direction_name = Convert<std::string>::from(direction, {"", "direction", {}});
            // For a slice count of 10, the ends [4, 10] are two batches that satisfy the rule. [0,
            // 10] starts at 0, [4, 4, 10] does not rise strictly and [4, 8] stops short of the
            // count, so each of these breaks it.
            const auto ends = Convert<std::vector<std::uint32_t>>::from(batch_ends, {"", "batch_ends", {}});
            const auto count = Convert<std::uint64_t>::from(slice_count, {"", "slice_count", {}});
            // Unlike the other operations this one keeps the GIL and takes no record lock. Reading
            // the call is still sound, because a change made from Python assigns the field with
            // the GIL held. If this is ever moved off the GIL, it must go through
            // RecordAccess::read_without_gil.
            value_or_raise(validate_host_batch_ends(call, direction_name, ends, count));
        },
        py::arg("call"), py::arg("direction"), py::arg("batch_ends"), py::arg("slice_count"),
        "Checks batch boundaries of one direction (\"input\" or \"output\") of a host call against a slice "
        "count: they rise strictly from above 0 and end at the count. Raises InvalidError otherwise.");
}

}  // namespace qor_package::python
