// PackageView: the package reader of package_reader.cpp run with tiles whose segment data stay
// in the message, over the caller's bytes or a read-only mapping of a file.
#include "qor_package/package_view.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>
#include <utility>

#include "memory_map.hpp"
#include "package_core.hpp"
#include "wire_io.hpp"

namespace qor_package {

namespace {

PackageError os_error(int code = errno) { return PackageError::io(std::error_code(code, std::generic_category())); }

// A read-only private mapping of a whole file; empty for an empty file.
//
// The descriptor stays open until close_descriptor(): the package reader reads the tiles'
// segment lists through it with pread (segment_lists.hpp), since reaching each through the
// mapping costs a page fault per tile. Where it cannot (an unusual encoding), decoding goes
// through the mapping and reads a little of every 624 KiB of a full device's package.
// For that case the mapping starts on a 2 MiB boundary, so that where the page cache holds the
// file in large folios the kernel maps 2 MiB per page fault, and release_before gives back
// what lies behind the decoder as it goes, so that the view's resident memory stays near one
// window however large the file. Released pages come back from the page cache if read again;
// releasing changes no byte the view reads.
class FileMapping {
public:
    FileMapping() = default;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping() {
        close_descriptor();
        if (address_ != nullptr) ::munmap(address_, size_);
    }

    [[nodiscard]] Result<void> map(const std::filesystem::path& path) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor_ < 0) return std::unexpected(os_error());
        return map_descriptor(descriptor_);
    }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(address_), size_};
    }

    // The open file, or -1. The mapping keeps the file's pages without it.
    [[nodiscard]] int descriptor() const noexcept { return descriptor_; }
    void close_descriptor() noexcept {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = -1;
    }

    // Unmaps the whole 2 MiB blocks before `position` once a window's worth has gathered
    // since the last release. Any position may come: a crafted file is decoded in any order.
    void release_before(const std::uint8_t* position) noexcept {
        const auto begin = reinterpret_cast<std::uintptr_t>(address_);
        const auto at = reinterpret_cast<std::uintptr_t>(position);
        if (at < begin || at - begin > size_) return;
        const std::size_t offset = (at - begin) & ~(memory_map::huge_page_bytes - 1);
        if (offset < released_ + release_window_bytes) return;
        ::madvise(address_, offset, MADV_DONTNEED);
        released_ = offset;
    }

    // Unmaps the whole pages inside `bytes`, a range of the mapping; other ranges are ignored.
    void release(std::span<const std::uint8_t> bytes) const noexcept {
        const auto begin = reinterpret_cast<std::uintptr_t>(address_);
        const auto from = reinterpret_cast<std::uintptr_t>(bytes.data());
        if (bytes.empty() || from < begin || from - begin > size_ || bytes.size() > size_ - (from - begin)) return;
        static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const std::uintptr_t first = (from + page - 1) & ~(page - 1);
        const std::uintptr_t last = (from + bytes.size()) & ~(page - 1);
        if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }

private:
    static constexpr std::size_t release_window_bytes = std::size_t{32} << 20;

    Result<void> map_descriptor(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return std::unexpected(os_error());
        if (S_ISDIR(status.st_mode)) return std::unexpected(os_error(EISDIR));
        // Pipes and devices have no size to map; mmap itself refuses a pipe with ENODEV.
        if (!S_ISREG(status.st_mode)) return std::unexpected(os_error(ENODEV));
        if (status.st_size == 0) return {};  // mmap refuses a length of 0; nothing to map
        const auto size = static_cast<std::size_t>(status.st_size);
        void* address = memory_map::map_at_huge_boundary(size, PROT_READ, MAP_PRIVATE, fd);
        if (address == nullptr) return std::unexpected(os_error());
        address_ = address;
        size_ = size;
        return {};
    }

    int descriptor_ = -1;
    void* address_ = nullptr;
    std::size_t size_ = 0;
    std::size_t released_ = 0;  // bytes from the start given back by release_before
};

// The owned record of a view record: each field copied into the owned record's field of the
// same name (both Fields declarations list the same names in the same order).
template <class Owned, class View>
Owned owned_copy(const View& view);

void copy_value(std::uint32_t from, std::uint32_t& to) { to = from; }
void copy_value(std::span<const std::uint8_t> from, std::vector<std::uint8_t>& to) {
    to.assign(from.begin(), from.end());
}
template <class View, class Owned>
void copy_value(const std::vector<View>& from, std::vector<Owned>& to) {
    to.reserve(from.size());
    for (const View& element : from) to.push_back(owned_copy<Owned>(element));
}

template <class Owned, class View>
Owned owned_copy(const View& view) {
    static_assert(field_names<Owned>() == field_names<View>());
    Owned owned;
    std::apply(
        [&](const auto&... to) {
            std::apply([&](const auto&... from) { (copy_value(view.*(from.member), owned.*(to.member)), ...); },
                       Fields<View>::fields);
        },
        Fields<Owned>::fields);
    return owned;
}

}  // namespace

struct PackageView::State {
    FileMapping mapping;  // map_file only
    std::span<const std::uint8_t> bytes;
    wire_io::MessageWords message;  // borrows `bytes` when aligned, else an aligned copy of the message
    Application records;            // tiles left empty
    std::vector<TileImageView> tiles;
};

PackageView::PackageView(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PackageView::PackageView(PackageView&&) noexcept = default;
PackageView& PackageView::operator=(PackageView&&) noexcept = default;
PackageView::~PackageView() = default;

Result<PackageView> PackageView::open(std::unique_ptr<State> state) {
    // A mapped file gives back what lies behind each decoded tile's data.
    FileMapping& mapping = state->mapping;
    const std::function<void(const TileImageView&)> release_behind = [&mapping](const TileImageView& tile) {
        for (const SegmentView& segment : tile.segments) mapping.release_before(segment.data.data());
    };
    auto message = read_package(state->bytes, state->records, state->tiles, release_behind, mapping.descriptor());
    mapping.close_descriptor();
    if (!message) return std::unexpected(std::move(message.error()));
    state->message = std::move(*message);
    return PackageView(std::move(state));
}

Result<PackageView> PackageView::read(std::span<const std::uint8_t> bytes) {
    auto state = std::make_unique<State>();
    state->bytes = bytes;
    return open(std::move(state));
}

Result<PackageView> PackageView::map_file(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    if (auto mapped = state->mapping.map(path); !mapped) return std::unexpected(std::move(mapped.error()));
    state->bytes = state->mapping.bytes();
    return open(std::move(state));
}

std::span<const std::uint8_t> PackageView::bytes() const noexcept { return state_->bytes; }

const Application& PackageView::records() const noexcept { return state_->records; }

std::span<const TileImageView> PackageView::tiles() const noexcept { return state_->tiles; }

void PackageView::release(std::span<const std::uint8_t> bytes) const noexcept { state_->mapping.release(bytes); }

Result<std::vector<std::uint8_t>> PackageView::tile_image(std::uint32_t physical_tile) const {
    return qor_package::tile_image(tiles(), physical_tile);
}

Application PackageView::to_application() const {
    Application app = state_->records;
    copy_value(state_->tiles, app.tiles);
    return app;
}

}  // namespace qor_package
