// Where a package's bytes go, and how full its tiles' memory is.
//
//   auto view = qor_package::PackageView::map_file("app.qpkg");
//   auto size = qor_package::package_size(*view);
//   for (const qor_package::SizePart& part : size->parts) {
//       // part.name, part.bytes; together they are size->file_bytes
//   }
//   const qor_package::TileMemory& fullest = size->tiles.front();
//
// The parts of the file. Every word of the message is counted once, in the part of the field
// whose pointer reaches it first (a struct's data and pointer sections, a list's tag and
// elements, a text or byte list with its terminating NUL and its padding to a whole word), in
// this order:
//   header                the root struct (format version, tile memory window and its
//                         pointers), the compiler_version and target texts
//   segment_records       the tile list (its tag and every tile's struct) and each tile's
//                         segment list (its tag and every segment's struct)
//   segment_data          every segment's data bytes, padded to a whole word
//   bindings              inputs, outputs and weights: their lists, structs, names, dtypes,
//                         shapes and slices
//   host_exchange         the host exchange struct, its page table, attach order and calls
//                         with their names, slices and batch ends
//   entry_points          the entry point list, structs and names
//   device_config_writes  the device configuration write list
//   profile_plan          profile_tiles: plans, steps, their texts, metadata and exchange
//                         activities
//   debug                 debug symbols and regions with their names
//   framing               the segment table, the root pointer and the landing pads of far
//                         pointers (where an object lies in another segment than its pointer)
//   unreferenced          words of the message that no pointer of the format reaches: space
//                         a writer left unused, objects of pointers beyond the format's fields
//   trailing              bytes of the input after the message
// A writer of this library leaves `unreferenced` and `trailing` at 0.
//
// Tile memory: each tile's window is the range from tile_memory_base to tile_memory_end
// (model.hpp). A segment covers [address, address + memory_size) of it; a package that reads
// has every segment inside the window and none overlapping, and the figures below take the
// union of what the segments cover within the window whatever they are.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qor_package/error.hpp"
#include "qor_package/fields.hpp"
#include "qor_package/package_view.hpp"

namespace qor_package {

struct SizePart {
    std::string name;  // header, segment_records, ... as listed above
    std::uint64_t bytes = 0;

    friend bool operator==(const SizePart&, const SizePart&) = default;
};
template <>
struct Fields<SizePart> {
    static constexpr std::string_view name = "SizePart";
    static constexpr std::tuple fields{field("name", &SizePart::name), field("bytes", &SizePart::bytes)};
};

struct TileMemory {
    std::uint32_t physical_tile = 0;
    std::uint64_t used_bytes = 0;          // of the window, covered by a segment
    std::uint64_t free_bytes = 0;          // of the window, covered by none
    std::uint64_t largest_free_bytes = 0;  // the longest range of the window that no segment covers
    std::uint64_t data_bytes = 0;          // the segments' data (a segment's memory past its data is zero)
    std::uint64_t segments = 0;

    friend bool operator==(const TileMemory&, const TileMemory&) = default;
};
template <>
struct Fields<TileMemory> {
    static constexpr std::string_view name = "TileMemory";
    static constexpr std::tuple fields{
        field("physical_tile", &TileMemory::physical_tile), field("used_bytes", &TileMemory::used_bytes),
        field("free_bytes", &TileMemory::free_bytes), field("largest_free_bytes", &TileMemory::largest_free_bytes),
        field("data_bytes", &TileMemory::data_bytes), field("segments", &TileMemory::segments)};
};

// The tiles together.
struct DeviceMemory {
    std::uint64_t tiles = 0;
    std::uint64_t window_bytes = 0;  // tiles times the window's size
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t segments = 0;

    friend bool operator==(const DeviceMemory&, const DeviceMemory&) = default;
};
template <>
struct Fields<DeviceMemory> {
    static constexpr std::string_view name = "DeviceMemory";
    static constexpr std::tuple fields{
        field("tiles", &DeviceMemory::tiles), field("window_bytes", &DeviceMemory::window_bytes),
        field("used_bytes", &DeviceMemory::used_bytes), field("free_bytes", &DeviceMemory::free_bytes),
        field("data_bytes", &DeviceMemory::data_bytes), field("segments", &DeviceMemory::segments)};
};

struct PackageSize {
    std::uint64_t file_bytes = 0;  // the view's bytes: the message and anything after it
    std::vector<SizePart> parts;   // every part above, in that order, zeros included
    DeviceMemory device;
    // One per tile: the fullest (most used_bytes) first, equal ones by physical_tile ascending.
    std::vector<TileMemory> tiles;

    friend bool operator==(const PackageSize&, const PackageSize&) = default;
};
template <>
struct Fields<PackageSize> {
    static constexpr std::string_view name = "PackageSize";
    static constexpr std::tuple fields{
        field("file_bytes", &PackageSize::file_bytes), field("parts", &PackageSize::parts),
        field("device", &PackageSize::device), field("tiles", &PackageSize::tiles)};
};

// The figures of a package read in place. Segment data is not read, only the message's
// structure, and a mapped file's pages are given back behind the pass (PackageView::release).
// Errors: Capnp, should the view's bytes hold a pointer that leads outside its segment (they
// cannot once the view has read them, unless they changed since).
[[nodiscard]] Result<PackageSize> package_size(const PackageView& package);

}  // namespace qor_package

#pragma GCC visibility pop
