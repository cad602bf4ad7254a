// The tool's inputs and outputs over the library's file layer (qor_package/files.hpp), with
// the tool's conventions added: "-" names standard input or standard output, and long reads
// and writes show a progress line on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/files.hpp>

#include "interrupts.hpp"

namespace qor_package::cli {

class Progress;

// The whole content of an input, 8-byte aligned so that the library reads a package message
// in place.
using InputBuffer = FileBytes;

// Reads a file (or standard input for "-") whole. Shows progress on a terminal.
[[nodiscard]] std::expected<InputBuffer, std::error_code> read_input(const std::string& path);

// An input read as a stream, a chunk at a time, for inputs too large to hold whole ("-" is
// standard input). Shows progress on a terminal. A read error ends the stream early and is
// kept in error().
class InputStream final : public std::streambuf {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<InputStream>, std::error_code> open(const std::string& path);
    ~InputStream() override;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    [[nodiscard]] std::istream& stream() noexcept { return stream_; }
    [[nodiscard]] const std::error_code& error() const noexcept { return error_; }

protected:
    int_type underflow() override;

private:
    InputStream(int fd, bool owned);

    int fd_;
    bool owned_;
    std::vector<char> buffer_;
    std::error_code error_;
    std::uint64_t done_ = 0;
    std::unique_ptr<Progress> progress_;  // set by open()
    std::istream stream_{this};
};

// An output file written atomically (FileWriter: a temporary file beside the target, renamed
// over it by `commit`, removed when the output is destroyed uncommitted or the tool is stopped
// by a signal), or standard output for "-" (directly, without atomicity).
class OutputFile final : public ByteSink {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<OutputFile>, std::error_code> open(const std::string& path);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void append(std::string_view bytes) override;
    [[nodiscard]] std::uint64_t written() const noexcept { return written_; }
    // Flushes, syncs and closes; renames the temporary file over the target, or leaves that
    // to finish_outputs (rename_outputs_at_exit). Reports the first failure of any write
    // before it.
    [[nodiscard]] std::expected<void, std::error_code> commit();
    // The pending temporary file (FileWriter::temporary_path), or nullptr.
    [[nodiscard]] const char* temporary_path() const noexcept;

private:
    OutputFile() = default;
    void flush_buffer();

    // Declared first, so destroyed last: file_ removes its temporary file while it is still
    // registered for removal on a stop.
    std::optional<interrupts::PendingFile> pending_;  // file_'s temporary file until commit
    std::optional<FileWriter> file_;                  // empty for standard output
    std::error_code error_;
    std::string buffer_;  // standard output's
    std::uint64_t written_ = 0;
};

// Whether OutputFile::commit leaves the rename of its complete file to finish_outputs: the
// tool's main says so, so that the renames are the last thing it does (a signal before them
// leaves every target as it was and reports failure; none after them finds a command still
// running). Off by default, and for a command that reads its own outputs back (demo).
void rename_outputs_at_exit(bool at_exit);
// Renames every output left for it, in the order they were committed; the first failure, with
// the output's path.
[[nodiscard]] std::optional<std::pair<std::string, std::error_code>> finish_outputs();
// Removes every output left for finish_outputs instead: they were made from an input that
// changed under the tool.
void abandon_outputs();

// Writes `bytes` to `path` atomically ("-": standard output).
[[nodiscard]] std::expected<void, std::error_code> write_output(const std::string& path,
                                                                std::span<const std::uint8_t> bytes);

[[nodiscard]] inline bool is_standard_stream(std::string_view path) noexcept { return path == "-"; }

}  // namespace qor_package::cli
