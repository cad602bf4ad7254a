// The file layer: whole reads of files and descriptors, mappings (and the pages they give
// back), atomic replacement (through symbolic links, beside hard links, keeping mode and
// owner, leaving nothing on failure) and the identity of files whatever path names them.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qor_package/files.hpp>

#include "support/matchers.hpp"
#include "support/package_capnp_tool.hpp"

using namespace qor_package;
using test::FailsWithError;
using test::Succeeds;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// The Io error of an operation on `path`, which names it.
PackageError io(int code, const fs::path& path) {
    // The expected error carries the path exactly as the test passed it. For a symbolic link this
    // is the link's own path, not the place it leads to.
    return PackageError::io(std::error_code(code, std::generic_category()), path.native());
}

// An empty directory of its own for one test.
fs::path fresh_directory(std::string_view name) {
    // Whatever an earlier run left under this name is removed first, because several tests compare
    // the complete list of names in their directory.
    const fs::path directory = test::package_capnp::unique_tmp_path(name);
    fs::remove_all(directory);
    fs::create_directories(directory);
    return directory;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// can be read as soon as put() returns. An existing file is truncated and keeps its inode.
void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Stream buffer iterators take each character as it is, white space included. A file that cannot
// be opened reads as an empty string.
std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The span borrows the characters without copying them, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The names in `directory`, to see that no temporary file is left.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    // Directory iteration has no specified order, so the names are sorted before a test compares
    // them.
    std::ranges::sort(names);
    return names;
}

// The mask keeps the permission, set-ID and sticky bits and drops the file type. stat() follows
// symbolic links, so this is the mode of the file that a link leads to.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

}  // namespace

TEST(Files, ReadsAFileWholeIntoAlignedMemory) {
    const fs::path directory = fresh_directory("files_read");
    const std::string text(100'000, 'q');
    put(directory / "input", text);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reported;
    const auto input = read_file(directory / "input", [&](std::uint64_t done, std::uint64_t total) {
        reported.emplace_back(done, total);
    });
    ASSERT_THAT(input, Succeeds());
    EXPECT_EQ(input->text(), text);
    // Cap'n Proto words are eight bytes, so memory aligned to eight lets a message be read where
    // it lies.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(input->bytes().data()) % 8, 0U);
    ASSERT_FALSE(reported.empty());
    // The last report must say that all is done: 100000 of 100000 bytes.
    EXPECT_EQ(reported.back(), std::pair(std::uint64_t{text.size()}, std::uint64_t{text.size()}));

    // "-" is a name like any other here.
    put(directory / "-", "dash");
    // The working directory belongs to the whole process. It is put back before the assertion,
    // which could otherwise leave the test with later tests running in the wrong place.
    const fs::path previous = fs::current_path();
    fs::current_path(directory);
    const auto dash = read_file("-");
    fs::current_path(previous);
    ASSERT_THAT(dash, Succeeds());
    EXPECT_EQ(dash->text(), "dash");

    put(directory / "empty", "");
    EXPECT_EQ(read_file(directory / "empty")->size(), 0U);
    EXPECT_THAT(read_file(directory / "missing"), FailsWithError(io(ENOENT, directory / "missing")));
    EXPECT_THAT(read_file(directory), FailsWithError(io(EISDIR, directory)));
}

// A pipe has no size: its bytes arrive in a buffer that grows, and progress knows no total.
TEST(Files, ReadsADescriptorToItsEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // More than a Linux pipe holds by default (65536 bytes), so the write blocks until the reader
    // drains it. That is why the writer needs a thread of its own.
    Bytes sent(300'000);
    // The cast keeps the low eight bits: at i = 37 the product 259 is stored as 3.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    std::thread writer([&] {
        // Closing the write end after this is what gives the reader its end of file; while it
        // stays open, a read of the drained pipe waits.
        EXPECT_EQ(::write(ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        ::close(ends[1]);
    });
    std::uint64_t last_done = 0;
    // Starts at a value other than the expected 0, so that the check below also shows that
    // progress was reported.
    std::uint64_t last_total = 1;
    const auto input = read_descriptor(ends[0], [&](std::uint64_t done, std::uint64_t total) {
        last_done = done;
        last_total = total;
    });
    // Joined before the first assertion, because leaving the test with a joinable thread would
    // terminate the process.
    writer.join();
    ::close(ends[0]);
    ASSERT_THAT(input, Succeeds());
    EXPECT_TRUE(std::ranges::equal(input->bytes(), sent));
    EXPECT_EQ(last_done, sent.size());
    EXPECT_EQ(last_total, 0U);
}

TEST(Files, MapsAFileOrADescriptor) {
    const fs::path directory = fresh_directory("files_map");
    put(directory / "input", "mapped bytes");
    const int fd = ::open((directory / "input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto mapped = MappedFile::map_descriptor(fd);
    ASSERT_THAT(mapped, Succeeds());
    EXPECT_EQ(::close(fd), 0) << "the caller's descriptor stays the caller's";
    const std::uint8_t* address = mapped->bytes().data();
    // Moving hands over the mapping at its old address, so spans taken before the move still point
    // at the bytes.
    const MappedFile moved = std::move(*mapped);
    EXPECT_EQ(moved.bytes().data(), address);
    EXPECT_TRUE(std::ranges::equal(moved.bytes(), as_bytes("mapped bytes")));
    // The caller's descriptor is already closed here, yet the mapping still has a valid one to
    // offer.
    EXPECT_GE(moved.descriptor(), 0);

    put(directory / "empty", "");
    // mmap() refuses a length of zero, so an empty file is a case of its own: it succeeds with an
    // empty span.
    const auto empty = MappedFile::map(directory / "empty");
    ASSERT_THAT(empty, Succeeds());
    EXPECT_TRUE(empty->bytes().empty());
    EXPECT_THAT(MappedFile::map("/dev/null"), FailsWithError(io(ENODEV, "/dev/null")));
}

TEST(Files, AMappingGivesBackPagesWithoutChangingAByte) {
    const fs::path directory = fresh_directory("files_release");
    // Five blocks of 4096 bytes and 100 more, 20580 in all, so that the mapping ends inside a
    // page.
    std::string text(5 * 4096 + 100, '\0');
    // `i * 7` alone repeats every 256 bytes and would make all pages alike. Adding the block
    // number tells them apart: byte 0 is 0, while byte 4096 is 28672 + 1, stored as 1.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);
    put(directory / "input", text);
    const auto mapped = MappedFile::map(directory / "input");
    ASSERT_THAT(mapped, Succeeds());
    const std::span<const std::uint8_t> bytes = mapped->bytes();
    ASSERT_TRUE(std::ranges::equal(bytes, as_bytes(text)));
    // Ranges that start and end inside pages, the whole mapping, and ranges outside it, which
    // are ignored.
    const std::uint8_t other[16]{};
    // With pages of 4096 bytes, the first range runs from 100 to 12388 and contains just two whole
    // pages, 4096 to 12288. The last starts inside the mapping but ends 4096 bytes past it, and
    // `other` does not touch it at all.
    for (const std::span<const std::uint8_t> range :
         {bytes.subspan(100, 3 * 4096), bytes.subspan(4096, 4096), bytes.last(50), bytes, std::span<const std::uint8_t>(other),
          std::span(bytes.data() + 4096, bytes.size())}) {
        mapped->release(range);
        EXPECT_TRUE(std::ranges::equal(bytes, as_bytes(text)));
    }
    // The end of the mapping is a valid bound here, and puts every byte before it. The comparison
    // afterwards must still read them all.
    mapped->release_before(bytes.data() + bytes.size());
    EXPECT_TRUE(std::ranges::equal(bytes, as_bytes(text)));
}

TEST(Files, WritesANewFileOrReplacesOneWhole) {
    const fs::path directory = fresh_directory("files_write");
    const fs::path target = directory / "out.qpkg";
    ASSERT_THAT(write_file(target, as_bytes("first")), Succeeds());
    EXPECT_EQ(content(target), "first");
    // umask() can be read only by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A new file gets what an ordinary creation would give it: with a mask of 022, 0666 becomes
    // 0644.
    EXPECT_EQ(mode_of(target), 0666 & ~mask);

    fs::permissions(target, fs::perms(0640));
    struct stat old_status {};
    ASSERT_EQ(::stat(target.c_str(), &old_status), 0);
    ASSERT_THAT(write_file(target, as_bytes("second")), Succeeds());
    EXPECT_EQ(content(target), "second");
    EXPECT_EQ(mode_of(target), 0640U);
    struct stat new_status {};
    ASSERT_EQ(::stat(target.c_str(), &new_status), 0);
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number.
    EXPECT_NE(new_status.st_ino, old_status.st_ino) << "replaced, not rewritten";
    EXPECT_EQ(names_in(directory), std::vector<std::string>{"out.qpkg"});

    // A name as long as a directory entry allows still has room for its temporary file.
    const fs::path long_name = directory / std::string(255, 'n');
    EXPECT_THAT(write_file(long_name, as_bytes("long")), Succeeds());
    EXPECT_EQ(content(long_name), "long");
    EXPECT_THAT(write_file(directory, as_bytes("x")), FailsWithError(io(EISDIR, directory)));
}

// The replaced file keeps its owner and group (possible here only for root).
TEST(Files, KeepsTheOwnerOfAReplacedFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file another owner";
    const fs::path target = fresh_directory("files_owner") / "owned";
    put(target, "old");
    // The owner is set before the mode because chown() may clear the set-ID bits that the next
    // line needs.
    ASSERT_EQ(::chown(target.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(target.c_str(), 06750), 0);
    ASSERT_THAT(write_file(target, as_bytes("new")), Succeeds());
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321U);
    EXPECT_EQ(status.st_gid, 8765U);
    EXPECT_EQ(status.st_mode & 07777, 06750U);

    // Replaced by a user who cannot give it back to its owner: the set-ID bits go, so that the
    // file does not become set-user-ID to that user.
    fs::permissions(target.parent_path(), fs::perms::all);
    ASSERT_EQ(::chmod(target.c_str(), 06777), 0);
    // Root is given up in a child process, since the test itself could not take it back. The child
    // leaves by _exit(), so that it runs none of the parent's exit handlers; its status tells
    // failure (1) from an unreachable directory (2).
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: after setuid() the process would no longer have the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        if (::access(target.parent_path().c_str(), W_OK | X_OK) != 0) ::_exit(2);  // a private tree above
        ::_exit(write_file(target, as_bytes("x")) ? 0 : 1);
    }
    int child_status = 0;
    ASSERT_EQ(::waitpid(child, &child_status, 0), child);
    ASSERT_TRUE(WIFEXITED(child_status));
    if (WEXITSTATUS(child_status) == 2) GTEST_SKIP() << "another user cannot reach " << target.parent_path();
    ASSERT_EQ(WEXITSTATUS(child_status), 0);
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534U);
    // From 06777 just the two set-ID bits are lost; the permissions 0777 stay.
    EXPECT_EQ(status.st_mode & 07777, 0777U);
}

// Symbolic links are written through, hard links are not; a device is written in place.
TEST(Files, WritesThroughSymbolicLinksAndBesideHardLinks) {
    const fs::path directory = fresh_directory("files_links");
    fs::create_directory(directory / "real");
    put(directory / "real" / "target", "old");
    fs::create_symlink("real/target", directory / "link");  // relative to the link's directory
    fs::create_symlink(directory / "link", directory / "link_to_link");
    // Two links are followed here, one absolute and one relative, and the new content must arrive
    // at the file behind both while the links stay links.
    ASSERT_THAT(write_file(directory / "link_to_link", as_bytes("new")), Succeeds());
    EXPECT_EQ(content(directory / "real" / "target"), "new");
    EXPECT_TRUE(fs::is_symlink(directory / "link"));
    EXPECT_TRUE(fs::is_symlink(directory / "link_to_link"));
    EXPECT_EQ(fs::read_symlink(directory / "link"), "real/target");
    EXPECT_EQ(names_in(directory / "real"), std::vector<std::string>{"target"});

    // A link that leads nowhere yet: its target is created where it leads.
    fs::create_symlink("real/new", directory / "dangling");
    ASSERT_THAT(write_file(directory / "dangling", as_bytes("x")), Succeeds());
    EXPECT_EQ(content(directory / "real" / "new"), "x");
    EXPECT_TRUE(fs::is_symlink(directory / "dangling"));
    // A dangling link is enough to create a file, but not the directory it would lie in.
    fs::create_symlink("missing/new", directory / "no_directory");
    EXPECT_THAT(write_file(directory / "no_directory", as_bytes("x")),
                FailsWithError(io(ENOENT, directory / "no_directory")));
    fs::create_symlink("loop", directory / "loop");
    EXPECT_THAT(write_file(directory / "loop", as_bytes("x")), FailsWithError(io(ELOOP, directory / "loop")));

    fs::create_hard_link(directory / "real" / "target", directory / "hard");
    // The new file takes over the name `hard` alone. The other name keeps the old inode, and with
    // it the old content.
    ASSERT_THAT(write_file(directory / "hard", as_bytes("newer")), Succeeds());
    EXPECT_EQ(content(directory / "hard"), "newer");
    EXPECT_EQ(content(directory / "real" / "target"), "new");

    auto device = FileWriter::create("/dev/null");
    ASSERT_THAT(device, Succeeds());
    // No temporary file exists for a device: renaming one over /dev/null would put a regular file
    // in the device's place.
    EXPECT_EQ(device->temporary_path(), nullptr);
    EXPECT_THAT(device->write(as_bytes("gone")), Succeeds());
    EXPECT_THAT(device->commit(), Succeeds());
}

// A path that names a descriptor of the process (/dev/stdout, /dev/fd/N, bash's >(cmd)) is
// written through that descriptor, wherever it leads: a pipe, or a file opened for appending.
TEST(Files, WritesADescriptorOfTheProcessInPlace) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Both spellings name the write end of the same pipe. The second round also shows that the
    // first write left the process's descriptor open.
    for (const std::string& path : {"/dev/fd/" + std::to_string(pipe_ends[1]), "/proc/self/fd/" + std::to_string(pipe_ends[1])}) {
        ASSERT_THAT(write_file(path, as_bytes("through the pipe")), Succeeds()) << path;
        // Zeroed, so that the 16 bytes read are followed by the terminator that the string
        // constructor below looks for.
        char got[64] = {};
        EXPECT_EQ(::read(pipe_ends[0], got, sizeof got), 16);
        EXPECT_EQ(std::string(got), "through the pipe");
        auto identity = FileIdentity::of(path);
        ASSERT_THAT(identity, Succeeds());
        EXPECT_EQ(*identity, *FileIdentity::of_descriptor(pipe_ends[1]));
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    const fs::path file = fresh_directory("files_descriptor") / "appended";
    put(file, "old ");
    // The append mode belongs to this open descriptor. Replacing the file would leave "new", and
    // writing from its start "new " with the old blank; going through the descriptor gives "old
    // new".
    const int appending = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appending, 0);
    ASSERT_THAT(write_file("/dev/fd/" + std::to_string(appending), as_bytes("new")), Succeeds());
    EXPECT_EQ(content(file), "old new");
    ::close(appending);
}

// In a sticky directory that anyone may write, a link of another user is not followed (the
// kernel's protected_symlinks rule, which a walk of the links by hand would skip).
TEST(Files, FollowsNoOtherUsersLinkInASharedDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a link another owner";
    const fs::path shared = fresh_directory("files_shared");
    fs::permissions(shared, fs::perms(01777));
    fs::create_symlink(shared / "victim", shared / "planted");
    // lchown() changes the link itself. Its owner now differs from both the directory's owner and
    // the user who follows it, which is the case the kernel refuses.
    ASSERT_EQ(::lchown((shared / "planted").c_str(), 4321, 4321), 0);
    EXPECT_THAT(write_file(shared / "planted", as_bytes("x")), FailsWithError(io(EACCES, shared / "planted")));
    // The link's target did not exist before, so a link followed in spite of the error would show
    // as a new file.
    EXPECT_FALSE(fs::exists(shared / "victim"));
    fs::create_symlink(shared / "mine", shared / "own");  // root's own link
    EXPECT_THAT(write_file(shared / "own", as_bytes("x")), Succeeds());
    EXPECT_EQ(content(shared / "mine"), "x");
}

TEST(Files, LeavesNothingBehindWhenAWriteDoesNotComplete) {
    const fs::path directory = fresh_directory("files_abandon");
    const fs::path target = directory / "out";
    put(target, "kept");
    for (const auto temporary : {FileWriter::TemporaryFile::unnamed, FileWriter::TemporaryFile::named}) {
        const char* pending = nullptr;
        {
            // This writer is never committed. At the end of the block its destruction has to
            // remove the temporary file and leave the target as it was.
            auto writer = FileWriter::create(target, temporary);
            ASSERT_THAT(writer, Succeeds());
            EXPECT_THAT(writer->write(as_bytes("half")), Succeeds());
            pending = writer->temporary_path();
            if (temporary == FileWriter::TemporaryFile::unnamed) {
                // Written, but no name anywhere until it is complete: a kill leaves nothing.
                EXPECT_EQ(pending, nullptr);
                EXPECT_EQ(names_in(directory), std::vector<std::string>{"out"});
                ASSERT_THAT(writer->prepare(), Succeeds());
                pending = writer->temporary_path();
                // After prepare() the content is final: a further write is refused with EBADF, and
                // the error names the target, not the temporary file.
                EXPECT_THAT(writer->write(as_bytes("more")), FailsWithError(io(EBADF, target)));
            }
            ASSERT_NE(pending, nullptr);
            // The temporary file lies beside its target because rename() replaces a file
            // atomically only within one file system.
            EXPECT_EQ(fs::path(pending).parent_path(), directory);
            EXPECT_THAT(std::string(fs::path(pending).filename()), testing::StartsWith(".out.tmp-"));
            EXPECT_TRUE(fs::exists(pending));
            // Moving the writer keeps the text where a signal handler found it.
            FileWriter moved = std::move(*writer);
            // Both sides are character pointers, so this compares addresses, not texts: a pointer
            // taken before the move must stay valid after it.
            EXPECT_EQ(moved.temporary_path(), pending);
        }
        EXPECT_EQ(content(target), "kept");
        EXPECT_EQ(names_in(directory), std::vector<std::string>{"out"});

        auto writer = FileWriter::create(target, temporary);
        ASSERT_THAT(writer, Succeeds());
        EXPECT_THAT(writer->write(as_bytes("done")), Succeeds());
        ASSERT_THAT(writer->prepare(), Succeeds());
        // Copied into a string, because the writer gives up its temporary path on commit and the
        // name is still needed to check that the file is gone.
        const std::string named = writer->temporary_path();
        EXPECT_EQ(content(named), "done");
        EXPECT_EQ(content(target), "kept") << "prepared, not yet renamed";
        EXPECT_THAT(writer->commit(), Succeeds());
        EXPECT_EQ(writer->temporary_path(), nullptr);
        EXPECT_FALSE(fs::exists(named));
        EXPECT_EQ(content(target), "done");
        EXPECT_EQ(names_in(directory), std::vector<std::string>{"out"});
        // Restores the old content, so that the second kind of temporary file starts from the same
        // state.
        put(target, "kept");
    }

    // A failing write is reported by every later call and by commit.
    auto full = FileWriter::create("/dev/full");
    ASSERT_THAT(full, Succeeds());
    const Bytes large(1 << 20);
    // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without filling
    // one.
    EXPECT_THAT(full->write(large), FailsWithError(io(ENOSPC, "/dev/full")));
    EXPECT_THAT(full->write(as_bytes("x")), FailsWithError(io(ENOSPC, "/dev/full")));
    EXPECT_THAT(full->commit(), FailsWithError(io(ENOSPC, "/dev/full")));
}

TEST(Files, IdentifiesAFileWhateverPathNamesIt) {
    const fs::path directory = fresh_directory("files_identity");
    fs::create_directory(directory / "sub");
    put(directory / "file", "x");
    put(directory / "other", "y");
    fs::create_symlink(directory / "file", directory / "symlink");
    fs::create_hard_link(directory / "file", directory / "hard");
    // This link leads from `sub` back to its parent, so sub/up/file and file are one file reached
    // by different directories.
    fs::create_directory_symlink(directory, directory / "sub" / "up");

    const auto file = FileIdentity::of(directory / "file");
    ASSERT_THAT(file, Succeeds());
    EXPECT_TRUE(file->exists());
    EXPECT_TRUE(file->regular);
    // The hard link shows that an identity does not rest on the resolved path: its path differs
    // even after all links are followed, yet it is the same file.
    for (const fs::path& same : {directory / "." / "file", directory / "sub" / ".." / "file", directory / "symlink",
                                 directory / "hard", directory / "sub" / "up" / "file"}) {
        EXPECT_EQ(FileIdentity::of(same), file) << same;
    }
    EXPECT_NE(FileIdentity::of(directory / "other"), file);
    const int fd = ::open((directory / "hard").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(FileIdentity::of_descriptor(fd), file);
    ::close(fd);

    // Files yet to be written: their directory and their name.
    const auto output = FileIdentity::of(directory / "new");
    ASSERT_THAT(output, Succeeds());
    EXPECT_FALSE(output->exists());
    // The directory is compared by what it is and not by its spelling, so the way through `sub/up`
    // gives the same result. The next two checks change the name alone and the directory alone,
    // and each must give another identity.
    EXPECT_EQ(FileIdentity::of(directory / "sub" / "up" / "." / "new"), output);
    EXPECT_NE(FileIdentity::of(directory / "newer"), output);
    EXPECT_NE(FileIdentity::of(directory / "sub" / "new"), output);
    fs::create_symlink("new", directory / "dangling");
    // A dangling link is identified with the file that writing through it would create.
    EXPECT_EQ(FileIdentity::of(directory / "dangling"), output);

    // Without an existing directory there is nothing to identify a future file by, so this is an
    // error and not an identity that does not exist yet.
    EXPECT_THAT(FileIdentity::of(directory / "missing" / "new"),
                FailsWithError(io(ENOENT, directory / "missing" / "new")));
}
