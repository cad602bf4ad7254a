/*
 * Holds a set of tile numbers as inclusive ranges, read from text or from a list of numbers. Both
 * ways of building one, parse and of, fill ranges_ in the order given and finish with normalize,
 * which leaves the ranges sorted, disjoint and not touching. The binary search in contains and the
 * forward walk in without depend on that form. The result of without comes out in the same form,
 * so it is not normalized again.
 */
#include "qor_package/tile_selection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

namespace qor_package {

namespace {

constexpr std::string_view example = "such as 0-63,100,200-207";

// from_chars stops at the first character that is not a digit, so comparing `end` with the end of
// the text refuses "12x", and a number above 4294967295 comes back as an error. `entry` serves the
// message alone.
std::expected<std::uint32_t, std::string> tile_number(std::string_view text, std::string_view entry) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '+' || error != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(fmt::format("'{}' is not a tile number or a range of them ({})", entry, example));
    }
    return value;
}

}  // namespace

std::expected<TileSelection, std::string> TileSelection::parse(std::string_view text) {
    TileSelection selection;
    // With <=, an empty text and the empty entry after a trailing comma still reach tile_number
    // and are refused there. After the last entry, begin is text.size() + 1.
    for (std::size_t begin = 0; begin <= text.size();) {
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        const std::string_view entry = text.substr(begin, comma - begin);
        const std::size_t dash = entry.find('-');
        const auto first = tile_number(entry.substr(0, dash), entry);
        if (!first) return std::unexpected(first.error());
        auto last = first;
        if (dash != std::string_view::npos) {
            last = tile_number(entry.substr(dash + 1), entry);
            if (!last) return std::unexpected(last.error());
            if (*last < *first) return std::unexpected(fmt::format("the range '{}' goes backwards", entry));
        }
        selection.ranges_.push_back({*first, *last});
        begin = comma + 1;
    }
    selection.normalize();
    return selection;
}

TileSelection TileSelection::of(std::span<const std::uint32_t> tiles) {
    TileSelection selection;
    selection.ranges_.reserve(tiles.size());
    for (const std::uint32_t tile : tiles) selection.ranges_.push_back({tile, tile});
    selection.normalize();
    return selection;
}

// Ranges 4-6, 0-3 and 10 become 0-6 and 10.
void TileSelection::normalize() {
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> merged;
    for (const Range& range : ranges_) {
        // The sum is 64 bits wide, so a range ending at 4294967295 does not wrap to 0.
        if (!merged.empty() && range.first <= std::uint64_t{merged.back().last} + 1) {
            // A range can lie inside the one before: 0-9 followed by 2-3 must keep 9.
            merged.back().last = std::max(merged.back().last, range.last);
        } else {
            merged.push_back(range);
        }
    }
    ranges_ = std::move(merged);
}

bool TileSelection::contains(std::uint32_t tile) const noexcept {
    // Finds the first range that starts above `tile`; only the one before it can hold the tile.
    const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), tile,
                                        [](std::uint32_t value, const Range& range) { return value < range.first; });
    return after != ranges_.begin() && tile <= std::prev(after)->last;
}

std::string TileSelection::to_string(std::size_t limit, std::string_view separator) const {
    std::vector<std::string> entries;
    for (const Range& range : ranges_) {
        // The limit counts ranges, not tiles.
        if (entries.size() == limit) {
            entries.emplace_back("...");
            break;
        }
        entries.push_back(range.first == range.last ? fmt::format("{}", range.first)
                                                    : fmt::format("{}-{}", range.first, range.last));
    }
    return fmt::format("{}", fmt::join(entries, separator));
}

// From 0-9, removing 3, 4 and 7 leaves 0-2, 5-6 and 8-9. Duplicates in `tiles` change nothing.
TileSelection TileSelection::without(std::vector<std::uint32_t> tiles) const {
    std::sort(tiles.begin(), tiles.end());
    TileSelection rest;
    auto present = tiles.begin();
    for (const Range& range : ranges_) {
        // Walk the present tiles inside the range; the gaps between them are missing.
        std::uint64_t next = range.first;
        present = std::lower_bound(present, tiles.end(), range.first);
        for (; present != tiles.end() && *present <= range.last; ++present) {
            if (*present > next) rest.ranges_.push_back({static_cast<std::uint32_t>(next), *present - 1});
            // In 64 bits, `next` can pass 4294967295, so no tail is added after that tile.
            next = std::uint64_t{*present} + 1;
        }
        if (next <= range.last) rest.ranges_.push_back({static_cast<std::uint32_t>(next), range.last});
    }
    return rest;
}

}  // namespace qor_package
