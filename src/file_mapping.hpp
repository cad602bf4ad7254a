// A read-only private mapping of a whole file, for the views that read a file in place
// (PackageView, ProfileReportView); empty for an empty file.
//
// The descriptor stays open until close_descriptor(): the package reader reads the tiles'
// segment lists through it with pread (segment_lists.hpp), since reaching each through the
// mapping costs a page fault per tile. Where it cannot (an unusual encoding), decoding goes
// through the mapping and reads a little of every 624 KiB of a full device's package.
// For that case the mapping starts on a 2 MiB boundary, so that where the page cache holds the
// file in large folios the kernel maps 2 MiB per page fault, and release_before gives back
// what lies behind a reader as it goes, so that resident memory stays near one window however
// large the file. Released pages come back from the page cache if read again; releasing
// changes no byte anyone reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "qor_package/error.hpp"

namespace qor_package {

class FileMapping {
public:
    FileMapping() = default;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    // Errors: Io (the file cannot be opened, examined or mapped: a directory gives EISDIR, a
    // pipe or device that cannot be mapped ENODEV).
    [[nodiscard]] Result<void> map(const std::filesystem::path& path);

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(address_), size_};
    }

    // The open file, or -1. The mapping keeps the file's pages without it.
    [[nodiscard]] int descriptor() const noexcept { return descriptor_; }
    void close_descriptor() noexcept;

    // Unmaps the whole 2 MiB blocks between the last place released and `position` once a
    // window's worth has gathered there. Any position may come: a crafted file is decoded in
    // any order, and a reader that goes back (a second walk) starts counting again from there.
    // Several threads may call it at once; each release is only advice to the kernel.
    void release_before(const void* position) const noexcept;

private:
    static constexpr std::size_t release_window_bytes = std::size_t{32} << 20;

    Result<void> map_descriptor(int fd);

    int descriptor_ = -1;
    void* address_ = nullptr;
    std::size_t size_ = 0;
    // Bytes from the start up to which pages were last given back.
    mutable std::atomic<std::size_t> released_ = 0;
};

}  // namespace qor_package
