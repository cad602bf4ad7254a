#include "commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "chrome_trace.hpp"
#include "command_support.hpp"
#include "gzip_sink.hpp"
#include "report_summary.hpp"
#include "sqlite_export.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

int run_validate(const std::vector<std::string>& files, bool json) {
    int status = exit_ok;
    for (const std::string& file : files) {
        auto package = load_package(file);
        if (json) {
            StdoutSink out;
            if (package) {
                write_status_line(out, file, nullptr);
            } else {
                const Failure failure{package.error()};
                write_status_line(out, file, &failure);
            }
        } else {
            if (package) {
                fmt::print("{}: ok\n", escape_control(file));
            } else {
                fmt::print("{}: error: {}\n", escape_control(file), escape_control(package.error().message()));
            }
        }
        std::fflush(stdout);
        if (!package) status = exit_failure;
    }
    return status;
}

int run_dump(const std::string& file, const std::string& output) {
    const Reporter reporter(false);
    auto package = load_package(file);
    if (!package) return reporter.fail(file, package.error());
    auto sink = OutputFile::open(output);
    if (!sink) return reporter.fail(output, io_error(sink.error()));
    {
        // Segment data, two digits a byte, is nearly all of a large dump.
        std::uint64_t expected = 4096;
        for (const TileImageView& tile : package->view.tiles()) {
            for (const SegmentView& segment : tile.segments) expected += 2 * segment.data.size() + 128;
        }
        Progress progress("writing JSON to " + display_path(output, true), expected);
        ProgressSink counted(**sink, progress, expected);
        JsonWriter json(counted, JsonWriter::Style::pretty);
        write_json(json, package->view);
        json.finish();
    }
    if (auto committed = (*sink)->commit(); !committed) return reporter.fail(output, io_error(committed.error()));
    return exit_ok;
}

int run_build(const std::string& input, const std::string& output, bool json) {
    const Reporter reporter(json);
    // The document is parsed as it is read: a package's dump is twice its size.
    auto source = InputStream::open(input);
    if (!source) return reporter.fail(input, io_error(source.error()));
    auto application = application_from_json_stream((*source)->stream());
    if ((*source)->error()) return reporter.fail(input, io_error((*source)->error()));
    if (!application) return reporter.fail(input, application.error());
    if (auto stored = store_package(*application, output); !stored) {
        // The output's failures are Io; any other is the package's.
        return reporter.fail(stored.error().is(PackageError::Kind::Io) ? output : input, stored.error());
    }
    return reporter.succeed(output);
}

int run_image(const std::string& file, std::uint32_t tile, const std::string& output, bool json) {
    const Reporter reporter(json);
    auto package = load_package(file);
    if (!package) return reporter.fail(file, package.error());
    auto image = package->view.tile_image(tile);
    if (!image) return reporter.fail(file, image.error());
    if (auto stored = store_bytes(output, *image); !stored) return reporter.fail(output, stored.error());
    return reporter.succeed(output);
}

int run_profile(const std::string& package, const std::string& run_output, std::uint64_t clock_hz,
                const std::string& output, bool json) {
    const Reporter reporter(json);
    auto application = load<Application>(package);
    if (!application) return reporter.fail(package, application.error());
    auto raw = load_input(run_output);
    if (!raw) return reporter.fail(run_output, raw.error());
    auto report = application->profile_report(raw->bytes(), clock_hz);
    if (!report) return reporter.fail(run_output, report.error());
    std::vector<std::uint8_t> bytes;
    if (auto encoded = report->write(bytes); !encoded) return reporter.fail(output, encoded.error());
    if (auto stored = store_bytes(output, bytes); !stored) return reporter.fail(output, stored.error());
    return reporter.succeed(output);
}

int run_report(const ReportOptions& options) {
    const Reporter reporter(options.json);
    auto report = load_report(options.file, reporter);
    if (!report || !select_tiles(*report, options.tiles, options.file, reporter)) return exit_failure;
    if (options.chrome_trace) {
        const std::string& path = *options.chrome_trace;
        auto sink = OutputFile::open(path);
        if (!sink) return reporter.fail(path, io_error(sink.error()));
        if (report->clock_hz == 0) print_warning("the report has no clock rate: the trace shows one cycle as one microsecond");
        if (names_gzip(path)) {
            GzipSink gzip(**sink);
            write_chrome_trace(*report, gzip);
            gzip.finish();
        } else {
            write_chrome_trace(*report, **sink);
        }
        if (auto committed = (*sink)->commit(); !committed) return reporter.fail(path, io_error(committed.error()));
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

}  // namespace qor_package::cli
