// A set of physical tile numbers, to look at part of a device: parsed from the notation users
// write ("0-63,100,200-207": numbers and inclusive ranges separated by commas) or made from a
// list of numbers. The analyses of profile reports take one (profile_walk.hpp), and so do the
// tool's --tiles and the Python module's tiles=.
//
//   auto selection = qor_package::TileSelection::parse("0-63,100");   // std::expected<..., std::string>
//   if (!selection) usage_error(selection.error());                    // names the entry that is wrong
//   qor_package::TileSelection missing = selection->missing_from(report.tiles);
//   missing.to_string();                                               // "100" when the report lacks it
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_package {

// The ranges a message shows of a selection (to_string's limit): enough to act on, short
// enough for one line.
inline constexpr std::size_t shown_ranges = 16;

class TileSelection {
public:
    // Selects nothing.
    TileSelection() = default;

    // Parses a list such as "0-63,100,200-207": no spaces, each range from low to high; entries
    // may overlap. The error names the entry that is wrong, for a usage message.
    [[nodiscard]] static std::expected<TileSelection, std::string> parse(std::string_view text);

    // The tiles listed, in any order, repeats allowed.
    [[nodiscard]] static TileSelection of(std::span<const std::uint32_t> tiles);

    [[nodiscard]] bool empty() const noexcept { return ranges_.empty(); }
    [[nodiscard]] bool contains(std::uint32_t tile) const noexcept;

    // The selection in the notation it is parsed from, sorted and merged ("0-63,100,200-207");
    // past `limit` ranges, the rest as ",...". With another `separator` (", " for prose:
    // "0-63, 100, 200-207").
    [[nodiscard]] std::string to_string(std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                        std::string_view separator = ",") const;

    // The selected tiles that no element of `tiles` (a range of anything with a
    // `physical_tile`) holds.
    template <class Tiles>
    [[nodiscard]] TileSelection missing_from(const Tiles& tiles) const {
        std::vector<std::uint32_t> present;
        present.reserve(std::size(tiles));
        for (const auto& tile : tiles) present.push_back(tile.physical_tile);
        return without(std::move(present));
    }

    // The selected tiles that are not among `tiles` (physical tile numbers, any order).
    [[nodiscard]] TileSelection without(std::vector<std::uint32_t> tiles) const;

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

    // Sorts and merges overlapping or adjacent ranges.
    void normalize();

    std::vector<Range> ranges_;  // sorted, disjoint and not adjacent
};

}  // namespace qor_package

#pragma GCC visibility pop
