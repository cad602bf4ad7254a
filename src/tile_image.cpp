// The memory image of one tile, rebuilt from its segments.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "invalid_messages.hpp"
#include "package_core.hpp"
#include "qor_package/log.hpp"
#include "qor_package/model.hpp"

namespace qor_package {

template <TileRecord Tile>
Result<std::vector<std::uint8_t>> tile_image(std::span<const Tile> tiles, std::uint32_t physical_tile) {
    const auto tile =
        std::find_if(tiles.begin(), tiles.end(), [&](const Tile& t) { return t.physical_tile == physical_tile; });
    if (tile == tiles.end()) return std::unexpected(invalid::make<InvalidRule::unknown_tile>(physical_tile));
    const auto& segments = tile->segments;
    if (segments.empty()) return std::unexpected(invalid::make<InvalidRule::tile_has_no_loadable_segments>());

    const std::uint32_t load_base =
        std::min_element(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
            return a.address < b.address;
        })->address;

    // Sizes are computed in 64 bits so that a package validation would reject can never wrap
    // into a wrong (short) image; such a package fails here instead of writing out of bounds.
    std::uint64_t image_size = 0;
    for (const auto& segment : segments) {
        const std::uint64_t end = std::uint64_t{segment.address - load_base} + segment.memory_size;
        if (end > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(
                invalid::make<InvalidRule::segment_beyond_address_space>(segment.address, physical_tile));
        }
        image_size = std::max(image_size, end);
    }
    for (const auto& segment : segments) {
        if (segment.data.size() > image_size - (segment.address - load_base)) {
            return std::unexpected(
                invalid::make<InvalidRule::segment_data_beyond_image>(segment.address, physical_tile,
                                                                      segment.data.size()));
        }
    }

    // When the segments' data lie in ascending address order without overlapping (as in every
    // package written in address order), the image is assembled front to back and each byte
    // is written once: zeros for the gaps, then the data. Otherwise it is zero-filled first
    // and the data copied in list order, so that where data overlap (only in a package that
    // validation rejects) the later segment wins.
    bool in_order = true;
    std::uint64_t data_end = 0;
    for (const auto& segment : segments) {
        if (segment.data.empty()) continue;
        const std::uint64_t offset = segment.address - load_base;
        if (offset < data_end) {
            in_order = false;
            break;
        }
        data_end = offset + segment.data.size();
    }

    std::vector<std::uint8_t> image;
    if (in_order) {
        image.reserve(static_cast<std::size_t>(image_size));
    } else {
        image.assign(static_cast<std::size_t>(image_size), 0);
    }
    if (log::enabled(log::Level::trace)) {
        log::emit(log::Level::trace, "reconstructing tile image",
                  {{"physical_tile", std::uint64_t{physical_tile}},
                   {"load_base", fmt::format("0x{:x}", load_base)},
                   {"image_bytes", std::uint64_t{image_size}}});
    }
    if (in_order) {
        for (const auto& segment : segments) {
            if (segment.data.empty()) continue;
            image.resize(segment.address - load_base);
            image.insert(image.end(), segment.data.begin(), segment.data.end());
        }
        image.resize(static_cast<std::size_t>(image_size));
        return image;
    }
    for (const auto& segment : segments) {
        if (!segment.data.empty()) {
            std::memcpy(image.data() + (segment.address - load_base), segment.data.data(), segment.data.size());
        }
    }
    return image;
}

template Result<std::vector<std::uint8_t>> tile_image(std::span<const TileImage>, std::uint32_t);
template Result<std::vector<std::uint8_t>> tile_image(std::span<const TileImageView>, std::uint32_t);

Result<std::vector<std::uint8_t>> detail::application_tile_image(const Application& app, std::uint32_t physical_tile) {
    return tile_image(std::span<const TileImage>(app.tiles), physical_tile);
}

}  // namespace qor_package
