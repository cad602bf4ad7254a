// PackageView: the package reader of package_reader.cpp run with tiles whose segment data stay
// in the message, over the caller's bytes or a read-only mapping of a file.
#include "qor_package/package_view.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "package_core.hpp"
#include "wire_io.hpp"

namespace qor_package {

namespace {

PackageError os_error(int code = errno) { return PackageError::io(std::error_code(code, std::generic_category())); }

// A read-only private mapping of a whole file; empty for an empty file.
class FileMapping {
public:
    FileMapping() = default;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping() {
        if (address_ != nullptr) ::munmap(address_, size_);
    }

    [[nodiscard]] Result<void> map(const std::filesystem::path& path) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::unexpected(os_error());
        // The mapping keeps the file's pages; the descriptor is not needed after mmap.
        const auto result = map_descriptor(fd);
        ::close(fd);
        return result;
    }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(address_), size_};
    }

private:
    Result<void> map_descriptor(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return std::unexpected(os_error());
        if (S_ISDIR(status.st_mode)) return std::unexpected(os_error(EISDIR));
        // Pipes and devices have no size to map; mmap itself refuses a pipe with ENODEV.
        if (!S_ISREG(status.st_mode)) return std::unexpected(os_error(ENODEV));
        if (status.st_size == 0) return {};  // mmap refuses a length of 0; nothing to map
        const auto size = static_cast<std::size_t>(status.st_size);

        // Where the page cache holds a file in 2 MiB folios, the kernel maps a whole folio
        // on the first read of any byte in it, as long as the mapping lies on a 2 MiB
        // boundary of the file: decoding, which reads one page per tile, would then map the
        // whole file. One page past such a boundary the kernel maps pages (and the few
        // around each that it maps ahead), so what the view costs follows what it reads.
        // The place is reserved first, then the file mapped over it.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t reserved_size = size + huge_page + page;
        void* reserved = ::mmap(nullptr, reserved_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED) return std::unexpected(os_error());
        const auto reserved_begin = reinterpret_cast<std::uintptr_t>(reserved);
        const std::uintptr_t begin = ((reserved_begin + huge_page - 1) & ~(huge_page - 1)) + page;
        void* address =
            ::mmap(reinterpret_cast<void*>(begin), size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
        if (address == MAP_FAILED) {
            const int code = errno;
            ::munmap(reserved, reserved_size);
            return std::unexpected(os_error(code));
        }
        const std::uintptr_t end = (begin + size + page - 1) & ~(page - 1);
        ::munmap(reserved, begin - reserved_begin);
        ::munmap(reinterpret_cast<void*>(end), reserved_begin + reserved_size - end);
        address_ = address;
        size_ = size;
        return {};
    }

    static constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

    void* address_ = nullptr;
    std::size_t size_ = 0;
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
    auto message = read_package(state->bytes, state->records, state->tiles);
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

Result<std::vector<std::uint8_t>> PackageView::tile_image(std::uint32_t physical_tile) const {
    return qor_package::tile_image(tiles(), physical_tile);
}

Application PackageView::to_application() const {
    Application app = state_->records;
    copy_value(state_->tiles, app.tiles);
    return app;
}

}  // namespace qor_package
