// The export layer for Python: the JSON form of packages and reports (to_json, from_json); the
// texts and CSV of a report's analyses (stats, balance, compare) and of a package (info, size);
// a report's traces (Trace Event and Perfetto), SQLite database and HTML page, and a package's
// memory page, written to a file; each as the tool writes it and without the GIL. Files are
// written as write_file writes them: into a temporary file beside the target, renamed over it
// once complete.
#include "exporters.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <qor_package/export/analysis_tables.hpp>
#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/chrome_trace.hpp>
#include <qor_package/export/gzip_sink.hpp>
#include <qor_package/export/html_report.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/json_writer.hpp>
#include <qor_package/export/memory_map_format.hpp>
#include <qor_package/export/package_info.hpp>
#include <qor_package/export/package_size_format.hpp>
#include <qor_package/export/package_diff_format.hpp>
#include <qor_package/export/perfetto_trace.hpp>
#include <qor_package/export/report_summary.hpp>
#include <qor_package/export/size_page.hpp>
#include <qor_package/export/sqlite_export.hpp>
#include <qor_package/export/table.hpp>
#include <qor_package/files.hpp>
#include <qor_package/memory_map.hpp>
#include <qor_package/package_diff.hpp>
#include <qor_package/package_size.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/run_span.hpp>
#include <qor_package/tile_selection.hpp>

#include "analyses.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "file_arguments.hpp"
#include "record_access.hpp"

namespace qor_package::python {

namespace {

// A JSON document's text: a str, or any bytes-like object holding UTF-8.
std::string json_text_from(const py::object& text) {
    if (PyUnicode_Check(text.ptr())) return Convert<std::string>::from(text, {"", "text", {}});
    const BorrowedBytes bytes(text, {"", "text", {}});
    return {reinterpret_cast<const char*>(bytes.span().data()), bytes.span().size()};
}

[[noreturn]] void raise_json_form_error(const JsonFormError& error) {
    // Kept for the life of the process, as the error classes are.
    static const py::handle cls =
        py::object(py::module_::import("qor_package._errors").attr("JsonFormError")).release();
    const py::object exception = cls(error.what(), error.path, error.message);
    PyErr_SetObject(cls.ptr(), exception.ptr());
    throw py::error_already_set();
}

template <class Record>
Record from_json_text(const py::object& text) {
    const std::string document = json_text_from(text);
    auto decoded = RecordAccess::read_without_gil([&] {
        if constexpr (std::is_same_v<Record, Application>) {
            return application_from_json_text(document);
        } else {
            return report_from_json_text(document);
        }
    });
    if (!decoded) raise_json_form_error(decoded.error());
    return std::move(*decoded);
}

// The document that `write` writes to a JsonWriter, as text (pretty: as the tool prints it).
template <class Write>
py::str json_text(bool compact, Write&& write) {
    StringSink sink;
    RecordAccess::read_without_gil([&] {
        JsonWriter json(sink, compact ? JsonWriter::Style::compact : JsonWriter::Style::pretty);
        write(json);
        json.finish();
    });
    return {sink.text};
}

// The tiles a report's export takes: every one, or those that `tiles` (an iterable of physical
// tiles, or None) names, refused as the analyses refuse them.
struct TileArgument {
    explicit TileArgument(const py::object& tiles) {
        if (tiles.is_none()) return;
        selection = TileSelection::of(
            Convert<std::vector<std::uint32_t>>::from(tiles, {"", "tiles", {}}, ListSource::iterable));
    }
    [[nodiscard]] const TileSelection* get() const noexcept { return selection ? &*selection : nullptr; }

    std::optional<TileSelection> selection;
};

// Writes the file at `path` through `write`, which fills a sink and returns what it wrote or
// a failure; the file is renamed over `path` only once complete.
template <class Write>
Result<void> write_through_file(const FilePath& file, Write&& write) {
    auto output = FileWriter::create(file.native);
    if (!output) return std::unexpected(std::move(output.error()));
    FileWriterSink sink(*output);
    if (auto written = std::forward<Write>(write)(static_cast<ByteSink&>(sink)); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return output->commit();
}

template <ProfileReportForm Report>
Result<void> write_trace(const Report& report, std::span<const std::uint32_t> positions, const FilePath& file,
                         const TileSelection* epochs) {
    return write_through_file(file, [&](ByteSink& sink) -> Result<void> {
        if (names_gzip(file.native)) {
            GzipSink gzip(sink);
            write_chrome_trace(report, positions, gzip, epochs);
            gzip.finish();
        } else {
            write_chrome_trace(report, positions, sink, epochs);
        }
        return {};
    });
}

// Perfetto's own trace: bundles compressed by zstd, or plain packets in a file gzipped whole
// (.gz), as the tool writes it.
template <ProfileReportForm Report>
Result<void> write_perfetto(const Report& report, std::span<const std::uint32_t> positions, const FilePath& file,
                            const TileSelection* epochs) {
    return write_through_file(file, [&](ByteSink& sink) -> Result<void> {
        Result<PerfettoTraceStats> written;
        if (names_gzip(file.native)) {
            GzipSink gzip(sink);
            written = write_perfetto_trace(report, positions, gzip, epochs, {.packets = PerfettoPackets::plain});
            gzip.finish();
        } else {
            written = write_perfetto_trace(report, positions, sink, epochs);
        }
        if (!written) return std::unexpected(std::move(written.error()));
        return {};
    });
}

template <ProfileReportForm Report>
Result<void> write_page(const Report& report, const FilePath& file, const TileSelection* tiles,
                        const std::string& title) {
    return write_through_file(file, [&](ByteSink& sink) -> Result<void> {
        auto written = write_html_report(report, tiles, title, sink);
        if (!written) return std::unexpected(std::move(written.error()));
        return {};
    });
}

template <ProfileReportForm Report>
Result<void> write_database(const Report& report, std::span<const std::uint32_t> positions, const FilePath& file) {
    auto written = write_sqlite(report, positions, file.native);
    if (!written) return std::unexpected(PackageError::io(written.error()));
    return {};
}

// The positions of the tiles an export takes, refused as the analyses refuse them (a tile held
// twice, a listed tile the report lacks): an error of the request, raised before any file is
// touched and without a file name.
template <ProfileReportForm Report>
std::vector<std::uint32_t> exported_positions(const Report& report, const TileArgument& tiles) {
    return value_or_raise(RecordAccess::read_without_gil([&] { return analysed_tiles(report, tiles.get()); }));
}

// The page names the report by the output's file name unless given a title.
std::string page_title(const FilePath& file, const py::object& title) {
    if (!title.is_none()) return Convert<std::string>::from(title, {"", "title", {}});
    return std::filesystem::path(file.native).filename().string();
}

constexpr const char* to_json_doc =
    "The JSON form (the document `qor-package dump` or `report --json` prints): records as objects with their "
    "fields in order, enumerations by name, bytes as hexadecimal, numbers exact. `compact` puts it on one line.";

constexpr const char* trace_doc =
    "Writes the trace in the Trace Event format that Perfetto, chrome://tracing, DevTools and speedscope open "
    "(gzip when `path` ends in .gz), as `qor-package report --chrome-trace` does: a thread per tile, one event "
    "per step and per exchange activity, times in microseconds from the earliest reading. `tiles` limits it to "
    "those physical tiles; `epochs` to the steps of those epochs, on the whole report's time axis.";

constexpr const char* perfetto_doc =
    "Writes the trace in Perfetto's own format, which the Perfetto UI and its trace processor open for a whole "
    "device (gzip when `path` ends in .gz), as `qor-package report --perfetto` does: a track per tile grouped by 64 "
    "tiles, its exchange activities on child tracks, the epochs and the counters tiles busy and epoch efficiency "
    "on the device's tracks, flows between partnered Exchange steps. `tiles` limits it to those physical tiles; "
    "`epochs` to the steps of those epochs, on the whole report's time axis.";

constexpr const char* sqlite_doc =
    "Writes the report as a SQLite database, as `qor-package report --sqlite` does: tables report, samples, "
    "metadata and exchange_activities. `tiles` limits it to those physical tiles.";

constexpr const char* html_doc =
    "Writes the report as one HTML page that opens offline, as `qor-package report --html` does: the device's "
    "heat map, the balance by epoch, the statistics and the slowest tiles. `title` names the report in the page "
    "(the output's file name by default); `tiles` limits it to those physical tiles.";

// What `write(sink)` writes, as text, without the GIL.
template <class Write>
py::str sink_text(Write&& write) {
    StringSink sink;
    RecordAccess::read_without_gil([&] { std::forward<Write>(write)(static_cast<ByteSink&>(sink)); });
    return {sink.text};
}

// `top=`: how many rows a table shows, all for None.
std::optional<std::uint64_t> top_from_python(const py::object& top) {
    if (top.is_none()) return std::nullopt;
    return Convert<std::uint64_t>::from(top, {"", "top", {}});
}

TableForm table_form(bool csv) { return csv ? TableForm::csv : TableForm::text; }

// The name a package's texts give it: `name`, or else the mapped file's path, or "package" for a
// view of bytes.
std::string package_name(const HeldPackageView& held, const py::object& name) {
    if (!name.is_none()) return Convert<std::string>::from(name, {"", "name", {}});
    const py::object path = held.path();
    if (path.is_none()) return "package";
    return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

// The table of the first `top` rows (all for None) of an analysis: as CSV, the rows' own;
// otherwise the text that `write_text(rows, sink)` writes.
template <class Row, class WriteText>
py::str table_text(std::span<const Row> rows, const py::object& top, bool csv, WriteText write_text) {
    const std::size_t shown = std::min<std::uint64_t>(top_from_python(top).value_or(rows.size()), rows.size());
    return sink_text([&](ByteSink& out) {
        if (csv) {
            write_csv(out, rows.first(shown));
        } else {
            write_text(rows.first(shown), out);
        }
    });
}

constexpr const char* stats_table_doc =
    "The table `qor-package stats` prints of summarize(by, tiles=tiles): what was summarized, the span and the "
    "rows, the first `top` of them (all by default); with `csv`, the rows as CSV (`stats --csv`).";

constexpr const char* balance_table_doc =
    "The table `qor-package balance` prints of balance(by, tiles=tiles): what was balanced, the tile-time, what "
    "waiting lost, and the rows, the first `top` of them (all by default); with `csv`, the rows as CSV "
    "(`balance --csv`).";

constexpr const char* compare_table_doc =
    "The table `qor-package compare` prints of compare_reports(self, new, by): the span of both, each report "
    "(named `base_name` and `new_name`) with its totals, and the rows, the first `top` of them (all by default), "
    "then the tiles only one of them has; with `csv`, the rows as CSV (`compare --csv`).";

// The exports of a report, alike for owned reports and views; `report_of` gives the report.
template <class Cls, class ReportOf>
void define_report_exports(Cls& cls, ReportOf report_of) {
    using Held = typename Cls::type;
    cls.def(
        "to_json",
        [report_of](const Held& held, const py::object& tiles, bool compact) {
            const auto& report = report_of(held);
            // Every tile as the record holds them, or those selected, as the analyses take them.
            const std::vector<std::uint32_t> positions =
                tiles.is_none() ? every_position(report) : exported_positions(report, TileArgument(tiles));
            return json_text(compact, [&](JsonWriter& json) { write_json(json, report, positions); });
        },
        py::kw_only(), py::arg("tiles") = py::none(), py::arg("compact") = false, to_json_doc);
    cls.def(
        "summary_text",
        [report_of](const Held& held, const py::object& tiles) {
            const auto& report = report_of(held);
            const auto positions = exported_positions(report, TileArgument(tiles));
            return sink_text([&](ByteSink& out) { write_report_summary(report, positions, out); });
        },
        py::kw_only(), py::arg("tiles") = py::none(),
        "What `qor-package report` prints: per tile every step with its kind, operation, kernel, readings and "
        "duration, and its cycles by kind; then the span and the tile-cycles by kind over the tiles. `tiles` "
        "limits it to those physical tiles.");
    cls.def(
        "stats_table",
        [report_of](const Held& held, const py::object& by, const py::object& tiles, const py::object& top, bool csv) {
            const auto& report = report_of(held);
            const ProfileStatistics statistics = summarize_from_python(report, by, tiles);
            const auto positions = exported_positions(report, TileArgument(tiles));
            return table_text(std::span<const GroupStatistics>(statistics.rows), top, csv,
                              [&](std::span<const GroupStatistics> rows, ByteSink& out) {
                                  write_statistics_table(report, positions, statistics, rows, out);
                              });
        },
        py::arg("by") = "operation", py::kw_only(), py::arg("tiles") = py::none(), py::arg("top") = py::none(),
        py::arg("csv") = false, stats_table_doc);
    cls.def(
        "balance_table",
        [report_of](const Held& held, const py::object& by, const py::object& tiles, const py::object& top, bool csv) {
            const auto& report = report_of(held);
            const ProfileBalance balanced = balance_from_python(report, by, tiles);
            const auto positions = exported_positions(report, TileArgument(tiles));
            return table_text(std::span<const GroupBalance>(balanced.rows), top, csv,
                              [&](std::span<const GroupBalance> rows, ByteSink& out) {
                                  write_balance_table(report, positions, balanced, rows, out);
                              });
        },
        py::arg("by") = "epoch", py::kw_only(), py::arg("tiles") = py::none(), py::arg("top") = py::none(),
        py::arg("csv") = false, balance_table_doc);
    cls.def(
        "compare_table",
        [report_of](const Held& held, const Held& changed, const py::object& by, const py::object& top, bool csv,
                    const std::string& base_name, const std::string& new_name) {
            const auto& base = report_of(held);
            const auto& other = report_of(changed);
            const ProfileComparison comparison = compare_from_python(base, other, by);
            const std::string base_names[] = {base_name};
            const std::string new_names[] = {new_name};
            return table_text(std::span<const GroupDelta>(comparison.rows), top, csv,
                              [&](std::span<const GroupDelta> rows, ByteSink& out) {
                                  write_comparison_table(base, other, ComparedFiles{.base = base_names, .changed = new_names},
                                                         comparison, rows, out);
                              });
        },
        py::arg("new"), py::arg("by") = "operation", py::kw_only(), py::arg("top") = py::none(),
        py::arg("csv") = false, py::arg("base_name") = "base", py::arg("new_name") = "new", compare_table_doc);
    // The two traces, alike in their arguments.
    using Report = std::remove_cvref_t<std::invoke_result_t<ReportOf, const Held&>>;
    using WriteTrace = Result<void> (*)(const Report&, std::span<const std::uint32_t>, const FilePath&,
                                        const TileSelection*);
    for (const auto& [name, write, doc] :
         {std::tuple{"write_chrome_trace", WriteTrace{&write_trace<Report>}, trace_doc},
          std::tuple{"write_perfetto_trace", WriteTrace{&write_perfetto<Report>}, perfetto_doc}}) {
        cls.def(
            name,
            [report_of, write](const Held& held, const py::object& path, const py::object& tiles,
                               const py::object& epochs) {
                const FilePath file(path);
                const TileArgument window(epochs);
                const auto& report = report_of(held);
                const auto positions = exported_positions(report, TileArgument(tiles));
                value_or_raise(
                    RecordAccess::read_without_gil([&] { return write(report, positions, file, window.get()); }),
                    file.display);
            },
            py::arg("path"), py::kw_only(), py::arg("tiles") = py::none(), py::arg("epochs") = py::none(), doc);
    }
    cls.def(
        "write_sqlite",
        [report_of](const Held& held, const py::object& path, const py::object& tiles) {
            const FilePath file(path);
            const auto& report = report_of(held);
            const auto positions = exported_positions(report, TileArgument(tiles));
            value_or_raise(RecordAccess::read_without_gil([&] { return write_database(report, positions, file); }),
                           file.display);
        },
        py::arg("path"), py::kw_only(), py::arg("tiles") = py::none(), sqlite_doc);
    cls.def(
        "write_html",
        [report_of](const Held& held, const py::object& path, const py::object& tiles, const py::object& title) {
            const FilePath file(path);
            const TileArgument selected(tiles);
            const std::string name = page_title(file, title);
            const auto& report = report_of(held);
            (void)exported_positions(report, selected);
            value_or_raise(
                RecordAccess::read_without_gil([&] { return write_page(report, file, selected.get(), name); }),
                file.display);
        },
        py::arg("path"), py::kw_only(), py::arg("tiles") = py::none(), py::arg("title") = py::none(), html_doc);
}

constexpr const char* compare_runs_doc =
    "compare_runs of several runs a side, as `qor-package compare BASE... -- NEW...` compares them: `base` and "
    "`changed` are sequences of reports of one form (all ProfileReport or all ProfileReportView), each key's "
    "cycles and the span the median of a side's runs (the lower middle of an even count), with their minimum and "
    "maximum. Raises InvalidError as summarize does, of the first report refused (base first).";

constexpr const char* compare_runs_table_doc =
    "The table `qor-package compare BASE... -- NEW...` prints of compare_reports(base, changed, by) for "
    "sequences of runs: the span of both sides (medians, with their spread), each side's runs (named by "
    "`base_names` and `new_names`, by default \"base 1\", ... and \"new 1\", ...), and the rows, the first `top` "
    "of them (all by default), with each side's minimum and maximum; with `csv`, the rows as CSV.";

// The names of a side's runs: those given, one a run, or "SIDE 1", "SIDE 2", ...
std::vector<std::string> run_names(const py::object& given, std::string_view side, std::size_t runs) {
    if (given.is_none()) {
        std::vector<std::string> names;
        for (std::size_t run = 1; run <= runs; ++run) names.push_back(fmt::format("{} {}", side, run));
        return names;
    }
    auto names = Convert<std::vector<std::string>>::from(given, {"", std::string(side) + "_names", {}});
    if (names.size() != runs) {
        throw py::value_error(fmt::format("{}_names: {} names for {} runs", side, names.size(), runs));
    }
    return names;
}

// A side's runs, reports of the form Held; anything else in the sequence is refused.
template <class Held>
std::vector<const Held*> runs_of(const py::sequence& side, std::string_view name, std::string_view form) {
    std::vector<const Held*> runs;
    for (const py::handle item : side) {
        if (!py::isinstance<Held>(item)) {
            throw py::type_error(fmt::format("{}: a sequence of reports of one form ({}) expected, found {}", name,
                                             form, py::str(py::type::of(item).attr("__name__")).cast<std::string>()));
        }
        runs.push_back(&item.cast<const Held&>());
    }
    if (runs.empty()) throw py::value_error(fmt::format("{}: no runs to compare", name));
    return runs;
}

// `use(base, changed)` with the reports of each side's runs as spans: all ProfileReport, or all
// ProfileReportView, a view's mapped file checked unchanged after it.
template <class Use>
auto with_runs(const py::sequence& base, const py::sequence& changed, Use&& use) {
    const bool views = py::len(base) != 0 && py::isinstance<HeldReportView>(base[0]);
    if (!views) {
        const auto base_runs = runs_of<ProfileReport>(base, "base", "ProfileReport");
        const auto new_runs = runs_of<ProfileReport>(changed, "changed", "ProfileReport");
        return use(std::span<const ProfileReport* const>(base_runs), std::span<const ProfileReport* const>(new_runs));
    }
    const auto base_held = runs_of<HeldReportView>(base, "base", "ProfileReportView");
    const auto new_held = runs_of<HeldReportView>(changed, "changed", "ProfileReportView");
    const auto views_of = [](const std::vector<const HeldReportView*>& runs) {
        std::vector<const ProfileReportView*> of;
        for (const HeldReportView* held : runs) of.push_back(&held->view());
        return of;
    };
    const std::vector<const ProfileReportView*> base_runs = views_of(base_held);
    const std::vector<const ProfileReportView*> new_runs = views_of(new_held);
    std::vector<const HeldReportView*> every(base_held);
    every.insert(every.end(), new_held.begin(), new_held.end());
    return checked_all(std::span<const HeldReportView* const>(every), [&] {
        return use(std::span<const ProfileReportView* const>(base_runs),
                   std::span<const ProfileReportView* const>(new_runs));
    });
}

}  // namespace

void define_application_exports(py::class_<Application>& cls) {
    cls.def(
        "to_json",
        [](const Application& app, bool compact) {
            return json_text(compact, [&](JsonWriter& json) { write_json(json, app); });
        },
        py::kw_only(), py::arg("compact") = false, to_json_doc);
    cls.def_static("from_json", &from_json_text<Application>, py::arg("text"),
                   "The package of a JSON document of the to_json form (a str, or bytes of UTF-8), as `qor-package "
                   "build` reads it; not validated (validate() and write() do that). A document of another form "
                   "raises JsonFormError naming the offending value's path.");
}

void define_report_exports(py::class_<ProfileReport>& cls) {
    define_report_exports(cls, [](const ProfileReport& report) -> const ProfileReport& { return report; });
    cls.def_static("from_json", &from_json_text<ProfileReport>, py::arg("text"),
                   "The report of a JSON document of the to_json form (a str, or bytes of UTF-8). A document of "
                   "another form raises JsonFormError naming the offending value's path.");
}

void define_report_exports(py::class_<HeldReportView>& cls) {
    define_report_exports(cls, [](const HeldReportView& held) -> const ProfileReportView& { return held.view(); });
}

void define_package_exports(py::class_<HeldPackageView>& cls) {
    cls.def(
        "to_json",
        [](const HeldPackageView& held, bool compact) {
            return json_text(compact, [&](JsonWriter& json) { write_json(json, held.view()); });
        },
        py::kw_only(), py::arg("compact") = false, "Application.to_json of the same package, written from the view.");
    cls.def(
        "info_text",
        [](const HeldPackageView& held, const py::object& name) {
            const std::string file = package_name(held, name);
            return checked(held, [&](const PackageView& view) {
                return sink_text([&](ByteSink& out) { write_package_info(view, file, out); });
            });
        },
        py::kw_only(), py::arg("name") = py::none(),
        "What `qor-package info` prints of the package, a section at a time, each long list cut to its first "
        "entries. `name` names the package in it (the mapped file's path by default, else \"package\").");
    cls.def(
        "info_json",
        [](const HeldPackageView& held, const py::object& name, bool compact) {
            const std::string file = package_name(held, name);
            return checked(held, [&](const PackageView& view) {
                return json_text(compact, [&](JsonWriter& json) { write_package_info_json(view, file, json); });
            });
        },
        py::kw_only(), py::arg("name") = py::none(), py::arg("compact") = false,
        "What `qor-package info --json` prints: every section of info_text as one document, each list whole.");
    cls.def(
        "size_table",
        [](const HeldPackageView& held, const py::object& top, bool csv, const py::object& name) {
            const std::string file = package_name(held, name);
            const std::optional<std::uint64_t> shown = top_from_python(top);
            return checked(held, [&](const PackageView& view) {
                PackageSize size = value_or_raise(RecordAccess::read_without_gil([&] { return package_size(view); }));
                if (shown && *shown < size.tiles.size()) size.tiles.resize(*shown);
                return sink_text([&](ByteSink& out) {
                    if (csv) {
                        write_size_csv(size, out);
                    } else {
                        write_size_text(size, file, out);
                    }
                });
            });
        },
        py::kw_only(), py::arg("top") = py::none(), py::arg("csv") = false, py::arg("name") = py::none(),
        "What `qor-package size` prints of size(): the parts of the file, then the tiles' memory, the fullest "
        "`top` tiles (all by default); with `csv`, the tiles as CSV (`size --csv`). `name` as for info_text.");
    cls.def(
        "memory_usage_table",
        [](const HeldPackageView& held, const py::object& by, const py::object& tiles, const py::object& top, bool csv,
           const py::object& name) {
            const std::string file = package_name(held, name);
            const MemoryGrouping grouping = grouping_from_python<MemoryGrouping>(by);
            const std::optional<TileSelection> selected = tile_selection_from_python(tiles);
            const std::optional<std::uint64_t> shown = top_from_python(top);
            return checked(held, [&](const PackageView& view) {
                const DeviceMemoryMap map = value_or_raise(RecordAccess::read_without_gil(
                    [&] { return device_memory_map(view, grouping, selected ? &*selected : nullptr); }));
                return sink_text([&](ByteSink& out) { write_memory_map(map, file, shown, table_form(csv), out); });
            });
        },
        py::arg("by") = "symbol", py::kw_only(), py::arg("tiles") = py::none(), py::arg("top") = py::none(),
        py::arg("csv") = false, py::arg("name") = py::none(),
        "What `qor-package size --by BY [--tiles LIST]` prints of memory_usage(by, tiles=tiles): the device's "
        "memory, the first `top` rows (all by default), the total and the overlaps; with `csv`, the rows as CSV.");
    cls.def(
        "compare_memory_table",
        [](const HeldPackageView& held, const HeldPackageView& other, const py::object& by, const py::object& tiles,
           const py::object& top, bool csv, const py::object& name, const py::object& new_name) {
            const std::string old_file = package_name(held, name);
            const std::string new_file = package_name(other, new_name);
            const MemoryGrouping grouping = grouping_from_python<MemoryGrouping>(by);
            const std::optional<TileSelection> selected = tile_selection_from_python(tiles);
            const std::optional<std::uint64_t> shown = top_from_python(top);
            return checked(held, [&](const PackageView& old_view) {
                return checked(other, [&](const PackageView& new_view) {
                    const MemoryMapDiff diff = value_or_raise(RecordAccess::read_without_gil([&] {
                        return compare_memory(old_view, new_view, grouping, selected ? &*selected : nullptr);
                    }));
                    return sink_text(
                        [&](ByteSink& out) { write_memory_diff(diff, old_file, new_file, shown, table_form(csv), out); });
                });
            });
        },
        py::arg("new"), py::arg("by") = "symbol", py::kw_only(), py::arg("tiles") = py::none(),
        py::arg("top") = py::none(), py::arg("csv") = false, py::arg("name") = py::none(),
        py::arg("new_name") = py::none(),
        "What `qor-package size OLD NEW --by BY` prints of compare_memory(new, by, tiles=tiles), this package being "
        "the old one: the parts, tiles and keys that changed, the first `top` of each (all by default); with `csv`, "
        "every entry as table,key,old_bytes,new_bytes,delta_bytes.");
    cls.def(
        "memory_map_table",
        [](const HeldPackageView& held, const py::object& physical_tile, bool csv, const py::object& name) {
            const std::string file = package_name(held, name);
            const auto tile = Convert<std::uint32_t>::from(physical_tile, {"", "physical_tile", {}});
            return checked(held, [&](const PackageView& view) {
                const TileMemoryMap map =
                    value_or_raise(RecordAccess::read_without_gil([&] { return memory_map(view, tile); }));
                return sink_text([&](ByteSink& out) { write_tile_memory_map(map, file, table_form(csv), out); });
            });
        },
        py::arg("physical_tile"), py::kw_only(), py::arg("csv") = false, py::arg("name") = py::none(),
        "What `qor-package size --map TILE` prints of memory_map(physical_tile): the tile's ranges in address "
        "order, then its overlaps; with `csv`, the ranges as CSV.");
    cls.def(
        "diff_text",
        [](const HeldPackageView& held, const HeldPackageView& other) {
            return checked(held, [&](const PackageView& old_view) {
                return checked(other, [&](const PackageView& new_view) {
                    return sink_text([&](ByteSink& out) {
                        (void)diff(old_view, new_view, [&](const PackageChange& change) {
                            out.append(change_line(change) + "\n");
                            return true;
                        });
                    });
                });
            });
        },
        py::arg("new"),
        "What `qor-package diff` prints of this package (the old one) and `new`: a line per change, each element "
        "named by its list and key, then the field and what became of it; empty for packages alike.");
    cls.def(
        "diff_json",
        [](const HeldPackageView& held, const HeldPackageView& other, const py::object& name,
           const py::object& new_name, bool compact) {
            const std::string old_file = package_name(held, name);
            const std::string new_file = package_name(other, new_name);
            return checked(held, [&](const PackageView& old_view) {
                return checked(other, [&](const PackageView& new_view) {
                    return sink_text([&](ByteSink& out) {
                        JsonWriter json(out, compact ? JsonWriter::Style::compact : JsonWriter::Style::pretty);
                        DiffJsonDocument document(json, old_file, new_file);
                        (void)diff(old_view, new_view, [&](const PackageChange& change) {
                            document.add(change);
                            return true;
                        });
                        document.finish();  // the writer's finish() too
                    });
                });
            });
        },
        py::arg("new"), py::kw_only(), py::arg("name") = py::none(), py::arg("new_name") = py::none(),
        py::arg("compact") = false,
        "What `qor-package diff --json` prints: {old, new, same, changes}, the packages named as for info_text.");
    cls.def(
        "write_size_page",
        [](const HeldPackageView& held, const py::object& path, const HeldPackageView* old_held, const py::object& by,
           const py::object& tiles, const py::object& name, const py::object& old_name) {
            const FilePath file(path);
            const SizePageFiles names{.package = package_name(held, name),
                                      .old_package = old_held ? package_name(*old_held, old_name) : std::string()};
            const MemoryGrouping grouping = grouping_from_python<MemoryGrouping>(by);
            const std::optional<TileSelection> selected = tile_selection_from_python(tiles);
            checked(held, [&](const PackageView& view) {
                const PackageView* old_view = old_held ? &old_held->view() : nullptr;
                value_or_raise(RecordAccess::read_without_gil([&] {
                                   return write_through_file(file, [&](ByteSink& sink) -> Result<void> {
                                       auto written = write_size_page(view, old_view, grouping,
                                                                      selected ? &*selected : nullptr, names, sink);
                                       if (!written) return std::unexpected(std::move(written.error()));
                                       return {};
                                   });
                               }),
                               file.display);
                if (old_held) old_held->raise_if_changed();
            });
        },
        py::arg("path"), py::kw_only(), py::arg("old") = nullptr, py::arg("by") = "symbol",
        py::arg("tiles") = py::none(), py::arg("name") = py::none(), py::arg("old_name") = py::none(),
        "Writes the page `qor-package size --html PATH` writes: the device's memory as one HTML page that opens "
        "offline (a grid of the tiles, each tile's address map, the largest keys by `by`), of the tiles `tiles` "
        "lists; against `old` (a PackageView), coloured by what changed. `name` and `old_name` as for info_text.");
}

void define_run_comparisons(py::module_& module) {
    module.def(
        "compare_reports",
        [](const py::sequence& base, const py::sequence& changed, const py::object& by) {
            return with_runs(base, changed, [&](auto base_runs, auto new_runs) {
                return compare_runs_from_python(base_runs, new_runs, by);
            });
        },
        py::arg("base"), py::arg("changed"), py::arg("by") = "operation", compare_runs_doc);
    module.def(
        "compare_table",
        [](const py::sequence& base, const py::sequence& changed, const py::object& by, const py::object& top,
           bool csv, const py::object& base_names, const py::object& new_names) {
            const std::vector<std::string> shown_base = run_names(base_names, "base", py::len(base));
            const std::vector<std::string> shown_new = run_names(new_names, "new", py::len(changed));
            return with_runs(base, changed, [&](auto base_runs, auto new_runs) {
                const ProfileComparison comparison = compare_runs_from_python(base_runs, new_runs, by);
                return table_text(std::span<const GroupDelta>(comparison.rows), top, csv,
                                  [&](std::span<const GroupDelta> rows, ByteSink& out) {
                                      write_comparison_table(*base_runs.front(), *new_runs.front(),
                                                             ComparedFiles{.base = shown_base, .changed = shown_new},
                                                             comparison, rows, out);
                                  });
            });
        },
        py::arg("base"), py::arg("changed"), py::arg("by") = "operation", py::kw_only(), py::arg("top") = py::none(),
        py::arg("csv") = false, py::arg("base_names") = py::none(), py::arg("new_names") = py::none(),
        compare_runs_table_doc);
}

}  // namespace qor_package::python
