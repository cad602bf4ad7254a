// Private mappings that start on a 2 MiB boundary, the size of a huge page: only there can the
// kernel back anonymous memory with transparent huge pages, or map a file's large page-cache
// folios whole (2 MiB per page fault instead of 64 KiB).
#pragma once

#include <cstddef>

namespace qor_package::huge_pages {

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// mmap(nullptr, size, prot, flags, fd, 0) at a 2 MiB boundary. Returns nullptr, errno set,
// on failure.
[[nodiscard]] void* map_at_huge_boundary(std::size_t size, int prot, int flags, int fd) noexcept;

}  // namespace qor_package::huge_pages
