/*
 * Reads inputs whole or as a stream, and writes outputs to standard output or through a FileWriter
 * that puts the file in place only on commit. Both sides recognise the standard streams by path
 * and report failures as plain error codes. A write error is remembered by the output and returned
 * by its commit, so callers may append without checking. When renames are deferred, commit only
 * prepares the file and puts it on a list, and finish_outputs must run afterwards to give it its
 * final name.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// Call it directly after the failing system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

constexpr std::size_t progress_chunk = std::size_t{64} << 20;

}  // namespace

std::expected<InputBuffer, std::error_code> read_input(const std::string& path) {
    const bool standard_input = is_standard_stream(path);
    // The line starts with the first report, which tells the total (0 for a pipe).
    const ProgressCallback shown = progress_line("reading " + (standard_input ? std::string("standard input") : path));
    auto input = standard_input ? read_descriptor(STDIN_FILENO, shown) : read_file(path, shown);
    if (!input) return std::unexpected(error_code_of(input.error()));
    return std::move(*input);
}

// No get area is set here, so the first read from the stream goes to underflow.
InputStream::InputStream(int fd, bool owned) : fd_(fd), owned_(owned), buffer_(std::size_t{1} << 20) {}

InputStream::~InputStream() {
    // Standard input was not opened here and stays open.
    if (owned_) ::close(fd_);
}

std::expected<std::unique_ptr<InputStream>, std::error_code> InputStream::open(const std::string& path) {
    const bool standard_input = is_standard_stream(path);
    const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    // The stream takes the descriptor over before the checks below, so an early return closes it.
    std::unique_ptr<InputStream> input(new InputStream(fd, !standard_input));
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
    // Opening a directory for reading succeeds, and only reading from it would fail; refusing it
    // here reports the error at once.
    if (S_ISDIR(status.st_mode)) return std::unexpected(std::error_code(EISDIR, std::generic_category()));
    // Pipes and devices have no known length, so their total is 0.
    const std::uint64_t size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    input->progress_ =
        std::make_unique<Progress>("reading " + (standard_input ? std::string("standard input") : path), size);
    return input;
}

// End of input and a read error both look like eof to the stream, so error_ is what tells them
// apart. Once set, it stops further reads. A read interrupted by a signal is simply tried again.
InputStream::int_type InputStream::underflow() {
    if (error_) return traits_type::eof();
    for (;;) {
        const ::ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error_ = last_error();
        if (got <= 0) return traits_type::eof();
        done_ += static_cast<std::uint64_t>(got);
        progress_->update(done_);
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        // The conversion keeps a byte of 0xff from being taken for eof.
        return traits_type::to_int_type(buffer_[0]);
    }
}

namespace {

constexpr std::size_t output_buffer_size = std::size_t{1} << 20;
constexpr std::size_t direct_write_bytes = std::size_t{64} << 10;

}  // namespace

// An output without a file_ is standard output; the other methods choose their path by that test.
std::expected<std::unique_ptr<OutputFile>, std::error_code> OutputFile::open(const std::string& path) {
    std::unique_ptr<OutputFile> output(new OutputFile());
    if (is_standard_stream(path)) {
        output->buffer_.reserve(output_buffer_size);
        return output;
    }
    auto file = FileWriter::create(path);
    if (!file) return std::unexpected(error_code_of(file.error()));
    output->file_.emplace(std::move(*file));
    // A file with no name yet (the usual case) leaves nothing behind whatever stops the tool.
    if (const char* temporary = output->file_->temporary_path()) output->pending_.emplace(temporary);
    return output;
}

namespace {

// An output complete but for its rename, which the tool does last (finish_outputs).
struct Finishing {
    FileWriter file;
    std::unique_ptr<interrupts::PendingFile> pending;  // its named temporary file, removed on a stop
    std::string path;
};

bool renames_at_exit = false;
// Holds the prepared outputs until finish_outputs or abandon_outputs clears it.
std::vector<Finishing>& finishing() {
    static std::vector<Finishing> outputs;
    return outputs;
}

}  // namespace

void rename_outputs_at_exit(bool at_exit) { renames_at_exit = at_exit; }

// Destroying the uncommitted writers removes their temporary files and leaves the targets
// untouched.
void abandon_outputs() { finishing().clear(); }

// Goes on after a failure, so the other outputs still get their names; only the first failure is
// returned, with its path.
std::optional<std::pair<std::string, std::error_code>> finish_outputs() {
    std::optional<std::pair<std::string, std::error_code>> failed;
    for (Finishing& output : finishing()) {
        if (auto committed = output.file.commit(); !committed && !failed) {
            failed.emplace(output.path, error_code_of(committed.error()));
        }
    }
    finishing().clear();
    return failed;
}

OutputFile::~OutputFile() = default;  // an uncommitted FileWriter removes its temporary file

void OutputFile::append(std::string_view bytes) {
    // Counts the bytes offered, including those dropped after an error.
    written_ += bytes.size();
    if (error_) return;
    if (file_) {
        const auto written = file_->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        if (!written) error_ = error_code_of(written.error());
        return;
    }
    // Large pieces (a tile image, a segment's data) go straight out: copying them into the
    // buffer first would only add a copy.
    if (bytes.size() >= direct_write_bytes) {
        // What is already buffered must go out first, or the large piece would overtake it.
        flush_buffer();
        if (!error_ && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) error_ = last_error();
        return;
    }
    // Flushing beforehand keeps the buffer within its reserved 1 MiB: with 1,000,000 bytes held, a
    // piece of 60,000 would pass 1,048,576, so the buffer is emptied first.
    if (buffer_.size() + bytes.size() > output_buffer_size) flush_buffer();
    buffer_.append(bytes);
}

void OutputFile::flush_buffer() {
    if (buffer_.empty() || error_) return;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size()) error_ = last_error();
    buffer_.clear();
}

// With deferred renames, success means that the file is complete, not yet that it bears its name.
std::expected<void, std::error_code> OutputFile::commit() {
    if (file_) {
        // An earlier write error is kept in preference to one from prepare, as it came first.
        if (auto prepared = file_->prepare(); !prepared && !error_) error_ = error_code_of(prepared.error());
        if (!error_) {
            const char* temporary = file_->temporary_path();
            if (renames_at_exit) {
                // The list registers the named temporary file anew (the same text, which stays
                // where it is as the writer moves) before this output lets its registration go.
                std::string path = file_->destination().native();
                auto pending = temporary != nullptr ? std::make_unique<interrupts::PendingFile>(temporary) : nullptr;
                finishing().push_back({std::move(*file_), std::move(pending), std::move(path)});
                pending_.reset();
                file_.reset();
                return {};
            }
            // Covers a file that had no name at open but has one after prepare: it is registered
            // before the rename is tried.
            if (temporary != nullptr && !pending_) pending_.emplace(temporary);
            if (auto committed = file_->commit(); !committed) error_ = error_code_of(committed.error());
        }
        pending_.reset();
    } else {
        flush_buffer();
        // fwrite may only have filled the buffer of stdio, so a full disk can show up as late as
        // this flush.
        if (!error_ && std::fflush(stdout) != 0) error_ = last_error();
    }
    if (error_) return std::unexpected(error_);
    return {};
}

const char* OutputFile::temporary_path() const noexcept { return file_ ? file_->temporary_path() : nullptr; }

// The pieces exist for the progress display: 150 MiB go out as 64, 64 and 22. Empty input skips
// the loop but still opens and commits, which produces an empty file.
std::expected<void, std::error_code> write_output(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto output = OutputFile::open(path);
    if (!output) return std::unexpected(output.error());
    Progress progress("writing " + (is_standard_stream(path) ? std::string("standard output") : path), bytes.size());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t chunk = std::min(progress_chunk, bytes.size() - done);
        (*output)->append({reinterpret_cast<const char*>(bytes.data()) + done, chunk});
        done += chunk;
        progress.update(done);
    }
    return (*output)->commit();
}

}  // namespace qor_package::cli
