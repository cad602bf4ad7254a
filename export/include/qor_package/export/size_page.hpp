// A package's tile memory as one HTML page that opens from disk with no server and no
// network: a grid of every tile coloured by how full it is (or, against an old package, by how
// much it changed), a click opening the tile's address map drawn to scale, and the largest keys
// of the device as a sortable table. Script, styles and data are all inside the file; the
// page's script and styles are export/html/size.*, embedded at build time.
//
// For tests and scripts the page holds its data as
// <script type="application/json" id="qor-size-data">: {"generator", "file", "old_file" (null
// without an old package), "maps_bytes" (of the packed maps, inflated), "size": what `size --json --by BY [--tiles LIST] PACKAGE` prints,
// "diff": what `size --json --by BY [--tiles LIST] OLD PACKAGE` prints, or null}; every '<', '>'
// and '&' in it is written as a \u escape. The tiles' address maps, which would be too large as
// JSON for a full device, are packed (see size_page.cpp) in <script id="qor-size-maps"> with
// their names in <script type="application/json" id="qor-size-names">. The script sets
// document.body.dataset.ready once everything is drawn, and window.qorSize.rangeAt(tile,
// address) gives the range of the map that holds an address ({address, size, use, name,
// segment, flags}, or null).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <qor_package/error.hpp>
#include <qor_package/memory_map.hpp>
#include <qor_package/package_view.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

// The names the page gives its packages.
struct SizePageFiles {
    std::string package;
    std::string old_package;  // with an old package
};

struct SizePageStats {
    std::uint64_t bytes = 0;  // of the page
};

// Writes the page of `package` (against `old_package` when not null), its rows by `by`, of the
// tiles `tiles` selects (every tile when null). Fails, before writing anything, with what
// device_memory_map and compare_memory return.
[[nodiscard]] std::expected<SizePageStats, PackageError> write_size_page(const PackageView& package,
                                                                         const PackageView* old_package,
                                                                         MemoryGrouping by, const TileSelection* tiles,
                                                                         const SizePageFiles& files, ByteSink& sink);

}  // namespace qor_package
