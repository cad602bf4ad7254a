// A set of physical tile numbers as users write it on the command line: numbers and
// inclusive ranges separated by commas, "0-63,100,200-207". Used to look at part of a device.
//
//   auto selection = TileSelection::parse("0-63,100");     // std::expected<TileSelection, std::string>
//   TileSelection missing = selection->missing_from(report.tiles);
//   if (!missing.empty()) fail(fmt::format("tiles not in the report: {}", missing.to_string()));
//   selection->keep_in(report.tiles);                      // drops the other tiles, keeps the order
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_package::cli {

class TileSelection {
public:
    TileSelection() = default;

    // Parses a list such as "0-63,100,200-207": no spaces, each range from low to high; entries
    // may overlap. The error names the entry that is wrong, for a usage message.
    [[nodiscard]] static std::expected<TileSelection, std::string> parse(std::string_view text);

    [[nodiscard]] bool empty() const noexcept { return ranges_.empty(); }
    [[nodiscard]] bool contains(std::uint32_t tile) const noexcept;

    // The selection in the notation it is parsed from, sorted and merged ("0-63,100,200-207");
    // past `limit` ranges, the rest as ",...".
    [[nodiscard]] std::string to_string(std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

    // The selected tiles that no element of `tiles` (anything with a `physical_tile`) holds.
    template <class Tile>
    [[nodiscard]] TileSelection missing_from(const std::vector<Tile>& tiles) const {
        std::vector<std::uint32_t> present;
        present.reserve(tiles.size());
        for (const Tile& tile : tiles) present.push_back(tile.physical_tile);
        return without(std::move(present));
    }

    // The selected numbers that `present` (any order, repeats allowed) lacks.
    [[nodiscard]] TileSelection without(std::vector<std::uint32_t> present) const;

    // Keeps the elements of `tiles` whose physical tile is selected, in their order.
    template <class Tile>
    void keep_in(std::vector<Tile>& tiles) const {
        std::erase_if(tiles, [this](const Tile& tile) { return !contains(tile.physical_tile); });
    }

    friend bool operator==(const TileSelection&, const TileSelection&) = default;

private:
    struct Range {
        std::uint32_t first;
        std::uint32_t last;
        friend bool operator==(const Range&, const Range&) = default;
    };

    std::vector<Range> ranges_;  // sorted, disjoint and not adjacent
};

}  // namespace qor_package::cli
