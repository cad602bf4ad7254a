#include "command_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>

#include "commands.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// Empty until a write or flush of standard output fails; set through standard_output_failed alone,
// and never cleared.
std::error_code first_standard_output_error;

// errno after a stdio call that failed; EIO when the call said nothing more.
std::error_code stdio_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

}  // namespace

// Later errors are dropped, so the code kept names the original cause and not what followed from
// it.
void standard_output_failed(std::error_code error) {
    if (!first_standard_output_error) first_standard_output_error = error;
}

// A successful stdio call need not reset errno, so it is cleared first; otherwise an old value
// could pass for the cause of a short write. An empty append asks for 0 bytes, gets 0 and records
// nothing.
void StdoutSink::append(std::string_view bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) standard_output_failed(stdio_error());
}

std::optional<std::size_t> StdoutSink::columns() const { return output_columns(); }

// Bytes that fwrite accepted may still sit in the stdio buffer, so a full disk or a closed pipe
// may show only here.
void flush_standard_output() {
    errno = 0;
    if (std::fflush(stdout) != 0) standard_output_failed(stdio_error());
}

// Flushes before looking, because buffered bytes have not failed yet. The EIO taken from the
// stream's error flag is a fallback: it is kept only when no more precise code came before it.
std::error_code standard_output_error() {
    flush_standard_output();
    // A failure that some other writer saw and dropped.
    if (std::ferror(stdout)) standard_output_failed({EIO, std::generic_category()});
    return first_standard_output_error;
}

std::string with_hint(std::string message, std::string_view hint) {
    if (!hint.empty()) message += fmt::format(" ({})", hint);
    return message;
}

int Reporter::fail(std::string_view file, const Failure& failure) const { return fail(file, failure, {}); }

int Reporter::fail(std::string_view file, const InputFailure& failure) const {
    return fail(file, failure.error, failure.hint);
}

// The public overloads end here, with an empty hint for a plain failure. JSON keeps the hint apart
// from the message, while text joins them with with_hint.
int Reporter::fail(std::string_view file, const Failure& failure, std::string_view hint) const {
    if (json_) {
        StdoutSink out;
        write_status_line(out, file, &failure, hint);
        flush_standard_output();
    } else {
        // What the command wrote first, and its failure kept (the error line flushes it too).
        flush_standard_output();
        print_error(file, with_hint(failure_message(failure), hint));
    }
    return exit_failure;
}

// Only an I/O error on standard output is held back for the end of the run. A named file, or an
// error that carries no I/O code (an encoding failure, say), is reported at once. The exit status
// is the same on both ways.
int Reporter::fail_output(const std::string& path, const PackageError& error) const {
    const std::error_code* code = error.io_error();
    if (!is_standard_stream(path) || code == nullptr) return fail(path, error);
    standard_output_failed(*code);
    return exit_failure;
}

int Reporter::refuse(std::string_view file, const Failure& refusal, std::string_view hint) const {
    if (!json_) {
        print_error(with_hint(failure_message(refusal), hint));
        return exit_failure;
    }
    return fail(file, refusal, hint);
}

std::unique_ptr<interrupts::WatchedMapping> Reporter::watch(const MappedFile& mapped, const std::string& file,
                                                            int exit_status) const {
    const std::span<const std::uint8_t> bytes = mapped.bytes();
    // The handler can format nothing: both texts are made now.
    const Failure changed = changed_while_read(file);
    if (!json_) {
        return std::make_unique<interrupts::WatchedMapping>(bytes, error_line(failure_message(changed)), std::string(),
                                                            exit_status, &mapped);
    }
    StringSink status;
    write_status_line(status, file, &changed);
    return std::make_unique<interrupts::WatchedMapping>(bytes, std::string(), std::move(status.text), exit_status,
                                                        &mapped);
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

// The path "-" does not tell its direction, so `output` chooses the words; for other paths it has
// no effect.
std::string display_path(const std::string& path, bool output) {
    if (!is_standard_stream(path)) return path;
    return output ? "standard output" : "standard input";
}

std::expected<InputBuffer, PackageError> load_input(const std::string& path) {
    auto input = read_input(path);
    if (!input) return std::unexpected(io_error(input.error()));
    return std::move(*input);
}

std::string_view tool_advice(FileKind found, FileKind expected) {
    if (found == FileKind::package && expected == FileKind::profile_report) {
        return "qor-package profile makes a report from a package and a run's output";
    }
    if (found == FileKind::profile_report && expected == FileKind::package) return "qor-package report reads it";
    return {};
}

InputFailure input_failure(PackageError error, const std::string& path, FileKind found, FileKind expected) {
    std::string hint = kind_hint(display_path(path), found, expected);
    // kind_hint's text is meant to follow a message: "(FILE is empty)".
    if (hint.size() >= 2 && hint.front() == '(' && hint.back() == ')') hint = hint.substr(1, hint.size() - 2);
    if (const std::string_view advice = tool_advice(found, expected); !advice.empty() && !hint.empty()) {
        hint = fmt::format("{}; {}", hint, advice);
    }
    return {std::move(error), std::move(hint)};
}

namespace {

// Decoding an input and checking a view show no progress of their own: they name the input
// before they start on one of this size or more.
constexpr std::size_t announce_from = std::size_t{64} << 20;

// Whether `path` is a file to map rather than read whole: a regular file, not standard input,
// a pipe or a device.
bool mappable(const std::string& path) {
    struct stat status {};
    return !is_standard_stream(path) && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

namespace {

// Why load_view gave no view: the failure to report, or none when `admit` refused the input and
// reported it.
using LoadFailure = std::optional<InputFailure>;

// Reads `path` in place as a View of kind `expected`: maps a regular file (watched for the life
// of the result, `changed_status` should it shrink), else reads it whole. `admit(kind)` sees the
// kind the bytes have before they are read, and refuses them by returning false; `read(source)`
// makes the view of the mapping (a MappedFile rvalue) or of the bytes read.
template <class View, class Admit, class Read>
std::expected<InputView<View>, LoadFailure> load_view(const std::string& path, const Reporter& reporter,
                                                      int changed_status, FileKind expected, Admit admit, Read read) {
    Progress progress("decoding " + display_path(path), 0);
    const auto viewed = [&](auto&& source, std::span<const std::uint8_t> bytes,
                            InputBuffer buffer, std::unique_ptr<interrupts::WatchedMapping> watch)
        -> std::expected<InputView<View>, LoadFailure> {
        const FileKind kind = identify(bytes);
        if (!admit(kind)) return std::unexpected(LoadFailure());
        if (bytes.size() >= announce_from) progress.announce();
        auto view = read(std::forward<decltype(source)>(source));
        if (!view) return std::unexpected(input_failure(std::move(view.error()), path, kind, expected));
        return InputView<View>{std::move(buffer), std::move(*view), std::move(watch)};
    };
    if (mappable(path)) {
        auto mapped = MappedFile::map(path);
        if (!mapped) return std::unexpected(InputFailure{std::move(mapped.error()), {}});
        auto watch = reporter.watch(*mapped, path, changed_status);
        const std::span<const std::uint8_t> bytes = mapped->bytes();
        return viewed(std::move(*mapped), bytes, InputBuffer(), std::move(watch));
    }
    auto input = load_input(path);
    if (!input) return std::unexpected(InputFailure{std::move(input.error()), {}});
    const std::span<const std::uint8_t> bytes = input->bytes();
    // The view reads the buffer where it lies, and the buffer moves into the result with it.
    return viewed(bytes, bytes, std::move(*input), nullptr);
}

}  // namespace

std::expected<PackageInput, InputFailure> load_package(const std::string& path, const Reporter& reporter,
                                                       int changed_status, unsigned jobs) {
    auto input = load_view<PackageView>(
        path, reporter, changed_status, FileKind::package, [](FileKind) { return true; },
        [&](auto&& source) {
            return PackageView::read(std::forward<decltype(source)>(source), ProfilePlans::in_message, jobs);
        });
    if (!input) return std::unexpected(std::move(*input.error()));  // a package is never refused
    return std::move(*input);
}

std::expected<void, PackageError> store_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto written = write_output(path, bytes);
    if (!written) return std::unexpected(io_error(written.error()));
    return {};
}

namespace {

// Writes the package message that `write(stream)` encodes to `path`, atomically, showing its
// progress: segment data are nearly all of a large package.
template <class Write>
std::expected<void, PackageError> store_message(const Application& application, const std::string& path,
                                                const Write& write) {
    auto sink = OutputFile::open(path);
    if (!sink) return std::unexpected(io_error(sink.error()));
    {
        std::uint64_t expected = 4096;
        for (const TileImage& tile : application.tiles) {
            for (const Segment& segment : tile.segments) expected += segment.data.size() + 64;
        }
        Progress progress("writing " + display_path(path, true), expected);
        ProgressSink counted(**sink, progress, expected);
        SinkStreamBuf buffer(counted);
        std::ostream stream(&buffer);
        if (auto encoded = write(stream); !encoded) return std::unexpected(std::move(encoded.error()));
    }
    if (auto committed = (*sink)->commit(); !committed) return std::unexpected(io_error(committed.error()));
    return {};
}

}  // namespace

std::expected<void, PackageError> store_package(const Application& application, const std::string& path) {
    // Validation first, so that an invalid package creates no output at all.
    if (auto valid = application.validate(); !valid) return std::unexpected(std::move(valid.error()));
    return store_message(application, path, [&](std::ostream& stream) { return application.write(stream); });
}

std::expected<void, PackageError> store_package(PackageWriter& writer, const Application& application,
                                                const std::string& path) {
    if (auto ready = writer.check(); !ready) return std::unexpected(std::move(ready.error()));
    return store_message(application, path, [&](std::ostream& stream) { return writer.write(stream); });
}

// The message knows its encoded size, so progress needs no estimate. The inner scope ends the
// stream, its buffer and the progress line before commit.
std::expected<void, PackageError> store_report(const ProfileReportMessage& message, const std::string& path) {
    auto sink = OutputFile::open(path);
    if (!sink) return std::unexpected(io_error(sink.error()));
    {
        Progress progress("writing " + display_path(path, true), message.size());
        ProgressSink counted(**sink, progress, message.size());
        SinkStreamBuf buffer(counted);
        std::ostream stream(&buffer);
        if (auto written = message.write(stream); !written) return std::unexpected(std::move(written.error()));
    }
    if (auto committed = (*sink)->commit(); !committed) return std::unexpected(io_error(committed.error()));
    return {};
}

std::optional<ReportInput> load_report_view(const std::string& path, const Reporter& reporter,
                                            const ReportWalk* walk) {
    // A package reads as a report too (the formats have no magic number): refuse one.
    const auto admit = [&](FileKind kind) {
        auto refusal = kind_refusal(display_path(path), kind, FileKind::profile_report);
        if (refusal) reporter.refuse(path, *refusal, tool_advice(kind, FileKind::profile_report));
        return !refusal;
    };
    auto input = load_view<ProfileReportView>(path, reporter, exit_failure, FileKind::profile_report, admit,
                                              [&](auto&& source) {
                                                  auto&& bytes = std::forward<decltype(source)>(source);
                                                  return walk ? ProfileReportView::read(std::move(bytes), *walk)
                                                              : ProfileReportView::read(std::move(bytes));
                                              });
    if (!input) {
        if (input.error()) reporter.fail(path, *input.error());
        return std::nullopt;
    }
    return std::move(*input);
}

std::optional<std::vector<std::uint32_t>> analysed_positions(const ProfileReportView& report,
                                                             const std::optional<TileSelection>& tiles,
                                                             const std::string& path, const Reporter& reporter) {
    // A null selection stands for all tiles of the report.
    auto positions = analysed_tiles(report, tiles ? &*tiles : nullptr);
    if (!positions) {
        reporter.fail(path, positions.error());
        return std::nullopt;
    }
    return std::move(*positions);
}

}  // namespace qor_package::cli
