/*
 * Prints a package's size as plain text: the file's total, a table of its parts, then the tile
 * memory of the device with a table of single tiles. write_size_text fixes that order, and both
 * helpers append formatted lines to the same sink and keep no state. The byte counts arrive ready
 * in PackageSize; only the shares and the number of tiles left out are worked out here.
 */
#include <qor_package/export/package_size_format.hpp>

#include <fmt/format.h>

#include <qor_package/export/number_format.hpp>
#include <qor_package/text.hpp>

namespace qor_package {

namespace {

void write_parts(const PackageSize& size, ByteSink& out) {
    out.append(fmt::format("  {:<22}  {:>13}  {:>6}\n", "part", "bytes", "share"));
    for (const SizePart& part : size.parts) {
        out.append(fmt::format("  {:<22}  {:>13}  {:>6}\n", part.name, with_thousands(part.bytes),
                               percent(part.bytes, size.file_bytes)));
    }
}

void write_tiles(const PackageSize& size, ByteSink& out) {
    const DeviceMemory& device = size.device;
    // The share here is of window_bytes, while the rows below measure each tile against
    // tile_memory_size.
    out.append(fmt::format("tile memory  {} tiles of 0x{:x} bytes: {} bytes used ({}), {} free, {} data bytes, "
                           "{} segments\n",
                           device.tiles, tile_memory_size, with_thousands(device.used_bytes),
                           percent(device.used_bytes, device.window_bytes), with_thousands(device.free_bytes),
                           with_thousands(device.data_bytes), device.segments));
    // Without listed tiles the summary stands alone, even when device.tiles is not zero.
    if (size.tiles.empty()) return;
    out.append(fmt::format("\n  {:>10}  {:>9}  {:>6}  {:>9}  {:>12}  {:>9}  {:>8}\n", "tile", "used", "used%", "free",
                           "largest free", "data", "segments"));
    for (const TileMemory& tile : size.tiles) {
        out.append(fmt::format("  {:>10}  {:>9}  {:>6}  {:>9}  {:>12}  {:>9}  {:>8}\n", tile.physical_tile,
                               with_thousands(tile.used_bytes), percent(tile.used_bytes, tile_memory_size),
                               with_thousands(tile.free_bytes), with_thousands(tile.largest_free_bytes),
                               with_thousands(tile.data_bytes), tile.segments));
    }
    // The list may be shorter than the device: 20 listed of 120 gives "... 100 more tiles". The
    // test also keeps the unsigned subtraction from wrapping.
    if (size.tiles.size() < size.device.tiles) {
        out.append(fmt::format("  ... {} more tiles\n", size.device.tiles - size.tiles.size()));
    }
}

}  // namespace

void write_size_text(const PackageSize& size, std::string_view file, ByteSink& out) {
    out.append(fmt::format("package      {} ({} bytes)\n\n", escape_text(file, TextEscape::terminal), with_thousands(size.file_bytes)));
    write_parts(size, out);
    out.append("\n");
    write_tiles(size, out);
}

}  // namespace qor_package
