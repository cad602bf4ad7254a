#include "qor_package/profile_stats.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>

#include "key_index.hpp"

namespace qor_package {

namespace {

__extension__ using u128 = unsigned __int128;

// What a summary keeps of each group's samples: all that its statistics need (every sample's
// cycles, for the median), or only their count and total, which is all a comparison shows.
enum class Kept { statistics, totals };

// The samples of one key, as they are gathered.
struct Group {
    GroupKey key;
    std::vector<std::uint32_t> cycles;  // with Kept::statistics only
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    u128 total_squares = 0;

    template <Kept kept>
    void add(std::uint32_t sample) {
        ++count;
        total += sample;
        if constexpr (kept == Kept::statistics) {
            cycles.push_back(sample);
            total_squares += static_cast<u128>(std::uint64_t{sample} * sample);
        }
    }
};

// Groups the samples of the tiles at `positions` by the value `lookup_of(tile, sample)`, which
// `key_of` turns into the group's key when the value is first seen. A text value is a view of
// the report's own text, so only a group's first sample copies it. Runs of samples with the
// same value (a tile's samples by tile, often a kernel's consecutive steps) cost one lookup.
template <class Lookup, Kept kept, class Report, class LookupOf, class KeyOf>
std::vector<Group> gather(const Report& report, std::span<const std::uint32_t> positions, LookupOf lookup_of,
                          KeyOf key_of) {
    KeyIndex<Lookup> index_of;
    std::vector<Group> groups;
    // The value of the samples before, and the group it has; a first sample never matches.
    Lookup previous{};
    std::size_t index = std::numeric_limits<std::size_t>::max();
    // Inlined whole: this runs for every sample.
    const auto add_tile = [&](const auto& tile) __attribute__((flatten)) {
        for (const auto& sample : tile.samples) {
            const Lookup lookup = lookup_of(tile, sample);
            if (index == std::numeric_limits<std::size_t>::max() || !same_key(previous, lookup)) {
                bool added = false;
                std::tie(index, added) = index_of.find_or_add(lookup, groups.size());
                if (added) groups.push_back(Group{.key = key_of(lookup)});
                previous = lookup;
            }
            groups[index].add<kept>(sample_cycles(sample));
        }
    };
    for_each_tile(report, positions, add_tile);
    return groups;
}

template <Kept kept, class Report>
std::vector<Group> gather(const Report& report, GroupBy by, std::span<const std::uint32_t> positions) {
    const auto text_key = [](std::string_view text) { return GroupKey(std::string(text)); };
    const auto number_key = [](std::uint32_t number) { return GroupKey(number); };
    switch (by) {
        case GroupBy::operation: {
            const auto operation = [](const auto&, const auto& s) { return std::string_view(s.step.operation); };
            return gather<std::string_view, kept>(report, positions, operation, text_key);
        }
        case GroupBy::kernel: {
            const auto kernel = [](const auto&, const auto& s) { return std::string_view(s.step.kernel); };
            return gather<std::string_view, kept>(report, positions, kernel, text_key);
        }
        case GroupBy::kind: {
            const auto ordinal = [](const auto&, const auto& s) { return static_cast<std::uint32_t>(s.step.kind); };
            const auto name_key = [](std::uint32_t kind) {
                return GroupKey(std::string(enumerant_name(static_cast<ProfileStepKind>(kind))));
            };
            return gather<std::uint32_t, kept>(report, positions, ordinal, name_key);
        }
        case GroupBy::tile: {
            const auto tile = [](const auto& t, const auto&) { return t.physical_tile; };
            return gather<std::uint32_t, kept>(report, positions, tile, number_key);
        }
        case GroupBy::phase: {
            const auto phase = [](const auto&, const auto& s) { return s.step.phase; };
            return gather<std::uint32_t, kept>(report, positions, phase, number_key);
        }
        case GroupBy::epoch: {
            const auto epoch = [](const auto&, const auto& s) { return s.step.epoch; };
            return gather<std::uint32_t, kept>(report, positions, epoch, number_key);
        }
    }
    return {};
}

// Values of cycles spread over at most this many are counted rather than partly sorted to
// find their median: one pass over them and a table of 256 KiB at most.
constexpr std::uint64_t counted_spread = std::uint64_t{1} << 16;

// The values at `lower` and `lower + 1` (both below cycles.size()) of the cycles in ascending
// order; reorders them. `min` and `max` are their least and greatest.
std::pair<std::uint32_t, std::uint32_t> middle_values(std::vector<std::uint32_t>& cycles, std::uint64_t lower,
                                                      std::uint32_t min, std::uint32_t max) {
    if (std::uint64_t{max} - min < counted_spread) {
        std::vector<std::uint64_t> counts(std::uint64_t{max} - min + 1);
        for (const std::uint32_t value : cycles) ++counts[value - min];
        std::uint64_t seen = 0;
        std::size_t at = 0;
        for (; seen + counts[at] <= lower; ++at) seen += counts[at];
        const std::uint32_t first = min + static_cast<std::uint32_t>(at);
        if (lower + 1 < seen + counts[at] || lower + 1 >= cycles.size()) return {first, first};
        for (++at; counts[at] == 0; ++at) {
        }
        return {first, min + static_cast<std::uint32_t>(at)};
    }
    const auto at_lower = cycles.begin() + static_cast<std::ptrdiff_t>(lower);
    std::ranges::nth_element(cycles, at_lower);
    if (lower + 1 >= cycles.size()) return {*at_lower, *at_lower};
    // The next value is the least of those after it.
    return {*at_lower, *std::min_element(at_lower + 1, cycles.end())};
}

// The statistics of one group; reorders its cycles.
GroupStatistics statistics_of(Group& group, std::uint64_t all_cycles, std::uint64_t clock_hz) {
    auto& cycles = group.cycles;
    const std::uint64_t count = cycles.size();
    const auto [min, max] = std::ranges::minmax(cycles);
    // The middle value; of an even count the mean of the two middle values, whose sum halved
    // is exact in a double.
    const auto [lower, upper] = middle_values(cycles, (count - 1) / 2, min, max);
    const double median =
        count % 2 == 1 ? static_cast<double>(lower) : (static_cast<double>(lower) + static_cast<double>(upper)) / 2;
    // count * sum(x^2) - sum(x)^2 is count^2 times the variance, exact in 128 bits while
    // count stays below 2^32 (count * sum(x^2) < count^2 * 2^64).
    const u128 spread = count * group.total_squares - static_cast<u128>(group.total) * group.total;
    return GroupStatistics{
        .key = std::move(group.key),
        .count = count,
        .total_cycles = group.total,
        .share = all_cycles == 0 ? 0.0
                                 : static_cast<double>(static_cast<long double>(group.total) / all_cycles),
        .min_cycles = min,
        .median_cycles = median,
        .mean_cycles = static_cast<double>(static_cast<long double>(group.total) / count),
        .max_cycles = max,
        .stddev_cycles = static_cast<double>(std::sqrt(static_cast<long double>(spread)) / count),
        .total_us = cycles_to_us(group.total, clock_hz),
    };
}

// With Kept::totals, the rows hold only key, count and total_cycles.
template <Kept kept, class Report>
Result<ProfileStatistics> summarize_selected(const Report& report, GroupBy by, const TileSelection* selection) {
    const auto positions = analysed_tiles(report, selection);
    if (!positions) return std::unexpected(positions.error());
    std::vector<Group> groups = gather<kept>(report, by, *positions);
    const std::uint64_t clock_hz = report_clock_hz(report);
    ProfileStatistics statistics{.clock_hz = clock_hz, .by = by};
    for (const Group& group : groups) statistics.total_cycles += group.total;
    statistics.rows.reserve(groups.size());
    for (Group& group : groups) {
        if constexpr (kept == Kept::statistics) {
            statistics.rows.push_back(statistics_of(group, statistics.total_cycles, clock_hz));
            group.cycles = {};  // gives back its memory as soon as its row stands
        } else {
            statistics.rows.push_back({.key = std::move(group.key), .count = group.count, .total_cycles = group.total});
        }
    }
    std::ranges::sort(statistics.rows, [](const GroupStatistics& a, const GroupStatistics& b) {
        if (a.total_cycles != b.total_cycles) return a.total_cycles > b.total_cycles;
        return a.key < b.key;
    });
    return statistics;
}

// The physical tiles of a report, ascending, each once.
template <class Report>
std::vector<std::uint32_t> sorted_tiles(const Report& report) {
    std::vector<std::uint32_t> tiles = physical_tiles(report);
    std::ranges::sort(tiles);
    const auto repeated = std::ranges::unique(tiles);
    tiles.erase(repeated.begin(), repeated.end());
    return tiles;
}

std::uint64_t delta_size(const GroupDelta& row) {
    return row.new_cycles >= row.base_cycles ? row.new_cycles - row.base_cycles : row.base_cycles - row.new_cycles;
}

}  // namespace

template <ProfileReportForm Report>
Result<ProfileStatistics> summarize(const Report& report, GroupBy by) {
    return summarize_selected<Kept::statistics>(report, by, nullptr);
}

template <ProfileReportForm Report>
Result<ProfileStatistics> summarize(const Report& report, GroupBy by, const TileSelection& tiles) {
    return summarize_selected<Kept::statistics>(report, by, &tiles);
}

template <ProfileReportForm Report>
Result<ProfileComparison> compare_reports(const Report& base, const Report& changed, GroupBy by) {
    const auto by_key = [](const GroupStatistics& a, const GroupStatistics& b) { return a.key < b.key; };
    auto base_statistics = summarize_selected<Kept::totals>(base, by, nullptr);
    if (!base_statistics) return std::unexpected(std::move(base_statistics.error()));
    auto new_statistics = summarize_selected<Kept::totals>(changed, by, nullptr);
    if (!new_statistics) return std::unexpected(std::move(new_statistics.error()));
    std::vector<GroupStatistics>& before = base_statistics->rows;
    std::vector<GroupStatistics>& after = new_statistics->rows;
    std::ranges::sort(before, by_key);
    std::ranges::sort(after, by_key);

    ProfileComparison comparison{.by = by};
    comparison.rows.reserve(std::max(before.size(), after.size()));
    const auto add = [&](const GroupStatistics* old_row, const GroupStatistics* new_row) {
        GroupDelta row{.key = (old_row != nullptr ? old_row : new_row)->key};
        if (old_row != nullptr) {
            row.base_cycles = old_row->total_cycles;
            row.base_count = old_row->count;
        }
        if (new_row != nullptr) {
            row.new_cycles = new_row->total_cycles;
            row.new_count = new_row->count;
        }
        row.delta_cycles = static_cast<std::int64_t>(row.new_cycles) - static_cast<std::int64_t>(row.base_cycles);
        if (old_row != nullptr && new_row != nullptr && row.base_cycles != 0) {
            row.ratio = static_cast<double>(static_cast<long double>(row.new_cycles) / row.base_cycles);
        }
        comparison.rows.push_back(std::move(row));
    };
    auto old_row = before.begin();
    auto new_row = after.begin();
    while (old_row != before.end() || new_row != after.end()) {
        if (new_row == after.end() || (old_row != before.end() && old_row->key < new_row->key)) {
            add(&*old_row++, nullptr);
        } else if (old_row == before.end() || new_row->key < old_row->key) {
            add(nullptr, &*new_row++);
        } else {
            add(&*old_row++, &*new_row++);
        }
    }
    std::ranges::sort(comparison.rows, [](const GroupDelta& a, const GroupDelta& b) {
        const std::uint64_t size_a = delta_size(a);
        const std::uint64_t size_b = delta_size(b);
        if (size_a != size_b) return size_a > size_b;
        return a.key < b.key;
    });

    const std::vector<std::uint32_t> base_tiles = sorted_tiles(base);
    const std::vector<std::uint32_t> new_tiles = sorted_tiles(changed);
    std::ranges::set_difference(base_tiles, new_tiles, std::back_inserter(comparison.tiles_only_in_base));
    std::ranges::set_difference(new_tiles, base_tiles, std::back_inserter(comparison.tiles_only_in_new));
    return comparison;
}

template Result<ProfileStatistics> summarize(const ProfileReport&, GroupBy);
template Result<ProfileStatistics> summarize(const ProfileReportView&, GroupBy);
template Result<ProfileStatistics> summarize(const ProfileReport&, GroupBy, const TileSelection&);
template Result<ProfileStatistics> summarize(const ProfileReportView&, GroupBy, const TileSelection&);
template Result<ProfileComparison> compare_reports(const ProfileReport&, const ProfileReport&, GroupBy);
template Result<ProfileComparison> compare_reports(const ProfileReportView&, const ProfileReportView&, GroupBy);

}  // namespace qor_package
