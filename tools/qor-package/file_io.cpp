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

std::error_code last_error() { return {errno, std::generic_category()}; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FileDescriptor() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
    bool owned_;
};

// Reads up to `size` bytes, retrying after interruptions; returns the number read (less
// only at end of input) or an error.
std::expected<std::size_t, std::error_code> read_fully(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ::ssize_t got = ::read(fd, into + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

constexpr std::size_t progress_chunk = std::size_t{64} << 20;
constexpr std::size_t words_for(std::size_t bytes) { return bytes / 8 + (bytes % 8 != 0 ? 1 : 0); }

}  // namespace

std::expected<InputBuffer, std::error_code> read_input(const std::string& path) {
    const bool standard_input = is_standard_stream(path);
    const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    const FileDescriptor guard(fd, !standard_input);

    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
    if (S_ISDIR(status.st_mode)) return std::unexpected(std::error_code(EISDIR, std::generic_category()));

    InputBuffer input;
    const std::string label = "reading " + (standard_input ? std::string("standard input") : path);
    if (S_ISREG(status.st_mode)) {
        // One buffer of the file's size, filled in a few large reads (chunks only so that the
        // progress line can move).
        const auto size = static_cast<std::size_t>(status.st_size);
        input.words_ = std::make_unique_for_overwrite<std::uint64_t[]>(std::max<std::size_t>(words_for(size), 1));
        auto* bytes = reinterpret_cast<std::uint8_t*>(input.words_.get());
        Progress progress(label, size);
        std::size_t done = 0;
        while (done < size) {
            const std::size_t want = stderr_is_terminal() ? std::min(progress_chunk, size - done) : size - done;
            auto got = read_fully(fd, bytes + done, want);
            if (!got) return std::unexpected(got.error());
            done += *got;
            progress.update(done);
            if (*got < want) break;  // the file shrank meanwhile
        }
        input.size_ = done;
        return input;
    }

    // A pipe or terminal: grow the buffer as the bytes arrive.
    std::size_t capacity_words = 8192;
    input.words_ = std::make_unique_for_overwrite<std::uint64_t[]>(capacity_words);
    Progress progress(label, 0);
    for (;;) {
        if (input.size_ == capacity_words * 8) {
            const std::size_t grown = capacity_words * 2;
            auto larger = std::make_unique_for_overwrite<std::uint64_t[]>(grown);
            std::memcpy(larger.get(), input.words_.get(), input.size_);
            input.words_ = std::move(larger);
            capacity_words = grown;
        }
        auto* bytes = reinterpret_cast<std::uint8_t*>(input.words_.get());
        const ::ssize_t got = ::read(fd, bytes + input.size_, capacity_words * 8 - input.size_);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        input.size_ += static_cast<std::size_t>(got);
        progress.update(input.size_);
    }
    return input;
}

InputStream::InputStream(int fd, bool owned) : fd_(fd), owned_(owned), buffer_(std::size_t{1} << 20) {}

InputStream::~InputStream() {
    if (owned_) ::close(fd_);
}

std::expected<std::unique_ptr<InputStream>, std::error_code> InputStream::open(const std::string& path) {
    const bool standard_input = is_standard_stream(path);
    const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::unique_ptr<InputStream> input(new InputStream(fd, !standard_input));
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
    if (S_ISDIR(status.st_mode)) return std::unexpected(std::error_code(EISDIR, std::generic_category()));
    const std::uint64_t size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    input->progress_ =
        std::make_unique<Progress>("reading " + (standard_input ? std::string("standard input") : path), size);
    return input;
}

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
        return traits_type::to_int_type(buffer_[0]);
    }
}

namespace {

constexpr std::size_t output_buffer_size = std::size_t{1} << 20;
constexpr std::size_t direct_write_bytes = std::size_t{64} << 10;

std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ::ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<OutputFile>, std::error_code> OutputFile::open(const std::string& path) {
    std::unique_ptr<OutputFile> output(new OutputFile());
    output->target_ = path;
    output->buffer_.reserve(output_buffer_size);
    if (is_standard_stream(path)) {
        output->standard_output_ = true;
        return output;
    }
    struct stat status {};
    const bool exists = ::stat(path.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) return std::unexpected(std::error_code(EISDIR, std::generic_category()));
    if (exists && !S_ISREG(status.st_mode)) {
        // A device or a pipe: renaming over it would replace it.
        output->fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (output->fd_ < 0) return std::unexpected(last_error());
        return output;
    }
    auto temporary = create_temporary_beside(path, exists ? &status : nullptr);
    if (!temporary) return std::unexpected(temporary.error());
    output->fd_ = temporary->fd;
    output->temporary_ = std::move(temporary->path);
    return output;
}

std::expected<TemporaryFile, std::error_code> create_temporary_beside(const std::string& target,
                                                                      const struct stat* replaced) {
    const auto slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    TemporaryFile temporary{.fd = -1, .path = directory + "." + name + ".tmp-XXXXXX"};
    temporary.fd = ::mkostemp(temporary.path.data(), O_CLOEXEC);
    if (temporary.fd < 0) return std::unexpected(last_error());
    // mkstemp creates the file private to its owner; give it the mode a new file would get
    // (or the mode of the file it replaces).
    mode_t mode = 0666;
    if (replaced != nullptr) {
        mode = replaced->st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    if (::fchmod(temporary.fd, mode) != 0) {
        const std::error_code error = last_error();
        ::close(temporary.fd);
        ::unlink(temporary.path.c_str());
        return std::unexpected(error);
    }
    return temporary;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::append(std::string_view bytes) {
    written_ += bytes.size();
    if (error_) return;
    // Large pieces (a tile image, a segment's data) go straight out: copying them into the
    // buffer first would only add a copy.
    if (bytes.size() >= direct_write_bytes) {
        flush_buffer();
        if (error_) return;
        if (standard_output_) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) error_ = last_error();
        } else {
            error_ = write_all(fd_, bytes.data(), bytes.size());
        }
        return;
    }
    if (buffer_.size() + bytes.size() > output_buffer_size) flush_buffer();
    buffer_.append(bytes);
}

void OutputFile::flush_buffer() {
    if (buffer_.empty() || error_) return;
    if (standard_output_) {
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size()) error_ = last_error();
    } else {
        error_ = write_all(fd_, buffer_.data(), buffer_.size());
    }
    buffer_.clear();
}

std::expected<void, std::error_code> OutputFile::commit() {
    flush_buffer();
    if (standard_output_) {
        if (!error_ && std::fflush(stdout) != 0) error_ = last_error();
    } else if (fd_ >= 0) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && !error_) error_ = last_error();
        if (!error_ && !temporary_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
            error_ = last_error();
        }
    }
    if (error_) return std::unexpected(error_);
    committed_ = true;
    return {};
}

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
