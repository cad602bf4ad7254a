/*
 * Chooses which tiles of a profile report an analysis covers, given as positions in the report's
 * tile list, not as tile numbers. A report is first reduced to its physical tile numbers; the span
 * overload then refuses a repeated tile, refuses a selection that names a tile the report lacks,
 * and filters.
 */
#include "qor_package/profile_walk.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "invalid_messages.hpp"
#include "public_instance.hpp"

namespace qor_package {

namespace {


// The first tile in report order whose physical tile an earlier one has.
std::optional<std::uint32_t> first_repeated_tile(std::span<const std::uint32_t> tiles) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> numbered;  // physical tile, position
    numbered.reserve(tiles.size());
    for (std::uint32_t position = 0; position < tiles.size(); ++position) {
        numbered.emplace_back(tiles[position], position);
    }
    // Sorting puts equal tiles side by side, ordered by position, so a pair matching its left
    // neighbour is a repeat. For tiles 7, 3, 7, 3 the repeats are at positions 3 and 2; the
    // smaller wins and 7 is returned.
    std::ranges::sort(numbered);
    std::optional<std::uint32_t> first;  // position
    for (std::size_t i = 1; i < numbered.size(); ++i) {
        if (numbered[i].first == numbered[i - 1].first && (!first || numbered[i].second < *first)) {
            first = numbered[i].second;
        }
    }
    if (!first) return std::nullopt;
    return tiles[*first];
}

}  // namespace

std::vector<std::uint32_t> physical_tiles(const ProfileReport& report) {
    std::vector<std::uint32_t> tiles;
    tiles.reserve(report.tiles.size());
    for (const TileProfile& tile : report.tiles) tiles.push_back(tile.physical_tile);
    return tiles;
}

template <ProfileReportForm Report>
Result<std::vector<std::uint32_t>> analysed_tiles(const Report& report, const TileSelection* selection) {
    return analysed_tiles(physical_tiles(report), selection);
}

Result<std::vector<std::uint32_t>> analysed_tiles(std::span<const std::uint32_t> tiles, const TileSelection* selection) {
    if (const auto repeated = first_repeated_tile(tiles)) {
        return std::unexpected(invalid::make<InvalidRule::duplicate_tile_in_profile_report>(*repeated));
    }
    // A null selection means the whole report.
    if (selection != nullptr) {
        if (const TileSelection missing = selection->without({tiles.begin(), tiles.end()}); !missing.empty()) {
            return std::unexpected(invalid::make<InvalidRule::tiles_not_in_report>(missing.to_string(shown_ranges)));
        }
    }
    // Positions come out ascending: tiles 5, 9, 2 with 2 and 5 selected give 0, 2.
    std::vector<std::uint32_t> positions;
    positions.reserve(tiles.size());
    for (std::uint32_t position = 0; position < tiles.size(); ++position) {
        if (selection == nullptr || selection->contains(tiles[position])) positions.push_back(position);
    }
    return positions;
}

// The template's body is in this source file, so another report form needs its own instantiation
// here.
template QOR_PACKAGE_PUBLIC_INSTANCE Result<std::vector<std::uint32_t>> analysed_tiles(const ProfileReport&, const TileSelection*);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<std::vector<std::uint32_t>> analysed_tiles(const ProfileReportView&, const TileSelection*);

}  // namespace qor_package
