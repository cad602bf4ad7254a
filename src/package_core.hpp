// What Application and PackageView share: reading, validating and imaging a package, written
// once as templates over the tile record. A TileImage owns its segments' data; a
// TileImageView points into the message. Both run the same code in the same order, so they
// give the same results, the same errors and the same events, and are charged the same
// against the message limits. The templates are instantiated for these two only.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "qor_package/model.hpp"
#include "qor_package/package_view.hpp"
#include "wire_io.hpp"

namespace qor_package {

template <class Tile>
concept TileRecord = std::same_as<Tile, TileImage> || std::same_as<Tile, TileImageView>;

// Reads one package message from the start of `source` into `app` as Application::read
// describes: the "reading application package" event, the message, its header, every list
// decoded in root pointer order, validation, then the "application package read" event.
// Returns the message words, which a TileImageView's data point into. On failure `app` holds
// whatever was decoded and is to be discarded.
// `Source` is a std::span<const std::uint8_t> or a std::istream. `file`, for views only, is an
// open descriptor of the file that `source` maps from its start: the tiles' segment lists are
// then read from it with pread where they have the shape writers give them (segment_lists.hpp),
// which changes nothing in the outcome. `tile_decoded`, when set, sees each tile as soon as its
// segment list has been read from `source` (not when it came from `file`): a mapped file
// gives back what decoding touched.
template <TileRecord Tile, class Source>
[[nodiscard]] Result<wire_io::MessageWords> read_package(Source& source, BasicApplication<Tile>& app,
                                                         const std::function<void(const Tile&)>& tile_decoded = {},
                                                         int file = -1);

// Application::validate of either form.
template <TileRecord Tile>
[[nodiscard]] Result<void> validate_package(const BasicApplication<Tile>& app);

// Application::tile_image over `tiles`.
template <TileRecord Tile>
[[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::span<const Tile> tiles, std::uint32_t physical_tile);

}  // namespace qor_package
