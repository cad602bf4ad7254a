// What the subcommands share: loading inputs, writing outputs and reporting failures, each
// failure attributed to the file it concerns.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/qor_package.hpp>

#include "file_io.hpp"
#include "json_codec.hpp"

namespace qor_package::cli {

// Writes to standard output through stdio.
class StdoutSink final : public ByteSink {
public:
    void append(std::string_view bytes) override;
};

// Reports the outcome of a command per file: with --json one status line on standard output,
// otherwise failures as "qor-package: error: FILE: message" on stderr.
class Reporter {
public:
    explicit Reporter(bool json) : json_(json) {}
    // Returns exit_failure, so that commands can `return reporter.fail(...)`.
    int fail(std::string_view file, const Failure& failure) const;
    // With --json, prints {"file":...,"ok":true}; otherwise nothing.
    int succeed(std::string_view file) const;

private:
    bool json_;
};

[[nodiscard]] PackageError io_error(std::error_code code);

// Reads a whole input; the failure is an Io error.
[[nodiscard]] std::expected<InputBuffer, PackageError> load_input(const std::string& path);
// Reads and validates a package.
[[nodiscard]] std::expected<Application, PackageError> load_package(const std::string& path);
[[nodiscard]] std::expected<ProfileReport, PackageError> load_report(const std::string& path);
// Writes bytes atomically; the failure is an Io error.
[[nodiscard]] std::expected<void, PackageError> store_bytes(const std::string& path,
                                                            std::span<const std::uint8_t> bytes);
// Encodes a package (validating it) and writes it.
[[nodiscard]] std::expected<void, PackageError> store_package(const Application& application,
                                                              const std::string& path);

// Runs of consecutive tile numbers, ascending: "0-7, 64-71"; after 8 runs, "...".
[[nodiscard]] std::string tile_ranges(std::vector<std::uint32_t> tiles);

// The text that names a path in messages: "standard input"/"standard output" for "-".
[[nodiscard]] std::string display_path(const std::string& path, bool output = false);

}  // namespace qor_package::cli
