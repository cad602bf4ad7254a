#include "commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "chrome_trace.hpp"
#include "command_support.hpp"
#include "gzip_sink.hpp"
#include "html_report.hpp"
#include "report_summary.hpp"
#include "sqlite_export.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

void StdoutSink::append(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

int Reporter::fail(std::string_view file, const Failure& failure) const {
    if (json_) {
        StdoutSink out;
        write_status_line(out, file, &failure);
        std::fflush(stdout);
    } else {
        print_error(file, failure_message(failure));
    }
    return exit_failure;
}

int Reporter::refuse(std::string_view file, const std::string& sentence) const {
    if (!json_) {
        print_error(sentence);
        return exit_failure;
    }
    return fail(file, PackageError::invalid(sentence));
}

int Reporter::succeed(std::string_view file) const {
    if (json_) {
        StdoutSink out;
        write_status_line(out, file, nullptr);
        std::fflush(stdout);
    }
    return exit_ok;
}

PackageError io_error(std::error_code code) { return PackageError::io(code); }

std::string display_path(const std::string& path, bool output) {
    if (!is_standard_stream(path)) return path;
    return output ? "standard output" : "standard input";
}

std::expected<InputBuffer, PackageError> load_input(const std::string& path) {
    auto input = read_input(path);
    if (!input) return std::unexpected(io_error(input.error()));
    return std::move(*input);
}

namespace {

// Reads `bytes` as the other kind of file, to tell users what they gave. Quietly: with
// --log-level, the log shows the operations the user asked for, not this probe.
template <class Document>
bool reads_as(std::span<const std::uint8_t> bytes) {
    const log::LevelFilter level = log::max_level();
    log::set_max_level(log::LevelFilter::off);
    const bool read = Document::read(bytes).has_value();
    log::set_max_level(level);
    return read;
}

// Whether `error`, from reading a package, says the file is not a package of this format at
// all (a profile report always fails so: its root has no target). Any other error comes
// from a file with a package's header: a package, however broken.
bool is_foreign_header(const PackageError& error) {
    const auto* invalid = error.invalid_error();
    return invalid != nullptr && invalid->message == "incompatible package header";
}

// The error of a package that did not read from `bytes`. The two formats share no magic
// number: say so when a report was given for a package.
PackageError package_error(PackageError error, std::span<const std::uint8_t> bytes, const std::string& path) {
    if (!is_foreign_header(error) || !reads_as<ProfileReport>(bytes)) return error;
    return PackageError::invalid(
        fmt::format("{} ({} is a profile report, not an application package; qor-package report reads it)",
                    error.invalid_error()->message, display_path(path)));
}

}  // namespace

template <class Document>
std::expected<Document, PackageError> decode(const InputBuffer& input, const std::string& path) {
    // Decoding shows no progress of its own: name it before a long one.
    constexpr std::size_t announce_from = std::size_t{64} << 20;
    Progress progress("decoding " + display_path(path), 0);
    if (input.size() >= announce_from) progress.announce();
    auto document = Document::read(input.bytes());
    if constexpr (!std::is_same_v<Document, ProfileReport>) {
        if (!document) return std::unexpected(package_error(std::move(document.error()), input.bytes(), path));
    }
    return document;
}
template std::expected<Application, PackageError> decode(const InputBuffer&, const std::string&);
template std::expected<PackageView, PackageError> decode(const InputBuffer&, const std::string&);
template std::expected<ProfileReport, PackageError> decode(const InputBuffer&, const std::string&);

std::expected<PackageInput, PackageError> load_package(const std::string& path) {
    struct stat status {};
    if (!is_standard_stream(path) && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        auto view = PackageView::map_file(path);
        if (view) return PackageInput{InputBuffer(), std::move(*view)};
        if (!is_foreign_header(view.error())) return std::unexpected(std::move(view.error()));
        // Whether a report was given instead takes its bytes: read them (this case only).
        auto input = load_input(path);
        if (!input) return std::unexpected(std::move(view.error()));
        return std::unexpected(package_error(std::move(view.error()), input->bytes(), path));
    }
    auto input = load_input(path);
    if (!input) return std::unexpected(std::move(input.error()));
    auto view = decode<PackageView>(*input, path);
    if (!view) return std::unexpected(std::move(view.error()));
    return PackageInput{std::move(*input), std::move(*view)};
}

namespace {

// Passes bytes on and moves a progress line by their count.
class ProgressSink final : public ByteSink {
public:
    ProgressSink(ByteSink& inner, Progress& progress, std::uint64_t expected)
        : inner_(inner), progress_(progress), expected_(expected) {}
    void append(std::string_view bytes) override {
        inner_.append(bytes);
        done_ += bytes.size();
        progress_.update(std::min(done_, expected_));
    }

private:
    ByteSink& inner_;
    Progress& progress_;
    std::uint64_t expected_;
    std::uint64_t done_ = 0;
};

}  // namespace

std::expected<void, PackageError> store_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto written = write_output(path, bytes);
    if (!written) return std::unexpected(io_error(written.error()));
    return {};
}

std::expected<void, PackageError> store_package(const Application& application, const std::string& path) {
    // Validation first, so that an invalid package creates no output at all.
    if (auto valid = application.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto sink = OutputFile::open(path);
    if (!sink) return std::unexpected(io_error(sink.error()));
    {
        // Segment data are nearly all of a large package.
        std::uint64_t expected = 4096;
        for (const TileImage& tile : application.tiles) {
            for (const Segment& segment : tile.segments) expected += segment.data.size() + 64;
        }
        Progress progress("writing " + display_path(path, true), expected);
        ProgressSink counted(**sink, progress, expected);
        SinkStreamBuf buffer(counted);
        std::ostream stream(&buffer);
        if (auto encoded = application.write(stream); !encoded) return std::unexpected(std::move(encoded.error()));
    }
    if (auto committed = (*sink)->commit(); !committed) return std::unexpected(io_error(committed.error()));
    return {};
}

// ---------------------------------------------------------------------------------------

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

std::optional<ProfileReport> load_report(const std::string& path, const Reporter& reporter) {
    auto input = load_input(path);
    if (!input) {
        reporter.fail(path, input.error());
        return std::nullopt;
    }
    auto report = decode<ProfileReport>(*input, path);
    if (!report) {
        reporter.fail(path, report.error());
        return std::nullopt;
    }
    // A package reads as a report too (the formats have no magic number): refuse one.
    if (reads_as<Application>(input->bytes())) {
        reporter.refuse(path, fmt::format("{} is an application package, not a profile report (qor-package profile "
                                          "makes a report from a package and a run's output)",
                                          display_path(path)));
        return std::nullopt;
    }
    return std::move(*report);
}

bool select_tiles(ProfileReport& report, const std::optional<TileSelection>& tiles, const std::string& path,
                  const Reporter& reporter) {
    if (!tiles) return true;
    if (const TileSelection missing = tiles->missing_from(report.tiles); !missing.empty()) {
        constexpr std::size_t shown_ranges = 16;
        reporter.fail(path, PackageError::invalid(fmt::format("tiles not in the report: {}",
                                                              missing.to_string(shown_ranges))));
        return false;
    }
    tiles->keep_in(report.tiles);
    return true;
}

namespace {

// The largest trace the DevTools Performance panel opens: it reads the file into one string,
// and Chromium's JavaScript engine holds strings of up to 2^29 - 24 characters. Beyond that
// the panel stays on its start page without an error (measured: README, "A trace of part of
// the run").
constexpr std::uint64_t devtools_trace_limit = (std::uint64_t{1} << 29) - 24;

// Checks that the report has a step in every selected epoch, like select_tiles for tiles.
bool check_epochs(const ProfileReport& report, const TileSelection& epochs, const std::string& path,
                  const Reporter& reporter) {
    std::vector<std::uint32_t> present;
    for (const TileProfile& tile : report.tiles) {
        for (const CycleSample& sample : tile.samples) {
            if (present.empty() || present.back() != sample.step.epoch) present.push_back(sample.step.epoch);
        }
    }
    if (const TileSelection missing = epochs.without(std::move(present)); !missing.empty()) {
        constexpr std::size_t shown_ranges = 16;
        reporter.fail(path, PackageError::invalid(fmt::format("epochs not in the report: {}", missing.to_string(shown_ranges))));
        return false;
    }
    return true;
}

// Writes the trace (gzip for a name ending .gz); warns when it is too large for DevTools.
std::expected<void, PackageError> write_trace(const ProfileReport& report, const ReportOptions& options) {
    const std::string& path = *options.chrome_trace;
    auto sink = OutputFile::open(path);
    if (!sink) return std::unexpected(io_error(sink.error()));
    if (report.clock_hz == 0) print_warning("the report has no clock rate: the trace shows one cycle as one microsecond");
    const TileSelection* epochs = options.epochs ? &*options.epochs : nullptr;
    ChromeTraceStats written;
    if (names_gzip(path)) {
        GzipSink gzip(**sink);
        written = write_chrome_trace(report, gzip, epochs);
        gzip.finish();
    } else {
        written = write_chrome_trace(report, **sink, epochs);
    }
    if (auto committed = (*sink)->commit(); !committed) return std::unexpected(io_error(committed.error()));
    if (written.bytes > devtools_trace_limit) {
        print_warning(fmt::format(
            "{} holds {} bytes of trace events, more than the DevTools Performance panel opens ({}); "
            "--tiles and --epochs export part of the run, --html writes one page of the whole device",
            display_path(path, true), written.bytes, devtools_trace_limit));
    }
    return {};
}

}  // namespace

int run_report(const ReportOptions& options) {
    const Reporter reporter(options.json);
    auto report = load_report(options.file, reporter);
    if (!report || !select_tiles(*report, options.tiles, options.file, reporter)) return exit_failure;
    if (options.epochs && !check_epochs(*report, *options.epochs, options.file, reporter)) return exit_failure;
    if (options.chrome_trace) {
        if (auto written = write_trace(*report, options); !written) {
            return reporter.fail(*options.chrome_trace, written.error());
        }
    }
    if (options.html) {
        auto sink = OutputFile::open(*options.html);
        if (!sink) return reporter.fail(*options.html, io_error(sink.error()));
        if (auto written = write_html_report(*report, display_path(options.file), **sink); !written) {
            return reporter.fail(options.file, written.error());
        }
        if (auto committed = (*sink)->commit(); !committed) return reporter.fail(*options.html, io_error(committed.error()));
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
    } else if (!options.chrome_trace && !options.sqlite && !options.html) {
        StdoutSink out;
        write_report_summary(*report, out);
    }
    return exit_ok;
}

}  // namespace qor_package::cli
