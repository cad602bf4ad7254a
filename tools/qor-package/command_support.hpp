// What the subcommands share: loading inputs, writing outputs and reporting failures, each
// failure attributed to the file it concerns.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <qor_package/qor_package.hpp>
#include <qor_package/tile_selection.hpp>

#include "file_io.hpp"
#include "interrupts.hpp"
#include "failure.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

// Standard output, as every command writes it: through stdio, keeping its first failure. A
// failure to write standard output cannot be told on it, and telling it where it happens
// would tell it again at every later write: main reports it once, when the command is done.
class StdoutSink final : public ByteSink {
public:
    void append(std::string_view bytes) override;
    // The terminal's width (output_columns()).
    [[nodiscard]] std::optional<std::size_t> columns() const override;
};

// Formats text onto standard output, as StdoutSink writes it.
template <class... Args>
void print_out(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    StdoutSink().append({text.data(), text.size()});
}

// Flushes standard output, keeping a failure as StdoutSink does.
void flush_standard_output();
// Keeps a failure to write standard output found by other means (an OutputFile on "-").
void standard_output_failed(std::error_code error);
// The first failure to write standard output, once it is flushed; an empty code when
// everything reached it.
[[nodiscard]] std::error_code standard_output_error();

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

// A failure to load an input, and what the input is when that explains the failure (a
// profile report given for a package, an empty file: kind_hint), shown after the message in
// text and as "hint" in a --json status line, so that the message stays the library's own.
struct InputFailure {
    PackageError error;
    std::string hint;  // "FILE is empty", or empty
};
// A message with its hint, as text shows it: "incompatible package header (FILE is a ...)".
[[nodiscard]] std::string with_hint(std::string message, std::string_view hint);

// Reports the outcome of a command per file: with --json one status line on standard output,
// otherwise failures as "qor-package: error: FILE: message" on stderr.
class Reporter {
public:
    explicit Reporter(bool json) : json_(json) {}
    // Returns exit_failure, so that commands can `return reporter.fail(...)`.
    int fail(std::string_view file, const Failure& failure) const;
    // "qor-package: error: FILE: message (hint)", or the status line with its hint.
    int fail(std::string_view file, const InputFailure& failure) const;
    // A failure to write the output `path`: as fail(), but for standard output, whose failure
    // main reports (StdoutSink).
    int fail_output(const std::string& path, const PackageError& error) const;
    // A refusal whose message names the file itself: with --json in the status line,
    // otherwise "qor-package: error: <message> (hint)".
    int refuse(std::string_view file, const Failure& refusal, std::string_view hint = {}) const;
    // With --json, prints {"file":...,"ok":true}; otherwise nothing.
    int succeed(std::string_view file) const;
    // Watches a mapped input for the time the result lives: when the file shrinks under the
    // tool, reading the lost pages ends the run with "FILE changed while it was being read"
    // (input_changed), reported as fail() would, with `exit_status` (1 unless the command
    // gives its failures another).
    [[nodiscard]] std::unique_ptr<interrupts::WatchedMapping> watch(const MappedFile& mapped,
                                                                    const std::string& file,
                                                                    int exit_status = 1) const;

private:
    int fail(std::string_view file, const Failure& failure, std::string_view hint) const;

    bool json_;
};

[[nodiscard]] PackageError io_error(std::error_code code);

// What the tool advises for a file of kind `found` given where one of kind `expected` belongs
// (the command that takes it); empty when it has no advice.
[[nodiscard]] std::string_view tool_advice(FileKind found, FileKind expected);

// Reads a whole input; the failure is an Io error.
[[nodiscard]] std::expected<InputBuffer, PackageError> load_input(const std::string& path);
// The failure to read `path`, identified as `found`, as a file of kind `expected`, with its hint.
[[nodiscard]] InputFailure input_failure(PackageError error, const std::string& path, FileKind found,
                                         FileKind expected);
// An input read in place: a view of its mapped file, watched while it lives, or of standard
// input (or a pipe or a device, which cannot be mapped) read into memory, in `buffer`.
template <class View>
struct InputView {
    InputBuffer buffer;  // empty when the file is mapped
    View view;
    std::unique_ptr<interrupts::WatchedMapping> watch;  // destroyed first, before the mapping
};
using PackageInput = InputView<PackageView>;
using ReportInput = InputView<ProfileReportView>;
// Reads a package without copying its segment data; the failure is an Io error (the file)
// or what Application::read returns.
// `changed_status` is the exit status should the mapped file shrink (Reporter::watch). The
// view leaves the profile plans in the message (PackageView::plans() reads them there), checked
// on up to `jobs` threads.
[[nodiscard]] std::expected<PackageInput, InputFailure> load_package(const std::string& path,
                                                                     const Reporter& reporter,
                                                                     int changed_status = 1,
                                                                     unsigned jobs = 1);
// Reads a profile report in place for a command that analyses one, walking it as it is checked
// when `walk` is given (ReportWalk). A failure, or an application package given in its place,
// is reported through `reporter`, and the result is empty.
[[nodiscard]] std::optional<ReportInput> load_report_view(const std::string& path, const Reporter& reporter,
                                                          const ReportWalk* walk = nullptr);
// The positions of the tiles a command takes (analysed_tiles: every tile, or the selected
// ones, refusing a tile held twice or a selected one missing); a failure is reported through
// `reporter` and the result is empty.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> analysed_positions(const ProfileReportView& report,
                                                                          const std::optional<TileSelection>& tiles,
                                                                          const std::string& path,
                                                                          const Reporter& reporter);
// Writes bytes atomically; the failure is an Io error.
[[nodiscard]] std::expected<void, PackageError> store_bytes(const std::string& path,
                                                            std::span<const std::uint8_t> bytes);
// Validates a package, then encodes it straight into the output (large segment data without
// a copy). The failure is Io for the output, else the package's own.
[[nodiscard]] std::expected<void, PackageError> store_package(const Application& application,
                                                              const std::string& path);
// The same for a package whose plans `writer` has encoded, `application` its other records.
[[nodiscard]] std::expected<void, PackageError> store_package(PackageWriter& writer, const Application& application,
                                                              const std::string& path);

// Writes a profile report message straight into the output, atomically; the failure is Io
// for the output, else the message's own.
[[nodiscard]] std::expected<void, PackageError> store_report(const ProfileReportMessage& message,
                                                             const std::string& path);

// The text that names a path in messages: "standard input"/"standard output" for "-".
[[nodiscard]] std::string display_path(const std::string& path, bool output = false);

}  // namespace qor_package::cli
