#include "command_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <type_traits>

#include "commands.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

std::error_code first_standard_output_error;

// errno after a stdio call that failed; EIO when the call said nothing more.
std::error_code stdio_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

}  // namespace

void standard_output_failed(std::error_code error) {
    if (!first_standard_output_error) first_standard_output_error = error;
}

void StdoutSink::append(std::string_view bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) standard_output_failed(stdio_error());
}

void flush_standard_output() {
    errno = 0;
    if (std::fflush(stdout) != 0) standard_output_failed(stdio_error());
}

std::error_code standard_output_error() {
    flush_standard_output();
    // A failure that some other writer saw and dropped.
    if (std::ferror(stdout)) standard_output_failed({EIO, std::generic_category()});
    return first_standard_output_error;
}

int Reporter::fail(std::string_view file, const Failure& failure) const {
    if (json_) {
        StdoutSink out;
        write_status_line(out, file, &failure);
        flush_standard_output();
    } else {
        // What the command wrote first, and its failure kept (the error line flushes it too).
        flush_standard_output();
        print_error(file, failure_message(failure));
    }
    return exit_failure;
}

int Reporter::fail_output(const std::string& path, const PackageError& error) const {
    const std::error_code* code = error.io_error();
    if (!is_standard_stream(path) || code == nullptr) return fail(path, error);
    standard_output_failed(*code);
    return exit_failure;
}

int Reporter::refuse(std::string_view file, const Failure& refusal) const {
    if (!json_) {
        print_error(failure_message(refusal));
        return exit_failure;
    }
    return fail(file, refusal);
}

int Reporter::succeed(std::string_view file) const {
    if (json_) {
        StdoutSink out;
        write_status_line(out, file, nullptr);
        flush_standard_output();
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
    return invalid != nullptr && invalid->rule == InvalidRule::incompatible_package_header;
}

// The error of a package that did not read from `bytes`. The two formats share no magic
// number: say so when a report was given for a package.
PackageError package_error(PackageError error, std::span<const std::uint8_t> bytes, const std::string& path) {
    if (!is_foreign_header(error) || !reads_as<ProfileReport>(bytes)) return error;
    return PackageError::invalid(
        InvalidRule::incompatible_package_header,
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
    if (auto refusal = kind_refusal(display_path(path), identify(input->bytes()), FileKind::profile_report)) {
        reporter.refuse(path, *refusal);
        return std::nullopt;
    }
    return std::move(*report);
}

bool select_tiles(ProfileReport& report, const std::optional<TileSelection>& tiles, const std::string& path,
                  const Reporter& reporter) {
    const auto positions = analysed_tiles(report, tiles ? &*tiles : nullptr);
    if (!positions) {
        reporter.fail(path, positions.error());
        return false;
    }
    if (tiles) tiles->keep_in(report.tiles);
    return true;
}

namespace {

// Lists longer than this show their first entries and "...".
constexpr std::size_t list_limit = 8;

}  // namespace

std::string tile_ranges(std::vector<std::uint32_t> tiles) {
    std::sort(tiles.begin(), tiles.end());
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < tiles.size();) {
        std::size_t j = i;
        while (j + 1 < tiles.size() && tiles[j + 1] == tiles[j] + 1) ++j;
        if (runs.size() == list_limit) {
            runs.emplace_back("...");
            break;
        }
        runs.push_back(j == i ? fmt::format("{}", tiles[i]) : fmt::format("{}-{}", tiles[i], tiles[j]));
        i = j + 1;
    }
    return fmt::format("{}", fmt::join(runs, ", "));
}

}  // namespace qor_package::cli
