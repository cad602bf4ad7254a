// What holds each byte of a tile's memory: the window from tile_memory_base to tile_memory_end
// (model.hpp) cut into ranges, each byte in exactly one; and the same summed over the device by
// tile, segment, binding, region or symbol, and compared between two packages.
//
//   auto view = qor_package::PackageView::map_file("app.qpkg");
//   auto map = qor_package::memory_map(*view, 3);
//   for (const qor_package::MemoryRange& range : map->ranges) {
//       // range.address, range.size, range.use (input ... free), range.name, range.segment
//   }
//   auto by_symbol = qor_package::device_memory_map(*view, qor_package::MemoryGrouping::symbol);
//   // by_symbol->rows: bytes per symbol, the rest one row per use; by_symbol->tiles: each tile's
//
// Who holds a byte. The claims on a tile, in this order; the first that covers a byte holds it:
//   1. binding slices on the tile (`tile_address`, `size`), of inputs, then outputs, then
//      weights, each list in its order and each binding's slices in theirs (use input, output
//      or weight; named by the binding);
//   2. debug regions of the tile and those of every tile (physical_tile 0xFFFFFFFF), in the
//      list's order (use region; named by the region);
//   3. within a segment, the debug symbol that starts at or before the byte in the same
//      segment: a symbol's extent runs from its address to the next symbol's or to the
//      segment's end, as `nm --size-sort` estimates sizes (use symbol; named by the symbol; of
//      symbols at one address the first listed takes the extent, the others none);
//   4. the rest of a segment: bytes before its first symbol, or of a segment with none (use
//      segment; no name);
//   5. bytes that nothing above covers (use free).
// Slices and regions are clipped to the window (regions need not lie inside it); empty ones
// claim nothing. Every range also says which segment of the tile covers it, if one does: a
// binding whose slice lies in a segment (weights loaded with the image) shows so, and the bytes
// of the ranges with a segment add up to package_size's used_bytes for the tile.
//
// Overlaps: a slice or region that covers bytes an earlier claim holds yields them and is
// reported in `overlaps` (which claim, how many bytes, who holds the first of them); no byte
// is counted twice. Symbols' extents are estimates and never overlap anything.
//
// Every function here reads the view's records, never its segment data. Time: O(c log c) per
// tile for its c slices, regions and segments, plus the symbols inside its segments.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qor_package/error.hpp"
#include "qor_package/fields.hpp"
#include "qor_package/package_view.hpp"
#include "qor_package/tile_selection.hpp"

namespace qor_package {

// What holds a range, in the order of the claims above.
enum class MemoryUse : std::uint8_t { input = 0, output = 1, weight = 2, region = 3, symbol = 4, segment = 5, free = 6 };
template <>
struct Enumerants<MemoryUse> {
    static constexpr std::string_view name = "MemoryUse";
    static constexpr std::array<std::string_view, 7> names{"input",  "output",  "weight", "region",
                                                           "symbol", "segment", "free"};
};

// One range of a tile's window and what holds it.
struct MemoryRange {
    std::uint32_t address = 0;  // its first byte
    std::uint32_t size = 0;
    MemoryUse use = MemoryUse::free;
    std::string name;                      // the binding's, region's or symbol's; "" for segment and free
    std::optional<std::uint32_t> segment;  // the address of the tile's segment that covers the range
    std::uint32_t flags = 0;               // that segment's flags; 0 without one

    friend bool operator==(const MemoryRange&, const MemoryRange&) = default;
};
template <>
struct Fields<MemoryRange> {
    static constexpr std::string_view name = "MemoryRange";
    static constexpr std::tuple fields{
        field("address", &MemoryRange::address), field("size", &MemoryRange::size), field("use", &MemoryRange::use),
        field("name", &MemoryRange::name), field("segment", &MemoryRange::segment),
        field("flags", &MemoryRange::flags)};
};

// A slice or region that yields bytes to an earlier claim.
struct MemoryOverlap {
    MemoryUse use = MemoryUse::input;  // input, output, weight or region
    std::string name;
    MemoryUse held_by_use = MemoryUse::input;  // the claim that holds the first byte yielded
    std::string held_by;
    std::uint64_t bytes = 0;         // the bytes yielded
    std::uint64_t tiles = 0;         // the tiles where some are: 1 in a tile's map
    std::uint32_t first_tile = 0;    // the first such tile, in package order
    std::uint32_t first_address = 0; // the first byte yielded there

    friend bool operator==(const MemoryOverlap&, const MemoryOverlap&) = default;
};
template <>
struct Fields<MemoryOverlap> {
    static constexpr std::string_view name = "MemoryOverlap";
    static constexpr std::tuple fields{
        field("use", &MemoryOverlap::use), field("name", &MemoryOverlap::name),
        field("held_by_use", &MemoryOverlap::held_by_use), field("held_by", &MemoryOverlap::held_by),
        field("bytes", &MemoryOverlap::bytes), field("tiles", &MemoryOverlap::tiles),
        field("first_tile", &MemoryOverlap::first_tile), field("first_address", &MemoryOverlap::first_address)};
};

struct TileMemoryMap {
    std::uint32_t physical_tile = 0;
    // The whole window in address order, without gaps; neighbours differ in use, name or
    // segment (a binding's adjacent slices make one range).
    std::vector<MemoryRange> ranges;
    // In the order of the claims that yield.
    std::vector<MemoryOverlap> overlaps;

    friend bool operator==(const TileMemoryMap&, const TileMemoryMap&) = default;
};
template <>
struct Fields<TileMemoryMap> {
    static constexpr std::string_view name = "TileMemoryMap";
    static constexpr std::tuple fields{field("physical_tile", &TileMemoryMap::physical_tile),
                                       field("ranges", &TileMemoryMap::ranges),
                                       field("overlaps", &TileMemoryMap::overlaps)};
};

// The memory map of tile `physical_tile` of the package.
// Errors: Invalid (unknown tile).
[[nodiscard]] Result<TileMemoryMap> memory_map(const PackageView& package, std::uint32_t physical_tile);

// Calls `visit` with the memory map of each tile that `tiles` selects (every tile when none), in
// package order; the map is valid during the call only (its storage is reused). Cheaper than a
// memory_map() per tile: the package's records are indexed once.
// Errors: Invalid (a selected tile that the package lacks: "tiles not in the package: 3,8-9").
[[nodiscard]] Result<void> for_each_memory_map(const PackageView& package, const TileSelection* tiles,
                                               const std::function<void(const TileMemoryMap&)>& visit);

// How the device's bytes are summed. The names are the words the tool takes (`--by symbol`).
enum class MemoryGrouping : std::uint8_t { tile = 0, segment = 1, binding = 2, region = 3, symbol = 4 };
template <>
struct Enumerants<MemoryGrouping> {
    static constexpr std::string_view name = "MemoryGrouping";
    static constexpr std::array<std::string_view, 5> names{"tile", "segment", "binding", "region", "symbol"};
};

// What a row sums. By binding, region or symbol: a row per name of that use (a region's
// name gathers it from every tile) and, by symbol, a row per segment (address and flags) for
// its bytes without a symbol; by segment: a row per segment, whatever holds its bytes. Every
// other byte falls in one row per use, with no name and no segment.
struct MemoryKey {
    MemoryUse use = MemoryUse::free;
    std::string name;
    std::optional<std::uint32_t> segment;  // a segment's address, for the rows of segments
    std::uint32_t flags = 0;               // that segment's flags

    friend bool operator==(const MemoryKey&, const MemoryKey&) = default;
    friend auto operator<=>(const MemoryKey&, const MemoryKey&) = default;
};
template <>
struct Fields<MemoryKey> {
    static constexpr std::string_view name = "MemoryKey";
    static constexpr std::tuple fields{field("use", &MemoryKey::use), field("name", &MemoryKey::name),
                                       field("segment", &MemoryKey::segment), field("flags", &MemoryKey::flags)};
};

struct MemoryRow {
    MemoryKey key;
    std::uint64_t bytes = 0;
    std::uint64_t tiles = 0;  // the tiles where it holds a byte
    double share = 0;         // bytes as a fraction of the chosen tiles' windows

    friend bool operator==(const MemoryRow&, const MemoryRow&) = default;
};
template <>
struct Fields<MemoryRow> {
    static constexpr std::string_view name = "MemoryRow";
    static constexpr std::tuple fields{field("key", &MemoryRow::key), field("bytes", &MemoryRow::bytes),
                                       field("tiles", &MemoryRow::tiles), field("share", &MemoryRow::share)};
};

// Bytes by use: of a tile's window, or of the chosen tiles'.
struct MemoryUseBytes {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t weight = 0;
    std::uint64_t region = 0;
    std::uint64_t symbol = 0;
    std::uint64_t segment = 0;
    std::uint64_t free = 0;
    std::uint64_t held = 0;          // all but free
    std::uint64_t in_segments = 0;   // covered by a segment, whatever holds them: package_size's used_bytes

    friend bool operator==(const MemoryUseBytes&, const MemoryUseBytes&) = default;
};
template <>
struct Fields<MemoryUseBytes> {
    static constexpr std::string_view name = "MemoryUseBytes";
    static constexpr std::tuple fields{
        field("input", &MemoryUseBytes::input),     field("output", &MemoryUseBytes::output),
        field("weight", &MemoryUseBytes::weight),   field("region", &MemoryUseBytes::region),
        field("symbol", &MemoryUseBytes::symbol),   field("segment", &MemoryUseBytes::segment),
        field("free", &MemoryUseBytes::free),       field("held", &MemoryUseBytes::held),
        field("in_segments", &MemoryUseBytes::in_segments)};
};

struct TileMemoryUse {
    std::uint32_t physical_tile = 0;
    MemoryUseBytes bytes;

    friend bool operator==(const TileMemoryUse&, const TileMemoryUse&) = default;
};
template <>
struct Fields<TileMemoryUse> {
    static constexpr std::string_view name = "TileMemoryUse";
    static constexpr std::tuple fields{field("physical_tile", &TileMemoryUse::physical_tile),
                                       field("bytes", &TileMemoryUse::bytes)};
};

struct DeviceMemoryMap {
    MemoryGrouping by = MemoryGrouping::symbol;
    std::uint64_t window_bytes = 0;  // the chosen tiles' windows
    MemoryUseBytes bytes;            // of the chosen tiles
    // By bytes descending, equal ones by key ascending; they add up to window_bytes. None by
    // tile: `tiles` are its rows.
    std::vector<MemoryRow> rows;
    // Each chosen tile, the fullest (most bytes.held) first, equal ones by physical_tile.
    std::vector<TileMemoryUse> tiles;
    // Of the chosen tiles, one per yielding claim's key and holder's key, in the order first met.
    std::vector<MemoryOverlap> overlaps;

    friend bool operator==(const DeviceMemoryMap&, const DeviceMemoryMap&) = default;
};
template <>
struct Fields<DeviceMemoryMap> {
    static constexpr std::string_view name = "DeviceMemoryMap";
    static constexpr std::tuple fields{
        field("by", &DeviceMemoryMap::by),       field("window_bytes", &DeviceMemoryMap::window_bytes),
        field("bytes", &DeviceMemoryMap::bytes), field("rows", &DeviceMemoryMap::rows),
        field("tiles", &DeviceMemoryMap::tiles), field("overlaps", &DeviceMemoryMap::overlaps)};
};

// The memory maps of every tile of the package, or of the tiles `tiles` selects, summed by `by`.
// Errors: Invalid (a selected tile that the package lacks: "tiles not in the package: 3,8-9").
[[nodiscard]] Result<DeviceMemoryMap> device_memory_map(const PackageView& package, MemoryGrouping by,
                                                        const TileSelection* tiles = nullptr);

// One figure of two packages. delta_bytes = new_bytes - old_bytes.
struct MemoryKeyDelta {
    MemoryKey key;
    std::uint64_t old_bytes = 0;
    std::uint64_t new_bytes = 0;
    std::int64_t delta_bytes = 0;

    friend bool operator==(const MemoryKeyDelta&, const MemoryKeyDelta&) = default;
};
template <>
struct Fields<MemoryKeyDelta> {
    static constexpr std::string_view name = "MemoryKeyDelta";
    static constexpr std::tuple fields{
        field("key", &MemoryKeyDelta::key), field("old_bytes", &MemoryKeyDelta::old_bytes),
        field("new_bytes", &MemoryKeyDelta::new_bytes), field("delta_bytes", &MemoryKeyDelta::delta_bytes)};
};

// A total of two packages, or a part of package_size's (package_size.hpp).
struct ByteDelta {
    std::string name;
    std::uint64_t old_bytes = 0;
    std::uint64_t new_bytes = 0;
    std::int64_t delta_bytes = 0;

    friend bool operator==(const ByteDelta&, const ByteDelta&) = default;
};
template <>
struct Fields<ByteDelta> {
    static constexpr std::string_view name = "ByteDelta";
    static constexpr std::tuple fields{
        field("name", &ByteDelta::name), field("old_bytes", &ByteDelta::old_bytes),
        field("new_bytes", &ByteDelta::new_bytes), field("delta_bytes", &ByteDelta::delta_bytes)};
};

// A tile's held bytes (MemoryUseBytes::held) in two packages; 0 where a package lacks the tile.
struct TileMemoryDelta {
    std::uint32_t physical_tile = 0;
    std::uint64_t old_bytes = 0;
    std::uint64_t new_bytes = 0;
    std::int64_t delta_bytes = 0;
    bool in_old = false;
    bool in_new = false;

    friend bool operator==(const TileMemoryDelta&, const TileMemoryDelta&) = default;
};
template <>
struct Fields<TileMemoryDelta> {
    static constexpr std::string_view name = "TileMemoryDelta";
    static constexpr std::tuple fields{
        field("physical_tile", &TileMemoryDelta::physical_tile), field("old_bytes", &TileMemoryDelta::old_bytes),
        field("new_bytes", &TileMemoryDelta::new_bytes), field("delta_bytes", &TileMemoryDelta::delta_bytes),
        field("in_old", &TileMemoryDelta::in_old), field("in_new", &TileMemoryDelta::in_new)};
};

// Where two packages' bytes differ: the file by part, each tile's memory, and the keys of `by`.
// Each list holds every entry of either package, by |delta_bytes| descending, equal ones by
// name, tile or key ascending; the totals are the lists' sums (the file's bytes, the tiles'
// held bytes, the chosen tiles' windows).
struct MemoryMapDiff {
    MemoryGrouping by = MemoryGrouping::symbol;
    ByteDelta file;  // "file": the packages' bytes
    std::vector<ByteDelta> parts;
    ByteDelta held;  // "held": the tiles' held bytes
    std::vector<TileMemoryDelta> tiles;
    ByteDelta window;  // "window": the chosen tiles' windows
    std::vector<MemoryKeyDelta> rows;  // none by tile

    friend bool operator==(const MemoryMapDiff&, const MemoryMapDiff&) = default;
};
template <>
struct Fields<MemoryMapDiff> {
    static constexpr std::string_view name = "MemoryMapDiff";
    static constexpr std::tuple fields{
        field("by", &MemoryMapDiff::by),       field("file", &MemoryMapDiff::file),
        field("parts", &MemoryMapDiff::parts), field("held", &MemoryMapDiff::held),
        field("tiles", &MemoryMapDiff::tiles), field("window", &MemoryMapDiff::window),
        field("rows", &MemoryMapDiff::rows)};
};

// What changed from `old_package` to `new_package`: package_size's parts, each tile's held
// bytes, and device_memory_map's rows by `by`, over the tiles `tiles` selects (all of either
// package when none; a selected tile may be in one package only).
// Errors: those of package_size; Invalid (a selected tile in neither package).
[[nodiscard]] Result<MemoryMapDiff> compare_memory(const PackageView& old_package, const PackageView& new_package,
                                                   MemoryGrouping by, const TileSelection* tiles = nullptr);

}  // namespace qor_package

#pragma GCC visibility pop
