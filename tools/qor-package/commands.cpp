#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "chrome_trace.hpp"
#include "command_support.hpp"
#include "gzip_sink.hpp"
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

}  // namespace

template <class Document>
std::expected<Document, PackageError> decode(const InputBuffer& input, const std::string& path) {
    // Decoding shows no progress of its own: name it before a long one.
    constexpr std::size_t announce_from = std::size_t{64} << 20;
    Progress progress("decoding " + display_path(path), 0);
    if (input.size() >= announce_from) progress.announce();
    auto document = Document::read(input.bytes());
    if constexpr (std::is_same_v<Document, Application>) {
        // The two formats share no magic number: say so when a report was given for a package.
        if (!document && is_foreign_header(document.error()) && reads_as<ProfileReport>(input.bytes())) {
            return std::unexpected(PackageError::invalid(
                fmt::format("{} ({} is a profile report, not an application package; qor-package report reads it)",
                            document.error().invalid_error()->message, display_path(path))));
        }
    }
    return document;
}
template std::expected<Application, PackageError> decode(const InputBuffer&, const std::string&);
template std::expected<ProfileReport, PackageError> decode(const InputBuffer&, const std::string&);

std::expected<void, PackageError> store_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto written = write_output(path, bytes);
    if (!written) return std::unexpected(io_error(written.error()));
    return {};
}

std::expected<void, PackageError> store_package(const Application& application, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (auto encoded = application.write(bytes); !encoded) return std::unexpected(std::move(encoded.error()));
    return store_bytes(path, bytes);
}

// ---------------------------------------------------------------------------------------

int run_validate(const std::vector<std::string>& files, bool json) {
    int status = exit_ok;
    for (const std::string& file : files) {
        auto application = load<Application>(file);
        if (json) {
            StdoutSink out;
            if (application) {
                write_status_line(out, file, nullptr);
            } else {
                const Failure failure{application.error()};
                write_status_line(out, file, &failure);
            }
        } else {
            if (application) {
                fmt::print("{}: ok\n", escape_control(file));
            } else {
                fmt::print("{}: error: {}\n", escape_control(file), escape_control(application.error().message()));
            }
        }
        std::fflush(stdout);
        if (!application) status = exit_failure;
    }
    return status;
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

int run_dump(const std::string& file, const std::string& output) {
    const Reporter reporter(false);
    auto application = load<Application>(file);
    if (!application) return reporter.fail(file, application.error());
    auto sink = OutputFile::open(output);
    if (!sink) return reporter.fail(output, io_error(sink.error()));
    {
        // Segment data, two digits a byte, is nearly all of a large dump.
        std::uint64_t expected = 4096;
        for (const TileImage& tile : application->tiles) {
            for (const Segment& segment : tile.segments) expected += 2 * segment.data.size() + 128;
        }
        Progress progress("writing JSON to " + display_path(output, true), expected);
        ProgressSink counted(**sink, progress, expected);
        JsonWriter json(counted, JsonWriter::Style::pretty);
        write_json(json, *application);
        json.finish();
    }
    if (auto committed = (*sink)->commit(); !committed) return reporter.fail(output, io_error(committed.error()));
    return exit_ok;
}

int run_build(const std::string& input, const std::string& output, bool json) {
    const Reporter reporter(json);
    auto text = load_input(input);
    if (!text) return reporter.fail(input, text.error());
    auto application = application_from_json_text(text->text());
    if (!application) return reporter.fail(input, application.error());
    std::vector<std::uint8_t> bytes;
    if (auto encoded = application->write(bytes); !encoded) return reporter.fail(input, encoded.error());
    if (auto stored = store_bytes(output, bytes); !stored) return reporter.fail(output, stored.error());
    return reporter.succeed(output);
}

int run_image(const std::string& file, std::uint32_t tile, const std::string& output, bool json) {
    const Reporter reporter(json);
    auto application = load<Application>(file);
    if (!application) return reporter.fail(file, application.error());
    auto image = application->tile_image(tile);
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
