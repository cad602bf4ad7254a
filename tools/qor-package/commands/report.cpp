// `qor-package report`: a profile report as a summary, as JSON, as a trace or as a SQLite
// database.
#include <optional>
#include <string>

#include "chrome_trace.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "gzip_sink.hpp"
#include "report_summary.hpp"
#include "sqlite_export.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

int run_report(const ReportOptions& options) {
    const Reporter reporter(options.json);
    auto report = load_report(options.file, reporter);
    if (!report || !select_tiles(*report, options.tiles, options.file, reporter)) return exit_failure;
    if (options.chrome_trace) {
        const std::string& path = *options.chrome_trace;
        auto sink = OutputFile::open(path);
        if (!sink) return reporter.fail_output(path, io_error(sink.error()));
        if (report->clock_hz == 0) {
            print_warning("the report has no clock rate: the trace shows one cycle as one microsecond");
        }
        if (names_gzip(path)) {
            GzipSink gzip(**sink);
            write_chrome_trace(*report, gzip);
            gzip.finish();
        } else {
            write_chrome_trace(*report, **sink);
        }
        if (auto committed = (*sink)->commit(); !committed) {
            return reporter.fail_output(path, io_error(committed.error()));
        }
    }
    if (options.sqlite) {
        if (auto written = write_sqlite(*report, *options.sqlite); !written) {
            return reporter.fail(*options.sqlite, io_error(written.error()));
        }
    }
    if (options.json) {
        StdoutSink out;
        JsonWriter json(out, JsonWriter::Style::pretty);
        write_json(json, *report);
        json.finish();
    } else if (!options.chrome_trace && !options.sqlite) {
        StdoutSink out;
        write_report_summary(*report, out);
    }
    return exit_ok;
}

namespace {

class Report final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("REPORT", options_.file, "profile report file");
        arguments.flag("--json", options_.json, "print the report as JSON");
        arguments.option("--chrome-trace", options_.chrome_trace,
                         "write a Trace Event file for Perfetto or chrome://tracing (gzip when the name ends in .gz)");
        arguments.option("--tiles", options_.tiles, "only these tiles, such as 0-63,100,200-207");
        arguments.option("--sqlite", options_.sqlite, "write the report as a SQLite database");
    }
    RunFiles files() const override {
        RunFiles used{.inputs = {{options_.file, ""}}, .outputs = {}, .json = options_.json};
        if (options_.chrome_trace) used.outputs.push_back({*options_.chrome_trace, "--chrome-trace"});
        if (options_.sqlite) used.outputs.push_back({*options_.sqlite, "--sqlite"});
        return used;
    }
    int run() override {
        if (options_.json && options_.chrome_trace == "-") {
            print_error("--json cannot be combined with --chrome-trace - (both write standard output)");
            return exit_usage;
        }
        if (options_.sqlite && is_standard_stream(*options_.sqlite)) {
            print_error("--sqlite needs a file name: a database cannot be written to standard output");
            return exit_usage;
        }
        return run_report(options_);
    }

private:
    ReportOptions options_;
};

}  // namespace

const Subcommand report_subcommand{"report",
                                   "summarize a profile report, print it as JSON, export a trace or a SQLite database",
                                   make_command<Report>};

}  // namespace qor_package::cli
