// `qor-package report`: a profile report as a summary, as JSON, as a trace (of the whole run or
// a window of it), as one HTML page of the device or as a SQLite database.
#include <fmt/format.h>

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include <qor_package/export/chrome_trace.hpp>
#include <qor_package/export/perfetto_trace.hpp>
#include <qor_package/export/gzip_sink.hpp>
#include <qor_package/export/html_report.hpp>
#include <qor_package/export/report_summary.hpp>
#include <qor_package/export/sqlite_export.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// The largest trace the DevTools Performance panel opens: it reads the file into one string,
// and Chromium's JavaScript engine holds strings of up to 2^29 - 24 characters. Beyond that
// the panel stays on its start page without an error (measured: docs/cli.md, "A trace of part of
// the run").
constexpr std::uint64_t devtools_trace_limit = (std::uint64_t{1} << 29) - 24;

// What the epoch check, the trace and the page take from every tile, gathered in the pass
// that reads the report (a ReportWalk).
class FirstPass {
public:
    explicit FirstPass(const ReportOptions& options)
        : options_(options), tiles_(options.tiles ? &*options.tiles : nullptr),
          trace_(options.epochs ? &*options.epochs : nullptr), perfetto_(options.epochs ? &*options.epochs : nullptr) {
        if (options.html) {
            page_.emplace(options.tiles ? &*options.tiles : nullptr);
            page_walk_ = page_->walk();
        }
    }
    FirstPass(const FirstPass&) = delete;
    FirstPass& operator=(const FirstPass&) = delete;

    // The walk to read the report with, or nullptr when nothing is wanted of it.
    [[nodiscard]] const ReportWalk* walk() const {
        return options_.epochs || options_.chrome_trace || options_.perfetto || options_.html ? &walk_ : nullptr;
    }
    // The epochs of the tiles' steps, in step order, a run of steps of one epoch once.
    [[nodiscard]] const std::vector<std::uint32_t>& epochs() const noexcept { return epochs_; }
    [[nodiscard]] const TraceSurvey& trace() const noexcept { return trace_; }
    [[nodiscard]] const PerfettoSurvey& perfetto() const noexcept { return perfetto_; }
    [[nodiscard]] PageWalk& page() noexcept { return *page_; }

private:
    std::vector<std::uint32_t> choose(std::span<const std::uint32_t> physical_tiles) {
        if (page_) page_walk_.choose(physical_tiles);
        return tiles_.choose(physical_tiles);
    }

    void visit(const TileProfileView& tile) {
        const std::uint32_t position = tiles_.positions()[visited_++];
        if (options_.epochs) {
            for (const CycleSampleView sample : tile.samples) {
                if (epochs_.empty() || epochs_.back() != sample.step.epoch) epochs_.push_back(sample.step.epoch);
            }
        }
        if (options_.chrome_trace) trace_.add(position, tile);
        if (options_.perfetto) perfetto_.add(position, tile);
        if (page_) page_walk_.visit(tile);
    }

    const ReportOptions& options_;
    TileChoice tiles_;  // refused, none: analysed_positions names the refusal once the report is read
    std::size_t visited_ = 0;
    std::vector<std::uint32_t> epochs_;
    TraceSurvey trace_;
    PerfettoSurvey perfetto_;
    std::optional<PageWalk> page_;
    ReportWalk page_walk_;
    const ReportWalk walk_{.choose = [this](std::span<const std::uint32_t> physical_tiles) { return choose(physical_tiles); },
                           .visit = [this](const TileProfileView& tile) { visit(tile); }};
};

// Checks that the tiles taken have a step in every selected epoch, as analysed_positions does
// for tiles. `present` are the epochs of their steps.
bool check_epochs(std::vector<std::uint32_t> present, const TileSelection& epochs, const std::string& path,
                  const Reporter& reporter) {
    if (const TileSelection missing = epochs.without(std::move(present)); !missing.empty()) {
        reporter.fail(path, ToolRefusal{fmt::format("epochs not in the report: {}", missing.to_string(shown_ranges)),
                                        ToolRule::epochs_not_in_report});
        return false;
    }
    return true;
}

// Writes a trace file, gzip for a name ending .gz: `write(file, gzipped)` writes the trace into
// the file (compressing it when gzipped) and returns its figures, or the report's error. Returns
// the figures, or nothing once the failure is reported.
template <class Write>
auto write_trace_file(const std::string& path, const ProfileReportView& report, const ReportOptions& options,
                      const Reporter& reporter, Write write)
    -> std::optional<typename std::invoke_result_t<Write, ByteSink&, bool>::value_type> {
    auto sink = OutputFile::open(path);
    if (!sink) {
        reporter.fail_output(path, io_error(sink.error()));
        return std::nullopt;
    }
    if (report.clock_hz() == 0) print_warning("the report has no clock rate: the trace shows one cycle as one microsecond");
    auto written = write(**sink, names_gzip(path));
    if (!written) {
        reporter.fail(options.file, written.error());
        return std::nullopt;
    }
    if (auto committed = (*sink)->commit(); !committed) {
        reporter.fail_output(path, io_error(committed.error()));
        return std::nullopt;
    }
    return *written;
}

// Writes the trace, warns when DevTools cannot open it.
int write_trace(const ProfileReportView& report, const TraceSurvey& survey, const ReportOptions& options,
                const Reporter& reporter) {
    const std::string& path = *options.chrome_trace;
    const auto written = write_trace_file(path, report, options, reporter, [&](ByteSink& sink, bool gzipped) {
        return Result<ChromeTraceStats>(write_chrome_trace(report, survey, sink, progress_line("writing trace events", false),
                                                           {.gzip = gzipped, .jobs = options.jobs}));
    });
    if (!written) return exit_failure;
    if (written->bytes > devtools_trace_limit) {
        print_warning(fmt::format(
            "{} holds {} bytes of trace events, more than the DevTools Performance panel opens ({}); "
            "--perfetto writes the whole run for Perfetto, which opens it whole through trace_processor_shell "
            "--httpd (see \"The whole device in Perfetto\" in docs/cli.md); --tiles and --epochs export part of the "
            "run, --html writes one page of the whole device",
            display_path(path, true), written->bytes, devtools_trace_limit));
    }
    return exit_ok;
}

// Writes the Perfetto trace: bundles compressed by zstd, or plain packets when the file is gzipped whole.
int write_perfetto(const ProfileReportView& report, const PerfettoSurvey& survey, const ReportOptions& options,
                   const Reporter& reporter) {
    const auto written = write_trace_file(*options.perfetto, report, options, reporter, [&](ByteSink& file, bool gzipped) {
        const auto write = [&](ByteSink& sink) {
            return write_perfetto_trace(
                report, survey, sink,
                {.packets = gzipped ? PerfettoPackets::plain : PerfettoPackets::zstd, .jobs = options.jobs},
                progress_line("writing trace slices", false));
        };
        if (!gzipped) return write(file);
        GzipSink gzip(file);
        auto result = write(gzip);
        gzip.finish();
        return result;
    });
    return written ? exit_ok : exit_failure;
}

int write_page(const ProfileReportView& report, PageWalk& walked, const ReportOptions& options,
               const Reporter& reporter) {
    const std::string& path = *options.html;
    auto sink = OutputFile::open(path);
    if (!sink) return reporter.fail_output(path, io_error(sink.error()));
    if (auto written = write_html_report(report, walked, display_path(options.file), **sink); !written) {
        return reporter.fail(options.file, written.error());
    }
    if (auto committed = (*sink)->commit(); !committed) return reporter.fail_output(path, io_error(committed.error()));
    return exit_ok;
}

}  // namespace

int run_report(const ReportOptions& options) {
    const Reporter reporter(options.json);
    FirstPass first_pass(options);
    const auto input = load_report_view(options.file, reporter, first_pass.walk());
    if (!input) return exit_failure;
    const ProfileReportView& view = input->view;
    const auto positions = analysed_positions(view, options.tiles, options.file, reporter);
    if (!positions) return exit_failure;
    if (options.epochs && !check_epochs(first_pass.epochs(), *options.epochs, options.file, reporter)) {
        return exit_failure;
    }
    if (options.chrome_trace) {
        if (const int status = write_trace(view, first_pass.trace(), options, reporter); status != exit_ok) {
            return status;
        }
    }
    if (options.perfetto) {
        if (const int status = write_perfetto(view, first_pass.perfetto(), options, reporter); status != exit_ok) {
            return status;
        }
    }
    if (options.html) {
        if (const int status = write_page(view, first_pass.page(), options, reporter); status != exit_ok) return status;
    }
    if (options.sqlite) {
        // The progress line ends with the export, before a failure is reported.
        if (auto written = write_sqlite(view, *positions, *options.sqlite,
                                        {.progress = progress_line("writing " + *options.sqlite, false),
                                         .hold_temporary = [](const char* temporary) {
                                             return std::make_shared<interrupts::PendingFile>(temporary);
                                         }});
            !written) {
            return reporter.fail(*options.sqlite, io_error(written.error()));
        }
    }
    if (options.json) {
        StdoutSink out;
        JsonWriter json(out, JsonWriter::Style::pretty);
        write_json(json, view, *positions, options.jobs);
        json.finish();
    } else if (!options.chrome_trace && !options.perfetto && !options.sqlite && !options.html) {
        StdoutSink out;
        write_report_summary(view, *positions, out, options.jobs);
    }
    return exit_ok;
}

namespace {

// A list of epochs, in the notation of tile lists ("3-5,9").
ValueParser<TileSelection> epoch_list() {
    // Reuses the tile list parser, so "3-5,9" selects 3, 4, 5 and 9. On failure the message is
    // replaced by one that speaks of epochs.
    return {"TEXT:LIST", [](std::string_view text) -> std::expected<TileSelection, std::string> {
                auto selection = TileSelection::parse(text);
                if (!selection) return std::unexpected("is not a list of epochs, such as 3-5,9");
                return std::move(*selection);
            }};
}

class Report final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("REPORT", options_.file, "profile report file");
        arguments.flag("--json", options_.json, "print the report as JSON");
        arguments.option("--chrome-trace", options_.chrome_trace,
                         "write a Trace Event file for Perfetto or chrome://tracing (gzip when the name ends in .gz)");
        arguments.option("--perfetto", options_.perfetto,
                         "write a trace in Perfetto's own format, which opens a whole device (gzip when the name ends "
                         "in .gz)");
        arguments.option("--tiles", options_.tiles, "only these tiles, such as 0-63,100,200-207");
        arguments.option("--epochs", options_.epochs,
                         "with --chrome-trace or --perfetto: only the steps of these epochs, such as 3-5", epoch_list());
        arguments.option("--html", options_.html,
                         "write one HTML page of the whole device that opens offline: heat map, balance, statistics");
        arguments.option("--sqlite", options_.sqlite, "write the report as a SQLite database");
        jobs_.declare(arguments);
    }
    RunFiles files() const override {
        RunFiles used{.inputs = {{options_.file, ""}}, .outputs = {}, .json = options_.json};
        if (options_.chrome_trace) used.outputs.push_back({*options_.chrome_trace, "--chrome-trace"});
        if (options_.perfetto) used.outputs.push_back({*options_.perfetto, "--perfetto"});
        if (options_.html) used.outputs.push_back({*options_.html, "--html"});
        if (options_.sqlite) used.outputs.push_back({*options_.sqlite, "--sqlite"});
        return used;
    }
    int run() override {
        if (options_.json && options_.chrome_trace == "-") {
            print_error("--json cannot be combined with --chrome-trace - (both write standard output)");
            return exit_usage;
        }
        if (options_.epochs && !options_.chrome_trace && !options_.perfetto) {
            print_error("--epochs selects the steps of a trace: give it with --chrome-trace or --perfetto");
            return exit_usage;
        }
        if (options_.perfetto == "-" && (options_.json || options_.chrome_trace == "-" || options_.html == "-")) {
            print_error("--perfetto - cannot be combined with --json, --chrome-trace - or --html - (both write standard "
                        "output)");
            return exit_usage;
        }
        if (options_.html == "-" && (options_.json || options_.chrome_trace == "-")) {
            print_error("--html - cannot be combined with --json or --chrome-trace - (both write standard output)");
            return exit_usage;
        }
        if (options_.sqlite && is_standard_stream(*options_.sqlite)) {
            print_error("--sqlite needs a file name: a database cannot be written to standard output");
            return exit_usage;
        }
        options_.jobs = jobs_.count();
        return run_report(options_);
    }

private:
    ReportOptions options_;
    JobsOption jobs_;
};

}  // namespace

const Subcommand report_subcommand{
    "report",
    "summarize a profile report, print it as JSON, export a trace, an HTML page or a SQLite database",
    make_command<Report>};

}  // namespace qor_package::cli
