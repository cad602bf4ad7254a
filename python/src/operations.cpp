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

#include "convert.hpp"
#include "errors.hpp"
#include "record_access.hpp"

namespace qor_package::python {

namespace {

// A path argument (str, bytes or os.PathLike) as the operating system gets it, and as the
// exception's `filename` shows it. Taken literally: "-" is a file.
struct FilePath {
    explicit FilePath(py::handle path) {
        display = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
        if (!display) throw py::error_already_set();
        PyObject* encoded = nullptr;
        if (PyUnicode_FSConverter(display.ptr(), &encoded) == 0) throw py::error_already_set();
        const auto bytes = py::reinterpret_steal<py::bytes>(encoded);
        native = bytes.cast<std::string>();
    }

    std::string native;
    py::object display;
};

template <class R>
constexpr FileKind kind_of = std::same_as<R, Application> ? FileKind::package : FileKind::profile_report;

// The record in a file, which must be of R's kind: a package given for a report is refused,
// and a failed read of another kind of file says what the file is, as the tool does: the
// error keeps the reader's message, and the hint comes as `note`.
template <class R>
Result<R> load(const FilePath& file, std::string& note) {
    auto input = read_file(file.native);
    if (!input) return std::unexpected(std::move(input.error()));
    const FileKind found = identify(input->bytes());
    if (auto refusal = kind_refusal(file.native, found, kind_of<R>)) return std::unexpected(std::move(*refusal));
    auto record = R::read(input->bytes());
    if (!record) note = kind_hint(file.native, found, kind_of<R>);
    return record;
}

template <class R>
Result<void> save(const R& record, const FilePath& file) {
    std::vector<std::uint8_t> bytes;
    if (auto written = record.write(bytes); !written) return written;
    return write_file(file.native, bytes);
}

// `by` as a GroupBy member or its name ("kernel").
GroupBy group_by_from_python(const py::object& by) {
    if (!PyUnicode_Check(by.ptr())) return Convert<GroupBy>::from(by, {"", "by", {}});
    const std::string name = Convert<std::string>::from(by, {"", "by", {}});
    if (const auto group = enumerant_from_name<GroupBy>(name)) return *group;
    throw py::value_error(fmt::format("by: {} is not one of {}", py::repr(by).cast<std::string>(),
                                      fmt::join(Enumerants<GroupBy>::names, ", ")));
}

// `by` as a BalanceBy member or its name ("phase").
BalanceBy balance_by_from_python(const py::object& by) {
    if (!PyUnicode_Check(by.ptr())) return Convert<BalanceBy>::from(by, {"", "by", {}});
    const std::string name = Convert<std::string>::from(by, {"", "by", {}});
    if (const auto group = enumerant_from_name<BalanceBy>(name)) return *group;
    throw py::value_error(fmt::format("by: {} is not one of {}", py::repr(by).cast<std::string>(),
                                      fmt::join(Enumerants<BalanceBy>::names, ", ")));
}

// read, read_file, write and write_file, alike for packages and profile reports.
template <class R>
void define_serialization(py::class_<R>& cls, const char* what) {
    const std::string name = cls.attr("__name__").template cast<std::string>();
    cls.def_static(
        "read",
        [](const py::object& data) {
            const BorrowedBytes bytes(data, {"", "data", {}});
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
            const FilePath file(path);
            std::string note;
            auto record = RecordAccess::read_without_gil([&] { return load<R>(file, note); });
            try {
                return value_or_raise(std::move(record), file.display);
            } catch (py::error_already_set& error) {
                // Python 3.11 and later show notes after the exception's text.
                if (!note.empty() && py::hasattr(error.value(), "add_note")) error.value().attr("add_note")(note);
                throw;
            }
        },
        py::arg("path"),
        ("Reads " + std::string(what) + " from a file, which must be one: another kind of file is refused "
         "with a message that names it.")
            .c_str());
    cls.def(
        "write",
        [](const R& record) {
            std::vector<std::uint8_t> bytes;
            value_or_raise(RecordAccess::read_without_gil([&] { return record.write(bytes); }));
            return bytes_from(bytes);
        },
        ("The " + name + " as bytes.").c_str());
    cls.def(
        "write_file",
        [](const R& record, const py::object& path) {
            const FilePath file(path);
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
            const auto tile = Convert<std::uint32_t>::from(physical_tile, {"", "physical_tile", {}});
            const auto image = value_or_raise(RecordAccess::read_without_gil([&] { return app.tile_image(tile); }));
            return bytes_from(image);
        },
        py::arg("physical_tile"),
        "The memory image of one tile from its lowest segment address: segments in place, the rest zero.");
    cls.def(
        "profile_report",
        [](const Application& app, const py::object& run_output, const py::object& clock_hz) {
            const BorrowedBytes output(run_output, {"", "run_output", {}});
            const auto hz = Convert<std::uint64_t>::from(clock_hz, {"", "clock_hz", {}});
            return value_or_raise(
                RecordAccess::read_without_gil([&] { return app.profile_report(output.span(), hz); }));
        },
        py::arg("run_output"), py::arg("clock_hz"),
        "The profile report of a profiled run: `run_output` holds the run's output bindings back to back.");
}

void define_report_operations(py::class_<ProfileReport>& cls) {
    define_serialization(cls, "a profile report");
    cls.def(
        "summarize",
        [](const ProfileReport& report, const py::object& by, const py::object& tiles) {
            const GroupBy group = group_by_from_python(by);
            if (tiles.is_none()) {
                return value_or_raise(RecordAccess::read_without_gil([&] { return summarize(report, group); }));
            }
            const auto selected = TileSelection::of(
                Convert<std::vector<std::uint32_t>>::from(tiles, {"", "tiles", {}}, ListSource::iterable));
            return value_or_raise(RecordAccess::read_without_gil([&] { return summarize(report, group, selected); }));
        },
        py::arg("by") = "operation", py::kw_only(), py::arg("tiles") = py::none(),
        "Where the cycles went: one row per operation, kernel, kind, tile, phase or epoch (`by`, a GroupBy "
        "or its name) with count, total, share, min, median, mean, max and standard deviation of the cycles, "
        "largest total first. `tiles` (any iterable of ints) limits it to those physical tiles. Raises "
        "InvalidError for a tile the report holds twice, or a listed tile it lacks.");
    cls.def(
        "balance",
        [](const ProfileReport& report, const py::object& by, const py::object& tiles) {
            const BalanceBy group = balance_by_from_python(by);
            if (tiles.is_none()) {
                return value_or_raise(RecordAccess::read_without_gil([&] { return balance(report, group); }));
            }
            const auto selected = TileSelection::of(
                Convert<std::vector<std::uint32_t>>::from(tiles, {"", "tiles", {}}, ListSource::iterable));
            return value_or_raise(RecordAccess::read_without_gil([&] { return balance(report, group, selected); }));
        },
        py::arg("by") = "epoch", py::kw_only(), py::arg("tiles") = py::none(),
        "Which tile held each epoch (or phase, `by`: a BalanceBy or its name) back: per group the busy cycles "
        "(Compute and Exchange) of its slowest, mean and least busy tile, the efficiency (mean / max), the cycles "
        "the other tiles lost waiting, and the slowest tile's operation and kernel; most cycles lost first. "
        "`tiles` (any iterable of ints) limits it to those physical tiles. Raises InvalidError for a tile the "
        "report holds twice, or a listed tile it lacks.");
}

void define_functions(py::module_& module) {
    module.def(
        "compare_reports",
        [](const ProfileReport& base, const ProfileReport& changed, const py::object& by) {
            const GroupBy group = group_by_from_python(by);
            return value_or_raise(
                RecordAccess::read_without_gil([&] { return compare_reports(base, changed, group); }));
        },
        py::arg("base"), py::arg("changed"), py::arg("by") = "operation",
        "The cycles of `changed` against those of `base`, key by key (`by` as for summarize), largest change "
        "first, and the tiles only one of them has. Raises InvalidError for a tile a report holds twice.");
    module.def(
        "validate_host_batch_ends",
        [](const HostCall& call, const py::object& direction, const py::object& batch_ends,
           const py::object& slice_count) {
            const auto direction_name = Convert<std::string>::from(direction, {"", "direction", {}});
            const auto ends = Convert<std::vector<std::uint32_t>>::from(batch_ends, {"", "batch_ends", {}});
            const auto count = Convert<std::uint64_t>::from(slice_count, {"", "slice_count", {}});
            value_or_raise(validate_host_batch_ends(call, direction_name, ends, count));
        },
        py::arg("call"), py::arg("direction"), py::arg("batch_ends"), py::arg("slice_count"),
        "Checks batch boundaries of one direction (\"input\" or \"output\") of a host call against a slice "
        "count: they rise strictly from above 0 and end at the count. Raises InvalidError otherwise.");
}

}  // namespace qor_package::python
