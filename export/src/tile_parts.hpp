// A report's tiles cut into parts of a bounded number of samples, formatted on several threads
// (ordered_jobs) and written in order: the JSON and the text summary of a report. A tile of a
// million steps is spread over the threads and never held whole; a full device's tiles of a
// few thousand steps are a part or two each.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <qor_package/ordered_jobs.hpp>
#include <qor_package/profile_walk.hpp>

namespace qor_package {

struct TilePart {
    std::size_t ordinal = 0;      // of the tile among the positions written
    std::uint32_t position = 0;   // of the tile in the report's tile list
    std::size_t begin = 0;        // its samples [begin, end)
    std::size_t end = 0;
    bool first = false;           // the tile's first part (a tile without samples has one part)
    bool last = false;            // and its last
};

// The parts of the tiles at `positions`, in order, of at most `part_samples` samples each.
// Reads the tiles' lists, not their samples.
template <ProfileReportForm Report>
[[nodiscard]] std::vector<TilePart> tile_parts(const Report& report, std::span<const std::uint32_t> positions,
                                               std::size_t part_samples) {
    const auto tiles = report_tiles(report);
    part_samples = std::max<std::size_t>(part_samples, 1);
    std::vector<TilePart> parts;
    parts.reserve(positions.size());
    for (std::size_t ordinal = 0; ordinal < positions.size(); ++ordinal) {
        const std::size_t count = tiles[positions[ordinal]].samples.size();
        std::size_t begin = 0;
        do {
            const std::size_t end = begin + std::min(part_samples, count - begin);
            parts.push_back({.ordinal = ordinal, .position = positions[ordinal], .begin = begin, .end = end,
                             .first = begin == 0, .last = end == count});
            begin = end;
        } while (begin < count);
    }
    return parts;
}

// The tiles at `positions` a part at a time: produce(part, tile, item) on up to `jobs` threads,
// take(part, tile, item) on the calling thread in order. Over a view of a mapped file the pages
// before each tile go back as its first part is taken, and the rest at the end, as for_each_tile
// does: the threads read only the tiles of the parts after it.
template <class Item, ProfileReportForm Report, class Produce, class Take>
void for_each_tile_part(const Report& report, std::span<const std::uint32_t> positions, unsigned jobs,
                        std::size_t part_samples, Produce&& produce, Take&& take) {
    const auto tiles = report_tiles(report);
    const std::vector<TilePart> parts = tile_parts(report, positions, part_samples);
    ordered_jobs<Item>(
        parts.size(), jobs,
        [&](std::size_t i, Item& item) { produce(parts[i], tiles[parts[i].position], item); },
        [&](std::size_t i, Item& item) {
            const TilePart& part = parts[i];
            if constexpr (std::same_as<Report, ProfileReportView>) {
                if (part.first) report.release_before(tiles[part.position]);
            }
            take(part, tiles[part.position], item);
        });
    if constexpr (std::same_as<Report, ProfileReportView>) report.release_all();
}

}  // namespace qor_package
