// The text and CSV forms of `qor-package size --by`, `size OLD NEW` and `size --map` (their
// JSON forms are the records of memory_map.hpp, json_codec.hpp).
//
//   package      demo.qpkg
//   memory       16 tiles of 0x9c000 bytes: 983,040 bytes held (9.6%), 9,240,576 free
//
//     symbol                         use        bytes   share  tiles
//     [free]                         free   9,240,576   90.4%     16
//     conv2d_3x3_f16                 symbol    32,768    0.3%     16
//     [segment 0x4c000 flags 0x5]    segment    4,096    0.0%     16
//     total                                10,223,616  100.0%
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <qor_package/memory_map.hpp>
#include <qor_package/package_size.hpp>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/table.hpp>

namespace qor_package {

// A key as the tables show it: a name as it is, a segment as "[segment 0x4c000 flags 0x5]",
// a whole use as "[free]".
[[nodiscard]] std::string memory_key_label(const MemoryKey& key);

// The rows of `map` (by tile: its tiles), the first `top` of them when given; text adds the
// device's figures above, the total and the overlaps below. `file` names the package.
void write_memory_map(const DeviceMemoryMap& map, std::string_view file, std::optional<std::uint64_t> top,
                      TableForm form, ByteSink& out);

// Text: the parts, tiles and keys that changed (the first `top` of each when given), each
// table with its total; CSV: every entry as `table,key,old_bytes,new_bytes,delta_bytes`, with
// the tables "part", "tile" and the keys' uses, and "total" rows.
void write_memory_diff(const MemoryMapDiff& diff, std::string_view old_file, std::string_view new_file,
                       std::optional<std::uint64_t> top, TableForm form, ByteSink& out);

// One tile's ranges in address order, then its overlaps (text only).
void write_tile_memory_map(const TileMemoryMap& map, std::string_view file, TableForm form, ByteSink& out);

// The tiles of `size` as CSV: the columns of TileMemory.
void write_size_csv(const PackageSize& size, ByteSink& out);

}  // namespace qor_package
