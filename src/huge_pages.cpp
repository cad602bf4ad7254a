/*
 * Aligns a mapping by reserving more inaccessible address space than asked for, placing the real
 * mapping over it with MAP_FIXED and unmapping both ends.
 */
#include "huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qor_package::huge_pages {

void* map_at_huge_boundary(std::size_t size, int prot, int flags, int fd) noexcept {
    // Reserve enough address space to find the boundary, map over it, give back the rest.
    const std::size_t reserved_size = size + huge_page_bytes;
    if (reserved_size < size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* reserved = ::mmap(nullptr, reserved_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const auto reserved_begin = reinterpret_cast<std::uintptr_t>(reserved);
    // Rounds up: a reservation at 0x130000 gives 0x200000. The extra 2 MiB in reserved_size
    // guarantees that begin + size still fits.
    const std::uintptr_t begin = (reserved_begin + huge_page_bytes - 1) & ~std::uintptr_t{huge_page_bytes - 1};
    void* mapped = ::mmap(reinterpret_cast<void*>(begin), size, prot, flags | MAP_FIXED, fd, 0);
    if (mapped == MAP_FAILED) {
        // munmap may overwrite errno, and the caller needs mmap's.
        const int code = errno;
        ::munmap(reserved, reserved_size);
        errno = code;
        return nullptr;
    }
    const auto page = static_cast<std::uintptr_t>(::getpagesize());
    // mmap fills whole pages, so trimming starts after the last one.
    const std::uintptr_t end = (begin + size + page - 1) & ~(page - 1);
    if (begin > reserved_begin) ::munmap(reserved, begin - reserved_begin);
    if (reserved_begin + reserved_size > end) ::munmap(reinterpret_cast<void*>(end), reserved_begin + reserved_size - end);
    return mapped;
}

}  // namespace qor_package::huge_pages
