// Reading, mapping and writing files, and their identity (files.hpp).
#include "qor_package/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "huge_pages.hpp"
#include "invalid_messages.hpp"

namespace qor_package {

namespace {

PackageError os_error(int code = errno) { return PackageError::io(std::error_code(code, std::generic_category())); }

// The file layer names the file of each of its failures: an Io error of an operation on
// `path` (as the caller gave it) gains it.
PackageError naming(PackageError error, const std::filesystem::path& path) {
    if (const std::error_code* code = error.io_error(); code != nullptr && error.path().empty()) {
        return PackageError::io(*code, path.native());
    }
    return error;
}
template <class T>
Result<T> naming(Result<T> result, const std::filesystem::path& path) {
    if (!result) return std::unexpected(naming(std::move(result.error()), path));
    return result;
}

// Closes a descriptor it owns when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Descriptor() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Reports progress every `step` bytes and at the end, so that a callback that redraws a line
// is not called for every small read of a pipe.
class ProgressSteps {
public:
    ProgressSteps(const ProgressCallback& callback, std::uint64_t total) : callback_(callback), total_(total) {}
    void advance(std::uint64_t done) {
        if (callback_ && done - reported_ >= step) report(done);
    }
    void finish(std::uint64_t done) {
        if (callback_) report(done);
    }

private:
    static constexpr std::uint64_t step = std::uint64_t{4} << 20;
    void report(std::uint64_t done) {
        reported_ = done;
        callback_(done, total_);
    }

    const ProgressCallback& callback_;
    std::uint64_t total_;
    std::uint64_t reported_ = 0;
};

// Reads up to `size` bytes, retrying after interruptions; fewer only at end of input.
Result<std::size_t> read_fully(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ::ssize_t got = ::read(fd, into + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error());
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

Result<void> write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ::ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error());
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return {};
}

constexpr std::size_t words_for(std::size_t bytes) noexcept { return bytes / 8 + (bytes % 8 != 0 ? 1 : 0); }

// Large reads and writes go in pieces of this size when someone watches their progress.
constexpr std::size_t progress_piece_bytes = std::size_t{64} << 20;

}  // namespace

// Fills FileBytes from a descriptor.
class FileBytesReader {
public:
    static Result<FileBytes> read(int fd, const ProgressCallback& progress) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return std::unexpected(os_error());
        if (S_ISDIR(status.st_mode)) return std::unexpected(os_error(EISDIR));
        if (S_ISREG(status.st_mode)) return read_sized(fd, static_cast<std::size_t>(status.st_size), progress);
        return read_growing(fd, progress);
    }

private:
    // One buffer of the file's size, filled in one read, or in pieces when someone watches.
    static Result<FileBytes> read_sized(int fd, std::size_t size, const ProgressCallback& progress) {
        FileBytes file;
        file.words_ = std::make_unique_for_overwrite<std::uint64_t[]>(std::max<std::size_t>(words_for(size), 1));
        auto* bytes = reinterpret_cast<std::uint8_t*>(file.words_.get());
        ProgressSteps steps(progress, size);
        const std::size_t piece = progress ? progress_piece_bytes : size;
        while (file.size_ < size) {
            const std::size_t want = std::min(piece, size - file.size_);
            auto got = read_fully(fd, bytes + file.size_, want);
            if (!got) return std::unexpected(std::move(got.error()));
            file.size_ += *got;
            steps.advance(file.size_);
            if (*got < want) break;  // the file shrank meanwhile
        }
        steps.finish(file.size_);
        return file;
    }

    // A pipe or a terminal: the buffer doubles as bytes arrive.
    static Result<FileBytes> read_growing(int fd, const ProgressCallback& progress) {
        FileBytes file;
        std::size_t capacity_words = 8192;
        file.words_ = std::make_unique_for_overwrite<std::uint64_t[]>(capacity_words);
        ProgressSteps steps(progress, 0);
        for (;;) {
            if (file.size_ == capacity_words * 8) {
                auto larger = std::make_unique_for_overwrite<std::uint64_t[]>(capacity_words * 2);
                std::memcpy(larger.get(), file.words_.get(), file.size_);
                file.words_ = std::move(larger);
                capacity_words *= 2;
            }
            auto* bytes = reinterpret_cast<std::uint8_t*>(file.words_.get());
            const ::ssize_t got = ::read(fd, bytes + file.size_, capacity_words * 8 - file.size_);
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error());
            }
            if (got == 0) break;
            file.size_ += static_cast<std::size_t>(got);
            steps.advance(file.size_);
        }
        steps.finish(file.size_);
        return file;
    }
};

std::error_code error_code_of(const PackageError& error) {
    if (const std::error_code* code = error.io_error()) return *code;
    return std::make_error_code(std::errc::io_error);
}

Result<FileBytes> read_file(const std::filesystem::path& path, const ProgressCallback& progress) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(naming(os_error(), path));
    return naming(FileBytesReader::read(fd.get(), progress), path);
}

Result<FileBytes> read_descriptor(int descriptor, const ProgressCallback& progress) {
    return FileBytesReader::read(descriptor, progress);
}

// ---------------------------------------------------------------------------------------
// FileVersion

namespace {

std::int64_t nanoseconds(const struct timespec& time) noexcept {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileVersion version_of(const struct stat& status) noexcept {
    return {.size = static_cast<std::uint64_t>(status.st_size),
            .modified_ns = nanoseconds(status.st_mtim),
            .status_changed_ns = nanoseconds(status.st_ctim),
            .links = static_cast<std::uint64_t>(status.st_nlink)};
}

}  // namespace

Result<FileVersion> FileVersion::of_descriptor(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::unexpected(os_error());
    return version_of(status);
}

PackageError changed_while_read(std::string_view file) { return invalid::make<InvalidRule::input_changed>(file); }

bool FileVersion::still(int descriptor) const noexcept {
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0) return false;
    const FileVersion now = version_of(status);
    return now.size == size && now.modified_ns == modified_ns &&
           (now.links != links || now.status_changed_ns == status_changed_ns);
}

// ---------------------------------------------------------------------------------------
// MappedFile

namespace {

// How much release_before lets gather before it gives pages back.
constexpr std::size_t release_window_bytes = std::size_t{32} << 20;


}  // namespace

Result<MappedFile> MappedFile::map(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(naming(os_error(), path));
    return naming(map_owned(fd), path);
}

Result<MappedFile> MappedFile::map_descriptor(int descriptor) {
    const int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error());
    return map_owned(fd);
}

Result<MappedFile> MappedFile::map_owned(int descriptor) {
    MappedFile file(descriptor);  // closed with `file` on failure
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::unexpected(os_error());
    if (S_ISDIR(status.st_mode)) return std::unexpected(os_error(EISDIR));
    // Pipes and devices have no size to map; mmap itself refuses a pipe with ENODEV.
    if (!S_ISREG(status.st_mode)) return std::unexpected(os_error(ENODEV));
    file.version_ = version_of(status);
    if (status.st_size == 0) return file;  // mmap refuses a length of 0; nothing to map
    const auto size = static_cast<std::size_t>(status.st_size);
    void* address = huge_pages::map_at_huge_boundary(size, PROT_READ, MAP_PRIVATE, descriptor);
    if (address == nullptr) return std::unexpected(os_error());
    file.address_ = address;
    file.size_ = size;
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      version_(other.version_),
      released_(other.released_.exchange(0, std::memory_order_relaxed)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    MappedFile old(std::move(*this));
    descriptor_ = std::exchange(other.descriptor_, -1);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
    version_ = other.version_;
    released_.store(other.released_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

MappedFile::~MappedFile() {
    close_descriptor();
    if (address_ != nullptr) ::munmap(address_, size_);
}

void MappedFile::close_descriptor() noexcept {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

bool MappedFile::changed() const noexcept { return !version_.still(descriptor_); }

void MappedFile::release_before(const void* position) const noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(address_);
    const auto at = reinterpret_cast<std::uintptr_t>(position);
    if (at < begin || at - begin > size_) return;
    const std::size_t offset = (at - begin) & ~(huge_pages::huge_page_bytes - 1);
    const std::size_t released = released_.load(std::memory_order_relaxed);
    if (offset < released) {
        // A reader that goes back walks again: what a pass in between left anywhere ahead (a
        // word of every tile: the kernel maps 64 KiB around each word read) goes first.
        ::madvise(static_cast<std::uint8_t*>(address_) + offset, size_ - offset, MADV_DONTNEED);
        released_.store(offset, std::memory_order_relaxed);
        return;
    }
    if (offset - released < release_window_bytes) return;
    ::madvise(static_cast<std::uint8_t*>(address_) + released, offset - released, MADV_DONTNEED);
    released_.store(offset, std::memory_order_relaxed);
}

void MappedFile::release(std::span<const std::uint8_t> bytes) const noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(address_);
    const auto from = reinterpret_cast<std::uintptr_t>(bytes.data());
    if (bytes.empty() || from < begin || from - begin > size_ || bytes.size() > size_ - (from - begin)) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (from + page - 1) & ~(page - 1);
    const std::uintptr_t last = (from + bytes.size()) & ~(page - 1);
    if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// ---------------------------------------------------------------------------------------
// Where a write goes

namespace {

// The symbolic links a path may pass through before it is called a loop (Linux's own limit).
constexpr int max_symbolic_links = 40;

// The file a write to a path replaces: the path itself, or the file its symbolic links lead
// to, or one of the process's own descriptors. `status` is valid when the file exists.
struct Destination {
    std::filesystem::path path;
    bool exists = false;
    bool through_link = false;
    // A descriptor of this process that the path names (/dev/stdout, /dev/fd/N,
    // /proc/self/fd/N): what it leads to is written through the descriptor, in place.
    int descriptor = -1;
    struct stat status {};
};

Result<std::filesystem::path> link_target(const std::filesystem::path& link, std::size_t size_hint) {
    std::vector<char> text(std::max<std::size_t>(size_hint, 64) + 1);
    for (;;) {
        const ::ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
        if (length < 0) return std::unexpected(os_error());
        if (static_cast<std::size_t>(length) < text.size()) {
            const std::filesystem::path target(std::string(text.data(), static_cast<std::size_t>(length)));
            return target.is_absolute() ? target : link.parent_path() / target;
        }
        text.resize(text.size() * 2);  // the link changed meanwhile
    }
}

// The descriptor that `link` (a symbolic link) is, when it is an entry of this process's
// /proc/self/fd: its text is no path to follow ("pipe:[1234]", or a file's name with
// " (deleted)" after it), and what the descriptor writes is what the user redirected it to.
std::optional<int> descriptor_link(const std::filesystem::path& link) {
    const std::string name = link.filename().native();
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    struct stat own {};
    struct stat directory {};
    const std::filesystem::path parent = link.parent_path().empty() ? "." : link.parent_path();
    if (::stat("/proc/self/fd", &own) != 0 || ::stat(parent.c_str(), &directory) != 0) return std::nullopt;
    if (own.st_dev != directory.st_dev || own.st_ino != directory.st_ino) return std::nullopt;
    return std::stoi(name);
}

// Whether a symbolic link may be followed where the kernel's protected_symlinks rule lets a
// path through it: a link in a sticky directory that anyone may write (/tmp) is followed
// only when it belongs to the process's user or to the directory's owner, so that another
// user's link cannot lead the output onto a file of this one.
bool may_follow(const std::filesystem::path& link, const struct stat& link_status) {
    const std::filesystem::path parent = link.parent_path().empty() ? "." : link.parent_path();
    struct stat directory {};
    if (::stat(parent.c_str(), &directory) != 0) return true;  // the walk fails on its own
    const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
    return !shared || link_status.st_uid == ::geteuid() || link_status.st_uid == directory.st_uid;
}

Result<Destination> resolve_destination(const std::filesystem::path& target) {
    Destination destination{.path = target};
    for (int links = 0; links <= max_symbolic_links; ++links) {
        if (::lstat(destination.path.c_str(), &destination.status) != 0) {
            if (errno != ENOENT) return std::unexpected(os_error());
            return destination;
        }
        if (!S_ISLNK(destination.status.st_mode)) {
            destination.exists = true;
            return destination;
        }
        if (const auto descriptor = descriptor_link(destination.path)) {
            if (::fstat(*descriptor, &destination.status) != 0) return std::unexpected(os_error());
            destination.descriptor = *descriptor;
            destination.exists = true;
            return destination;
        }
        if (!may_follow(destination.path, destination.status)) return std::unexpected(os_error(EACCES));
        auto next = link_target(destination.path, static_cast<std::size_t>(destination.status.st_size));
        if (!next) return std::unexpected(std::move(next.error()));
        destination.path = std::move(*next);
        destination.through_link = true;
    }
    return std::unexpected(os_error(ELOOP));
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// ".NAME.tmp-XXXXXX" beside `path`, the name shortened so that the whole fits a directory entry.
std::string temporary_name_beside(const std::filesystem::path& path) {
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr std::size_t suffix_length = 6;
    constexpr std::size_t decoration = 1 + 5 + suffix_length;  // ".", ".tmp-", the suffix
    std::string name = path.filename().native();
    if (name.size() > NAME_MAX - decoration) name.resize(NAME_MAX - decoration);
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string suffix(suffix_length, 'x');
    for (char& c : suffix) c = letters[random() % letters.size()];
    return (path.parent_path() / ("." + name + ".tmp-" + suffix)).native();
}

// Gives the new file the replaced file's owner and group where the process may, then its
// permission bits, less a set-ID bit whose owner or group it could not keep.
void copy_ownership_and_mode(int fd, const struct stat& replaced) {
    struct stat created {};
    if (::fstat(fd, &created) != 0) return;  // the new file keeps the mode of a new file
    const bool owner_kept =
        created.st_uid == replaced.st_uid || ::fchown(fd, replaced.st_uid, static_cast<gid_t>(-1)) == 0;
    const bool group_kept =
        created.st_gid == replaced.st_gid || ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) == 0;
    mode_t mode = replaced.st_mode & 07777;
    if (!owner_kept) mode &= ~S_ISUID;
    if (!group_kept) mode &= ~S_ISGID;
    ::fchmod(fd, mode);  // failing leaves the mode of a new file, which is no reason to stop
}

// The text that names an open descriptor as a path, for linkat.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A new, empty file of no name in `directory` (O_TMPFILE), where the file system and the
// kernel make one and /proc/self/fd can give it a name later; else -1. Created by open()
// itself, so that the umask and a default ACL apply as to any new file.
int create_unnamed_in(const std::filesystem::path& directory) {
#ifdef O_TMPFILE
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    (void)directory;
    return -1;
#endif
}

// A new, empty file named `name` beside `destination` (a fresh name on each attempt).
Result<Descriptor> create_named_beside(const std::filesystem::path& destination, std::string& name) {
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        name = temporary_name_beside(destination);
        Descriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() >= 0) return fd;
        if (errno != EEXIST) return std::unexpected(os_error());
    }
    return std::unexpected(os_error(EEXIST));
}

// Gives the unnamed file `fd` the name `name` beside `destination` (a fresh name on each
// attempt), through its /proc/self/fd entry.
Result<void> link_beside(int fd, const std::filesystem::path& destination, std::string& name) {
    constexpr int attempts = 100;
    const std::string source = descriptor_path(fd);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        name = temporary_name_beside(destination);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
        if (errno != EEXIST) return std::unexpected(os_error());
    }
    return std::unexpected(os_error(EEXIST));
}

// Makes a rename in `directory` durable. A file system that cannot sync a directory
// (EINVAL) has nothing to make durable there.
Result<void> sync_directory(const std::filesystem::path& directory) {
    const Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(os_error());
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// FileWriter

namespace {

constexpr std::size_t gather_bytes = std::size_t{1} << 20;
constexpr std::size_t direct_write_bytes = std::size_t{64} << 10;

}  // namespace

struct FileWriter::State {
    std::filesystem::path target;  // as the caller named it, which its failures name
    std::filesystem::path destination;
    // The temporary file's name once it has one; handed out by temporary_path() while
    // pending, and never changed after that.
    std::string temporary;
    bool pending = false;   // the temporary file has a name, which is ours to remove
    bool unnamed = false;   // the file has no name yet (O_TMPFILE)
    bool in_place = false;  // a device, a pipe or a descriptor of the process: written as it is
    bool prepared = false;  // prepare() has run
    Descriptor fd;
    std::vector<std::uint8_t> gathered;
    std::uint64_t written = 0;
    std::optional<PackageError> failure;

    void remove_temporary() noexcept {
        if (pending) ::unlink(temporary.c_str());
        pending = false;
    }
    void flush() {
        if (gathered.empty() || failure) return;
        if (auto put = write_fully(fd.get(), gathered.data(), gathered.size()); !put) failure = std::move(put.error());
        gathered.clear();
    }
    void fail(PackageError error) {
        if (!failure) failure = std::move(error);
    }
    Result<void> outcome() const {
        if (failure) return std::unexpected(naming(*failure, target));
        return {};
    }
};

Result<FileWriter> FileWriter::create(const std::filesystem::path& target, TemporaryFile temporary) {
    auto destination = resolve_destination(target);
    if (!destination) return std::unexpected(naming(std::move(destination.error()), target));
    if (destination->exists && S_ISDIR(destination->status.st_mode)) {
        return std::unexpected(naming(os_error(EISDIR), target));
    }
    if (!destination->exists && destination->path.filename().empty()) {
        return std::unexpected(naming(os_error(ENOENT), target));
    }

    auto state = std::make_unique<State>();
    state->destination = destination->path;
    state->target = target;
    if (destination->descriptor >= 0 || (destination->exists && !S_ISREG(destination->status.st_mode))) {
        state->in_place = true;
        if (destination->descriptor >= 0) {
            state->fd.reset(::fcntl(destination->descriptor, F_DUPFD_CLOEXEC, 0));
        } else {
            state->fd.reset(::open(destination->path.c_str(), O_WRONLY | O_CLOEXEC));
        }
        if (state->fd.get() < 0) return std::unexpected(naming(os_error(), target));
        return FileWriter(std::move(state));
    }
    // A new file, a file replaced, or the file a dangling symbolic link leads to, created
    // where it leads (its directory must exist), as a shell's redirection creates it.
    if (temporary == TemporaryFile::unnamed) {
        state->fd.reset(create_unnamed_in(directory_of(destination->path)));
        state->unnamed = state->fd.get() >= 0;
    }
    if (!state->unnamed) {
        auto created = create_named_beside(destination->path, state->temporary);
        if (!created) return std::unexpected(naming(std::move(created.error()), target));
        state->fd = std::move(*created);
        state->pending = true;
    }
    if (destination->exists) copy_ownership_and_mode(state->fd.get(), destination->status);
    return FileWriter(std::move(state));
}

FileWriter::FileWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FileWriter::FileWriter(FileWriter&& other) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
    if (this != &other) {
        if (state_) state_->remove_temporary();
        state_ = std::move(other.state_);
    }
    return *this;
}

FileWriter::~FileWriter() {
    if (!state_) return;
    state_->fd.reset();
    state_->remove_temporary();
}

Result<void> FileWriter::write(std::span<const std::uint8_t> bytes) {
    State& state = *state_;
    state.written += bytes.size();
    if (state.failure) return state.outcome();
    if (state.prepared) {
        state.fail(os_error(EBADF));
        return state.outcome();
    }
    // Large pieces (a tile's data) go straight out: gathering them would only add a copy.
    if (bytes.size() >= direct_write_bytes) {
        state.flush();
        if (!state.failure) {
            if (auto put = write_fully(state.fd.get(), bytes.data(), bytes.size()); !put) {
                state.failure = std::move(put.error());
            }
        }
        return state.outcome();
    }
    if (state.gathered.size() + bytes.size() > gather_bytes) state.flush();
    if (state.gathered.capacity() == 0) state.gathered.reserve(gather_bytes);
    state.gathered.insert(state.gathered.end(), bytes.begin(), bytes.end());
    return state.outcome();
}

std::uint64_t FileWriter::written() const noexcept { return state_->written; }

Result<void> FileWriter::prepare() {
    State& state = *state_;
    if (state.prepared) return state.outcome();
    state.prepared = true;
    state.flush();
    // On the disk before it has the name that a power loss could otherwise leave empty.
    if (!state.failure && !state.in_place && ::fsync(state.fd.get()) != 0) state.fail(os_error());
    if (!state.failure && state.unnamed) {
        if (auto linked = link_beside(state.fd.get(), state.destination, state.temporary); !linked) {
            state.fail(std::move(linked.error()));
        } else {
            state.unnamed = false;
            state.pending = true;
        }
    }
    if (::close(state.fd.release()) != 0) state.fail(os_error());
    if (state.failure) state.remove_temporary();
    return state.outcome();
}

Result<void> FileWriter::commit() {
    State& state = *state_;
    if (!state.prepared) (void)prepare();
    if (state.failure || !state.pending) return state.outcome();
    if (::rename(state.temporary.c_str(), state.destination.c_str()) != 0) {
        state.fail(os_error());
        state.remove_temporary();
        return state.outcome();
    }
    state.pending = false;  // renamed: no longer ours to remove
    if (auto synced = sync_directory(directory_of(state.destination)); !synced) state.fail(std::move(synced.error()));
    return state.outcome();
}

const char* FileWriter::temporary_path() const noexcept {
    return state_->pending ? state_->temporary.c_str() : nullptr;
}

const std::filesystem::path& FileWriter::destination() const noexcept { return state_->destination; }

Result<void> write_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        const ProgressCallback& progress) {
    auto writer = FileWriter::create(target);
    if (!writer) return std::unexpected(std::move(writer.error()));
    ProgressSteps steps(progress, bytes.size());
    const std::size_t piece = progress ? progress_piece_bytes : std::max<std::size_t>(bytes.size(), 1);
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t size = std::min(piece, bytes.size() - done);
        if (auto put = writer->write(bytes.subspan(done, size)); !put) return put;
        done += size;
        steps.advance(done);
    }
    if (auto committed = writer->commit(); !committed) return committed;
    steps.finish(bytes.size());
    return {};
}

// ---------------------------------------------------------------------------------------
// FileIdentity

namespace {

FileIdentity identity_of(const struct stat& status, std::string name) {
    const bool regular = name.empty() && S_ISREG(status.st_mode);
    return {.device = static_cast<std::uint64_t>(status.st_dev),
            .inode = static_cast<std::uint64_t>(status.st_ino),
            .name = std::move(name),
            .regular = regular};
}

}  // namespace

Result<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
    auto destination = resolve_destination(path);
    if (!destination) return std::unexpected(naming(std::move(destination.error()), path));
    if (destination->exists) return identity_of(destination->status, {});  // a descriptor's file too
    std::string name = destination->path.filename().native();
    if (name.empty()) return std::unexpected(naming(os_error(ENOENT), path));
    std::filesystem::path directory = destination->path.parent_path();
    if (directory.empty()) directory = ".";
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) return std::unexpected(naming(os_error(), path));
    if (!S_ISDIR(status.st_mode)) return std::unexpected(naming(os_error(ENOTDIR), path));
    return identity_of(status, std::move(name));
}

Result<FileIdentity> FileIdentity::of_descriptor(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::unexpected(os_error());
    return identity_of(status, {});
}

}  // namespace qor_package
