// Files for packages and profile reports: reading one whole, mapping one read-only, writing
// one so that a failure never leaves it half-written, and telling whether two paths name the
// same file. The operations on records take bytes and streams and touch no file; these are
// for the programs around them (the qor-package tool, the Python module, a loader).
//
//   auto input = qor_package::read_file("app.qpkg");          // 8-byte aligned: read in place
//   if (!input) { /* input.error(): Io */ }
//   auto app = qor_package::Application::read(input->bytes());
//
//   auto mapped = qor_package::MappedFile::map("device.qpkg");
//   auto view = qor_package::PackageView::read(std::move(*mapped));   // package_view.hpp
//
//   std::vector<std::uint8_t> bytes;
//   if (app->write(bytes)) qor_package::write_file("copy.qpkg", bytes);
//
// Paths are taken literally: "-" is a file named "-" here. Programs that take "-" for a
// standard stream read it with read_descriptor(STDIN_FILENO).
//
// Every failure is an Io error holding the operating system's error code and, for an operation
// on a path, that path as it was given (PackageError::path(); error.what() shows both). Nothing
// here logs or prints; long reads and writes report their progress to a callback when given one.
//
// Replacing a file (FileWriter, write_file): the new content goes to a file of no name in the
// target's directory (O_TMPFILE), which is given a name beside the target (".NAME.tmp-XXXXXX")
// once complete and renamed over it, so readers see the old file or the new one, never a
// part, and a process killed before it is complete leaves nothing behind. Where the file
// system has no unnamed files, the temporary file is named from the start. The file is synced
// to the disk before it is named and the directory after the rename, so that after a power
// loss the target holds the old content or the new, never an empty file. A failure, or a
// writer destroyed before commit(), removes the temporary file. Then:
// - a symbolic link is written through, as cp does: the file it leads to is replaced and the
//   link stays a link. A link that leads nowhere gets its target created, as a shell's
//   redirection creates it (its directory must exist). In a sticky directory that anyone may
//   write (/tmp), a link is followed only when it belongs to the user or to the directory's
//   owner (the kernel's protected_symlinks rule; EACCES otherwise);
// - the replaced file's permission bits are kept, and its owner and group where the process
//   may set them (a set-user-ID or set-group-ID bit is dropped when its owner or group could
//   not be kept). A new file gets the mode 0666 less the umask;
// - a hard link is not followed: the replaced name gets a new file, and the file's other names
//   keep the old content. Writing into the existing file instead would lose the atomicity,
//   which is the point of replacing;
// - a target that is not a regular file (/dev/null, a pipe, a terminal) is written in place:
//   renaming over it would replace the device or the pipe. A directory is refused (EISDIR).
//   A path that names one of the process's descriptors (/dev/stdout, /dev/fd/N, bash's
//   >(cmd)) is written in place through that descriptor, wherever it leads.
// A process that can be interrupted by a signal removes the pending temporary files from its
// handler: FileWriter::temporary_path() is their name while they have one.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "qor_package/error.hpp"

namespace qor_package {

// Called as a long read or write advances: `done` bytes of `total` (0 when the size is not
// known beforehand, as for a pipe). Called from the thread that does the work, every few MiB
// and once at the end.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The operating system's error of a failure of the file layer (all of them are Io).
[[nodiscard]] std::error_code error_code_of(const PackageError& error);

// The whole content of a file in 8-byte-aligned memory, so that a package or a report is read
// in place from it.
class FileBytes {
public:
    FileBytes() = default;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(words_.get()), size_};
    }
    [[nodiscard]] std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(words_.get()), size_};
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    friend class FileBytesReader;
    std::unique_ptr<std::uint64_t[]> words_;
    std::size_t size_ = 0;
};

// Reads a file whole: a regular file into one buffer of its size (a file that shrinks
// meanwhile gives what was there), anything else (a pipe, a terminal) into a buffer that grows
// as bytes arrive, until end of input.
// Errors: Io (the file cannot be opened or read; a directory gives EISDIR).
[[nodiscard]] Result<FileBytes> read_file(const std::filesystem::path& path, const ProgressCallback& progress = {});
// The same for an open descriptor (standard input), read from its current position to its
// end. The descriptor stays open.
[[nodiscard]] Result<FileBytes> read_descriptor(int descriptor, const ProgressCallback& progress = {});

// What tells that a file's content changed without reading it, as fstat gives it: its size,
// modification time and change time. A link made or removed (a new file renamed over the
// path) changes the change time and no byte, so that one counts only while the file has as
// many names as it had. Changes within the file system's timestamp granularity (a few
// milliseconds) that keep the size go unseen.
struct FileVersion {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t status_changed_ns = 0;
    std::uint64_t links = 0;

    // Errors: Io (fstat fails).
    [[nodiscard]] static Result<FileVersion> of_descriptor(int descriptor);
    // Whether the file open as `descriptor` is still this version; false when it cannot be
    // examined.
    [[nodiscard]] bool still(int descriptor) const noexcept;
};

// The failure of a program that read `file` through a mapping that changed meanwhile
// (MappedFile::changed): Invalid, rule input_changed, "FILE changed while it was being read".
[[nodiscard]] PackageError changed_while_read(std::string_view file);

// A read-only private mapping of a whole regular file, placed on a 2 MiB boundary so that
// where the page cache holds the file in large pages the kernel maps 2 MiB per page fault.
// Empty for an empty file. Movable; the mapping's address does not change when it moves.
//
// The mapping shows the file as it is now: a file truncated by another process while it is
// mapped makes access to the lost pages raise SIGBUS. A program that would rather report that
// than die catches SIGBUS and checks the faulting address against bytes() (the mapping covers
// bytes() rounded up to whole pages) before it hands the mapping on.
class MappedFile {
public:
    // Errors: Io (the file cannot be opened, examined or mapped; a directory gives EISDIR, a
    // pipe or a device ENODEV).
    [[nodiscard]] static Result<MappedFile> map(const std::filesystem::path& path);
    // The same for an open descriptor (standard input redirected from a file); the mapping
    // keeps a duplicate of it, and the caller's stays open.
    [[nodiscard]] static Result<MappedFile> map_descriptor(int descriptor);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(address_), size_};
    }

    // The file, open until close_descriptor(), for reading a few words of it with pread
    // rather than through the mapping, and for changed() (-1 once closed). The mapping does
    // not need it.
    [[nodiscard]] int descriptor() const noexcept { return descriptor_; }
    void close_descriptor() noexcept;

    // Whether the file is no longer as it was mapped (FileVersion; true once the descriptor is
    // closed). A program that trusts what it read from the mapping asks once it is done:
    // another program writing into the file (cp onto it, a rewrite in place, a truncation)
    // changes it, while a new file renamed over its path does not (the mapping still shows the
    // old one).
    [[nodiscard]] bool changed() const noexcept;
    // The file as it was mapped.
    [[nodiscard]] const FileVersion& version() const noexcept { return version_; }

    // Gives back the whole 2 MiB blocks between the last place released and `position` (a
    // byte of bytes()) once 32 MiB have gathered there, so that a reader that walks the file
    // once keeps about that much of it resident. Any position may come: a crafted file is
    // decoded in any order. A reader that goes back (a second walk) gives back everything from
    // there to the end, which also drops what passes in between touched ahead of it, and starts
    // counting again from there. Several threads may call it at once; each release is only
    // advice to the kernel. Released pages come back from the page cache if read again: no
    // byte changes.
    void release_before(const void* position) const noexcept;

    // Gives back the whole pages inside `bytes`, a range of bytes(), at once: for a pass that
    // knows what it is done with (a comparison gives back each segment once compared) and so
    // keeps less resident than release_before's window. Any other range is ignored.
    void release(std::span<const std::uint8_t> bytes) const noexcept;

private:
    explicit MappedFile(int descriptor) noexcept : descriptor_(descriptor) {}
    // Maps the file open as `descriptor`, which the result owns.
    [[nodiscard]] static Result<MappedFile> map_owned(int descriptor);

    int descriptor_ = -1;
    void* address_ = nullptr;
    std::size_t size_ = 0;
    FileVersion version_;
    mutable std::atomic<std::size_t> released_ = 0;  // bytes from the start given back by release_before
};

// Writes a file as described at the top: bytes go to a temporary file beside the target,
// and commit() renames it over the target. Small writes are gathered into 1 MiB before they
// go out; large ones go straight out. Movable; a moved-from writer may only be destroyed or
// assigned to.
class FileWriter {
public:
    // Whether the temporary file may have no name until it is complete. A writer whose file
    // is written by its name (a database library opens it itself) asks for a named one.
    enum class TemporaryFile { unnamed, named };

    // Errors: Io (the directory cannot take the temporary file, the target is a directory, a
    // symbolic link loops or may not be followed, a device cannot be opened).
    [[nodiscard]] static Result<FileWriter> create(const std::filesystem::path& target,
                                                   TemporaryFile temporary = TemporaryFile::unnamed);

    FileWriter(FileWriter&& other) noexcept;
    FileWriter& operator=(FileWriter&& other) noexcept;
    // Removes the temporary file unless committed.
    ~FileWriter();

    // Appends bytes. A failure is kept and returned by this and every later call, and by
    // commit(). Errors: Io.
    [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);
    // Bytes given to write() so far.
    [[nodiscard]] std::uint64_t written() const noexcept;

    // Everything commit() does but the rename: writes out what is gathered, syncs the file to
    // the disk, names it beside the target (temporary_path()) and closes it. A program
    // calls it, then commit() as the last thing it does, so that a signal in between leaves
    // the old target and removes the temporary file, and no complete output is reported as
    // failed. A write() after it fails. Errors: Io (the first failure of any write, or of
    // syncing, naming or closing; the temporary file is then removed).
    [[nodiscard]] Result<void> prepare();

    // prepare() unless done, then renames the temporary file over the target and syncs the
    // directory (on failure, removes it). A second commit() gives the first one's outcome.
    // Errors: Io (those of prepare(), or of renaming or syncing the directory).
    [[nodiscard]] Result<void> commit();

    // The temporary file while it has a name and the writer may still remove it, else nullptr
    // (an unnamed file before prepare(), after commit, and for a target written in place). The
    // text stays at the same address for the writer's life, moves included: a signal handler
    // may unlink it. A writer created with TemporaryFile::named has it from the start; a
    // program that writes that file by its name (a database library) writes nothing through
    // write().
    [[nodiscard]] const char* temporary_path() const noexcept;
    // Where commit() puts the content: the target, or the file its symbolic links lead to.
    [[nodiscard]] const std::filesystem::path& destination() const noexcept;

private:
    struct State;
    explicit FileWriter(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// Writes `bytes` as a FileWriter does, in one go.
// Errors: those of FileWriter.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                      const ProgressCallback& progress = {});

// What makes a file the same file whatever path names it (symbolic links, "./", "..", hard
// links): its device and inode. A path where no file is yet (an output to be created) is the
// directory it would be created in, by device and inode, and the name it would have there.
// A symbolic link leads to its target; one that leads nowhere to where its target would be;
// a path that names one of the process's descriptors (/dev/stdout) to the descriptor's file.
//
//   auto in = FileIdentity::of("app.qpkg"), out = FileIdentity::of("./dir/../app.qpkg");
//   if (in && out && *in == *out) { /* the output would replace the input */ }
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string name;      // empty when the file exists, else its name in the directory
    bool regular = false;  // an existing regular file

    // Errors: Io (a path that cannot be examined: its directory does not exist, a loop of
    // symbolic links, no permission).
    [[nodiscard]] static Result<FileIdentity> of(const std::filesystem::path& path);
    [[nodiscard]] static Result<FileIdentity> of_descriptor(int descriptor);

    [[nodiscard]] bool exists() const noexcept { return name.empty(); }

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace qor_package

#pragma GCC visibility pop
