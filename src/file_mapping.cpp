/*
 * Opens a regular file, maps all of it for reading, and gives pages back as a reader moves
 * forward. The descriptor and the mapping are released separately, and the destructor frees
 * whichever remain.
 */
#include "file_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "memory_map.hpp"

namespace qor_package {

namespace {

// The default argument reads errno at the call, so nothing that could change errno may come
// between the failure and this.
PackageError os_error(int code = errno) { return PackageError::io(std::error_code(code, std::generic_category())); }

}  // namespace

FileMapping::~FileMapping() {
    close_descriptor();
    if (address_ != nullptr) ::munmap(address_, size_);
}

// Call it once, on a fresh object: it overwrites the stored descriptor. After a later failure the
// destructor still closes it.
Result<void> FileMapping::map(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor_ < 0) return std::unexpected(os_error());
    return map_descriptor(descriptor_);
}

void FileMapping::close_descriptor() noexcept {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

// With nothing released yet, a position at 31 MiB rounds down to 30 MiB and does nothing; one at
// 33 MiB rounds to 32 MiB, fills the window and releases the first 32 MiB.
void FileMapping::release_before(const void* position) const noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(address_);
    const auto at = reinterpret_cast<std::uintptr_t>(position);
    if (at < begin || at - begin > size_) return;
    const std::size_t offset = (at - begin) & ~(memory_map::huge_page_bytes - 1);
    std::size_t released = released_.load(std::memory_order_relaxed);
    if (offset < released) {
        released_.store(offset, std::memory_order_relaxed);
        return;
    }
    if (offset - released < release_window_bytes) return;
    ::madvise(static_cast<std::uint8_t*>(address_) + released, offset - released, MADV_DONTNEED);
    released_.store(offset, std::memory_order_relaxed);
}

Result<void> FileMapping::map_descriptor(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(os_error());
    if (S_ISDIR(status.st_mode)) return std::unexpected(os_error(EISDIR));
    // Pipes and devices have no size to map; mmap itself refuses a pipe with ENODEV.
    if (!S_ISREG(status.st_mode)) return std::unexpected(os_error(ENODEV));
    if (status.st_size == 0) return {};  // mmap refuses a length of 0; nothing to map
    const auto size = static_cast<std::size_t>(status.st_size);
    void* address = memory_map::map_at_huge_boundary(size, PROT_READ, MAP_PRIVATE, fd);
    if (address == nullptr) return std::unexpected(os_error());
    // Stored only on success, so the destructor never unmaps a failed mapping.
    address_ = address;
    size_ = size;
    return {};
}

}  // namespace qor_package
