// Reading whole inputs into one 8-byte-aligned buffer, and writing outputs so that a failure
// leaves nothing half-written. "-" names standard input or standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <istream>
#include <memory>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct stat;

namespace qor_package::cli {

class Progress;

// The whole content of an input, in a buffer of 64-bit words so that the library reads a
// package message in place.
class InputBuffer {
public:
    InputBuffer() = default;
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(words_.get()), size_};
    }
    [[nodiscard]] std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(words_.get()), size_};
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    friend std::expected<InputBuffer, std::error_code> read_input(const std::string& path);
    std::unique_ptr<std::uint64_t[]> words_;
    std::size_t size_ = 0;
};

// Reads a file (or standard input for "-") whole. A regular file is read straight into a
// buffer of its size; pipes are read in growing chunks. Shows progress on a terminal.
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

// Where text and bytes go: a buffered writer that remembers its first failure.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void append(std::string_view bytes) = 0;
};

// Collects everything in a string (tests, and small outputs built before they are written).
class StringSink final : public ByteSink {
public:
    void append(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// An output stream buffer that passes everything written to it straight on to a ByteSink,
// so that the library's stream writers write into an OutputFile (which buffers small pieces
// and writes large ones as they come).
class SinkStreamBuf final : public std::streambuf {
public:
    explicit SinkStreamBuf(ByteSink& sink) : sink_(sink) {}

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        sink_.append({bytes, static_cast<std::size_t>(count)});
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        sink_.append({&byte, 1});
        return c;
    }

private:
    ByteSink& sink_;
};

// An output file written atomically: the bytes go to a temporary file beside the target,
// which `commit` renames over it. Destroying an uncommitted output removes the temporary
// file, so a failure never leaves a truncated output behind. "-" writes standard output
// (directly, without atomicity), and targets that are not regular files (/dev/null, a
// pipe) are written in place.
class OutputFile final : public ByteSink {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<OutputFile>, std::error_code> open(const std::string& path);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void append(std::string_view bytes) override;
    [[nodiscard]] std::uint64_t written() const noexcept { return written_; }
    // Flushes and closes; renames the temporary file over the target. Reports the first
    // failure of any write before it.
    [[nodiscard]] std::expected<void, std::error_code> commit();

private:
    OutputFile() = default;
    void flush_buffer();

    std::string target_;
    std::string temporary_;  // empty when writing in place or to standard output
    int fd_ = -1;
    bool standard_output_ = false;
    bool committed_ = false;
    std::error_code error_;
    std::string buffer_;
    std::uint64_t written_ = 0;
};

// A new, empty file beside `target` (".NAME.tmp-XXXXXX" in the same directory, so that a
// rename over the target is atomic), with the mode of the regular file it is to replace
// (`replaced`, its status) or else the mode a new file would get. The caller owns the
// descriptor and removes the file unless it renames it.
struct TemporaryFile {
    int fd;
    std::string path;
};
[[nodiscard]] std::expected<TemporaryFile, std::error_code> create_temporary_beside(const std::string& target,
                                                                                     const struct stat* replaced);

// Writes `bytes` to `path` atomically ("-": standard output).
[[nodiscard]] std::expected<void, std::error_code> write_output(const std::string& path,
                                                                std::span<const std::uint8_t> bytes);

[[nodiscard]] inline bool is_standard_stream(std::string_view path) noexcept { return path == "-"; }

}  // namespace qor_package::cli
