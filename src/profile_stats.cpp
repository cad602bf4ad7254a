#include "qor_package/profile_stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include "chunked_list.hpp"
#include "key_index.hpp"
#include "qor_package/run_span.hpp"
#include "public_instance.hpp"

namespace qor_package {

namespace {

__extension__ using u128 = unsigned __int128;

// What a summary keeps of each group's samples: all that its statistics need (every sample's
// cycles, for the median), or only their count and total, which is all a comparison shows.
enum class Kept { statistics, totals };

// The values at `lower` and `lower + 1` in ascending order of the `size` values that `counts`
// counts, counts[i] of the value `base + i`; `lower` is below `size`, and the second value is
// the first when `lower` is the last.
std::pair<std::uint32_t, std::uint32_t> middle_of_counts(std::span<const std::uint64_t> counts, std::uint32_t base,
                                                         std::uint64_t lower, std::uint64_t size) {
    std::uint64_t seen = 0;
    std::size_t at = 0;
    for (; seen + counts[at] <= lower; ++at) seen += counts[at];
    const std::uint32_t first = base + static_cast<std::uint32_t>(at);
    if (lower + 1 < seen + counts[at] || lower + 1 >= size) return {first, first};
    for (++at; counts[at] == 0; ++at) {
    }
    return {first, base + static_cast<std::uint32_t>(at)};
}

// Values of cycles spread over at most this many are counted rather than partly sorted to
// find their median: one pass over them and a table of 1 MiB at most.
constexpr std::uint64_t counted_spread = std::uint64_t{1} << 16;

// Every sample's cycles of a group, for the median. While they lie close together, as a
// kernel's or a tile's mostly do, they are kept as a count of each value: an increment a
// sample, and the median is one walk of the counts. Once their spread would take more room as
// counts than the values one by one (or passes `counted_spread`), the values are kept, in
// blocks: keeping more never moves or copies what is kept (a growing vector copied and
// faulted in twice as much). The first few values are kept in the object itself and the rest
// behind one pointer, so that the millions of groups of a report whose every step is its own
// epoch take three words each and allocate nothing.
class GroupCycles {
public:
    void push(std::uint32_t cycles) {
        if (size_ < first_.size()) {
            first_[size_++] = cycles;
            return;
        }
        if (!kept_) {  // counted from here on, as though they had been all along
            kept_ = std::make_unique<Values>();
            size_ = 0;
            for (const std::uint32_t value : first_) add(*kept_, value);
        }
        add(*kept_, cycles);
    }

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

    // The values at `lower` and `lower + 1` (both below size()) in ascending order. `min` and
    // `max` are the least and greatest.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> middle_values(std::uint64_t lower, std::uint32_t min,
                                                                        std::uint32_t max) const {
        if (!kept_) {  // one value or two: the lower middle is the least, the next the greatest
            static_assert(inline_values == 2);
            const auto [least, greatest] = std::minmax(first_[0], first_[size_ - 1]);
            return {least, greatest};
        }
        const Values& kept = *kept_;
        if (kept.counting) return middle_of_counts(kept.counts, static_cast<std::uint32_t>(kept.low), lower, size_);
        if (std::uint64_t{max} - min < counted_spread) {
            std::vector<std::uint64_t> counts(std::uint64_t{max} - min + 1);
            for_each_value(kept, [&](std::uint32_t value) { ++counts[value - min]; });
            return middle_of_counts(counts, min, lower, size_);
        }
        std::vector<std::uint32_t> values;
        values.reserve(size_);
        for_each_value(kept, [&](std::uint32_t value) { values.push_back(value); });
        const auto at_lower = values.begin() + static_cast<std::ptrdiff_t>(lower);
        std::ranges::nth_element(values, at_lower);
        if (lower + 1 >= values.size()) return {*at_lower, *at_lower};
        // The next value is the least of those after it.
        return {*at_lower, *std::min_element(at_lower + 1, values.end())};
    }

private:
    static constexpr std::size_t inline_values = 2;
    static constexpr std::size_t block = std::size_t{1} << 14;  // 64 KiB of values
    // Counts of a spread this wide are kept whatever the count: 8 KiB a group at most.
    static constexpr std::uint64_t least_counted = 512;

    // The cycles of a group of more than inline_values samples.
    struct Values {
        bool counting = true;
        std::uint64_t low = 0;              // the value counts[0] counts
        std::vector<std::uint64_t> counts;  // while counting
        std::vector<std::unique_ptr<std::uint32_t[]>> blocks;  // once not
        std::uint64_t values = 0;                              // in blocks
    };

    void add(Values& kept, std::uint32_t cycles) {
        ++size_;
        if (kept.counting) [[likely]] {
            const std::uint64_t at = std::uint64_t{cycles} - kept.low;
            if (at < kept.counts.size()) [[likely]] {
                ++kept.counts[at];
                return;
            }
            if (widen(kept, cycles)) {
                ++kept.counts[std::uint64_t{cycles} - kept.low];
                return;
            }
        }
        push_value(kept, cycles);
    }

    // Makes the counts reach `cycles`, with as much room again on the side they grow (so that
    // they are copied a few times at most), while their spread stays below a quarter of the
    // count: then, room included, they take no more memory than the values would. Otherwise
    // turns them into values (in ascending order, as good as any for the median) and returns
    // false.
    bool widen(Values& kept, std::uint32_t cycles) {
        const std::uint64_t value = cycles;
        const bool first = kept.counts.empty();
        const bool below = first || value < kept.low;
        const bool above = first || value >= kept.low + kept.counts.size();
        std::uint64_t low = below ? value : kept.low;
        std::uint64_t high = above ? value + 1 : kept.low + kept.counts.size();
        if (high - low > std::min(counted_spread, std::max(least_counted, size_ / 4))) {
            kept.counting = false;
            for (std::uint64_t at = 0; at < kept.counts.size(); ++at) {
                for (std::uint64_t n = kept.counts[at]; n > 0; --n) {
                    push_value(kept, static_cast<std::uint32_t>(kept.low + at));
                }
            }
            kept.counts = {};
            return false;
        }
        const std::uint64_t room = std::max<std::uint64_t>(kept.counts.size(), 8);
        if (below) low -= std::min(low, room);
        if (above) high = std::min(high + room, std::uint64_t{1} << 32);
        std::vector<std::uint64_t> counts(high - low);
        if (!first) std::ranges::copy(kept.counts, counts.begin() + static_cast<std::ptrdiff_t>(kept.low - low));
        kept.counts = std::move(counts);
        kept.low = low;
        return true;
    }

    static void push_value(Values& kept, std::uint32_t cycles) {
        if (kept.values % block == 0) kept.blocks.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(block));
        kept.blocks.back()[kept.values % block] = cycles;
        ++kept.values;
    }

    template <class Visit>
    static void for_each_value(const Values& kept, Visit&& visit) {
        for (std::size_t b = 0; b < kept.blocks.size(); ++b) {
            const std::size_t end = b + 1 < kept.blocks.size() ? block : kept.values - b * block;
            for (std::size_t i = 0; i < end; ++i) visit(kept.blocks[b][i]);
        }
    }

    std::uint64_t size_ = 0;
    std::array<std::uint32_t, inline_values> first_{};  // the first values, until there are more
    std::unique_ptr<Values> kept_;                      // the values, once there are more
};

// The samples of one key, as they are gathered; its key stays in the gathering's list of values
// until its row is made.
struct Group {
    u128 total_squares = 0;  // (first: 64 bytes without padding)
    GroupCycles cycles;      // with Kept::statistics only
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    std::uint32_t min = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t max = 0;

    template <Kept kept>
    void add(std::uint32_t sample) {
        ++count;
        total += sample;
        if constexpr (kept == Kept::statistics) {
            cycles.push(sample);
            total_squares += static_cast<u128>(std::uint64_t{sample} * sample);
            min = std::min(min, sample);
            max = std::max(max, sample);
        }
    }
};

// Grows without moving what it holds (a vector of millions of groups copies them and holds
// twice as many while it does) and gives back its front as rows are made of it.
using Groups = ChunkedList<Group>;

// The groups gathered, and the value of each (texts as views of the report's own).
struct Gathered {
    GroupBy by = GroupBy::operation;
    Groups groups;
    std::vector<std::string_view> texts;  // by operation or kernel
    std::vector<std::uint32_t> numbers;   // by the others

    // The key of group `group`.
    [[nodiscard]] GroupKey key(std::size_t group) const {
        switch (by) {
            case GroupBy::operation:
            case GroupBy::kernel:
                return std::string(texts[group]);
            case GroupBy::kind:
                return std::string(enumerant_name(static_cast<ProfileStepKind>(numbers[group])));
            case GroupBy::tile:
            case GroupBy::phase:
            case GroupBy::epoch:
                break;
        }
        return numbers[group];
    }
};

// The groups of a report's samples by one key, gathered a tile at a time: by for_each_tile
// over a report, or by a ReportWalk as a report is read. A text value is a view of the
// report's own text, so only a group's first sample copies it. Runs of samples with the same
// value (a tile's samples by tile, often a kernel's consecutive steps) cost one lookup.
template <Kept kept>
class Gathering {
public:
    explicit Gathering(GroupBy by) : by_(by) {}

    // Adds the samples of `tile`, a TileProfile or a TileProfileView.
    template <class Tile>
    void add(const Tile& tile) {
        switch (by_) {
            case GroupBy::operation:
                return add_samples(tile, texts_, [](const auto& s) { return std::string_view(s.step.operation); });
            case GroupBy::kernel:
                return add_samples(tile, texts_, [](const auto& s) { return std::string_view(s.step.kernel); });
            case GroupBy::kind:
                return add_samples(tile, numbers_, [](const auto& s) { return static_cast<std::uint32_t>(s.step.kind); });
            case GroupBy::tile: {
                const std::uint32_t physical_tile = tile.physical_tile;
                return add_samples(tile, numbers_, [physical_tile](const auto&) { return physical_tile; });
            }
            case GroupBy::phase:
                return add_samples(tile, numbers_, [](const auto& s) { return s.step.phase; });
            case GroupBy::epoch:
                return add_samples(tile, numbers_, [](const auto& s) { return s.step.epoch; });
        }
    }

    // The groups and their keys, the lookup tables given back.
    [[nodiscard]] Gathered take() && {
        Gathered gathered{.by = by_, .groups = std::move(groups_), .texts = std::move(texts_.of_group),
                          .numbers = std::move(numbers_.of_group)};
        texts_ = {};
        numbers_ = {};
        return gathered;
    }
    // The latest end of the samples added (latest_end of their tiles), for the span.
    [[nodiscard]] std::uint64_t latest() const noexcept { return latest_; }

private:
    // The groups by one kind of value: each group's value, the group that came after it last,
    // and the value of the samples before.
    template <class Lookup>
    struct Values {
        KeyIndex<Lookup> index_of;
        std::vector<Lookup> of_group;
        std::vector<std::size_t> after_group;
        Lookup previous{};
    };

    // Groups each sample by `lookup_of(sample)`. A profile's steps mostly come round in the order of the
    // loop that ran them, so a value that changes is first compared with the one that came
    // after the same group the last time, and only looked up when it is another. Inlined
    // whole: this runs for every sample.
    template <class Tile, class Lookup, class LookupOf>
    __attribute__((flatten)) void add_samples(const Tile& tile, Values<Lookup>& values, LookupOf lookup_of) {
        TileEnd end;
        for (const auto& sample : tile.samples) {
            end.add(sample);
            const Lookup lookup = lookup_of(sample);
            if (index_ == no_group || !same_key(values.previous, lookup)) {
                const std::size_t before = index_;
                const std::size_t guess = before == no_group ? no_group : values.after_group[before];
                if (guess != no_group && same_key(values.of_group[guess], lookup)) {
                    index_ = guess;
                } else {
                    bool added = false;
                    std::tie(index_, added) = values.index_of.find_or_add(lookup, groups_.size());
                    if (added) {
                        groups_.emplace_back();
                        values.of_group.push_back(lookup);
                        values.after_group.push_back(no_group);
                    }
                    if (before != no_group) values.after_group[before] = index_;
                }
                values.previous = lookup;
            }
            groups_[index_].template add<kept>(sample_cycles(sample));
        }
        latest_ = std::max(latest_, end.latest());
    }

    static constexpr std::size_t no_group = std::numeric_limits<std::size_t>::max();

    GroupBy by_;
    Values<std::string_view> texts_;
    Values<std::uint32_t> numbers_;
    std::size_t index_ = no_group;  // the group of the sample before; none before the first
    Groups groups_;
    std::uint64_t latest_ = 0;
};

// The statistics of one group.
GroupStatistics statistics_of(GroupKey key, const Group& group, std::uint64_t all_cycles, std::uint64_t clock_hz) {
    const GroupCycles& cycles = group.cycles;
    const std::uint64_t count = cycles.size();
    const std::uint32_t min = group.min;
    const std::uint32_t max = group.max;
    // The middle value; of an even count the mean of the two middle values, whose sum halved
    // is exact in a double.
    const auto [lower, upper] = cycles.middle_values((count - 1) / 2, min, max);
    const double median =
        count % 2 == 1 ? static_cast<double>(lower) : (static_cast<double>(lower) + static_cast<double>(upper)) / 2;
    // count * sum(x^2) - sum(x)^2 is count^2 times the variance, exact in 128 bits while
    // count stays below 2^32 (count * sum(x^2) < count^2 * 2^64).
    const u128 spread = count * group.total_squares - static_cast<u128>(group.total) * group.total;
    return GroupStatistics{
        .key = std::move(key),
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

// The statistics of the gathered groups, rows ordered. With Kept::totals, the rows hold only
// key, count and total_cycles.
template <Kept kept>
ProfileStatistics statistics_of(Gathered gathered, std::uint64_t clock_hz) {
    ProfileStatistics statistics{.clock_hz = clock_hz, .by = gathered.by};
    Groups& groups = gathered.groups;
    groups.for_each([&](const Group& group) { statistics.total_cycles += group.total; });
    statistics.rows.reserve(groups.size());
    // Each group given back as soon as its row stands.
    for (std::size_t at = 0; !groups.empty(); ++at, groups.pop_front()) {
        const Group& group = groups.front();
        if constexpr (kept == Kept::statistics) {
            statistics.rows.push_back(statistics_of(gathered.key(at), group, statistics.total_cycles, clock_hz));
        } else {
            statistics.rows.push_back({.key = gathered.key(at), .count = group.count, .total_cycles = group.total});
        }
    }
    std::ranges::sort(statistics.rows, [](const GroupStatistics& a, const GroupStatistics& b) {
        if (a.total_cycles != b.total_cycles) return a.total_cycles > b.total_cycles;
        return a.key < b.key;
    });
    return statistics;
}

// The statistics of the groups gathered from the tiles at `positions` of `report`, whose
// latest end is `latest`: the rows, and the tiles' span.
template <Kept kept, class Report>
ProfileStatistics statistics_of(Gathered gathered, const Report& report, std::span<const std::uint32_t> positions,
                                std::uint64_t latest) {
    ProfileStatistics statistics = statistics_of<kept>(std::move(gathered), report_clock_hz(report));
    statistics.span_cycles = report_timeline(report, positions, latest).span_cycles();
    statistics.span_us = cycles_to_us(statistics.span_cycles, statistics.clock_hz);
    return statistics;
}

template <Kept kept, class Report>
Result<ProfileStatistics> summarize_selected(const Report& report, GroupBy by, const TileSelection* selection) {
    const auto positions = analysed_tiles(report, selection);
    if (!positions) return std::unexpected(positions.error());
    Gathering<kept> gathering(by);
    for_each_tile(report, *positions, [&](const auto& tile) { gathering.add(tile); });
    const std::uint64_t latest = gathering.latest();
    return statistics_of<kept>(std::move(gathering).take(), report, *positions, latest);
}

// A Gathering as a ReportWalk drives it: the tiles chosen once their list is known, then each
// visited.
template <Kept kept>
class WalkedGathering {
public:
    WalkedGathering(GroupBy by, const TileSelection* selection) : tiles_(selection), gathering_(by) {}
    WalkedGathering(const WalkedGathering&) = delete;
    WalkedGathering& operator=(const WalkedGathering&) = delete;

    [[nodiscard]] ReportWalk walk() {
        return {.choose = [this](std::span<const std::uint32_t> physical_tiles) { return tiles_.choose(physical_tiles); },
                .visit = [this](const TileProfileView& tile) { gathering_.add(tile); }};
    }

    [[nodiscard]] Result<ProfileStatistics> statistics(const ProfileReportView& report) && {
        if (tiles_.refusal()) return std::unexpected(*tiles_.refusal());
        const std::uint64_t latest = gathering_.latest();
        return statistics_of<kept>(std::move(gathering_).take(), report, tiles_.positions(), latest);
    }

private:
    TileChoice tiles_;
    Gathering<kept> gathering_;
};

// What a comparison takes of one run: its totals by key (statistics_of<Kept::totals>, with the
// span) and its physical tiles.
struct RunTotals {
    ProfileStatistics totals;
    std::vector<std::uint32_t> tiles;
};

template <class Report>
RunTotals run_totals(ProfileStatistics totals, const Report& report) {
    return {.totals = std::move(totals), .tiles = physical_tiles(report)};
}

// The median run's figure (of an even number, the lower middle one), the least and the
// greatest; all 0 without runs.
struct Spread {
    std::uint64_t median = 0;
    std::uint64_t min = 0;
    std::uint64_t max = 0;
};

Spread spread_of(std::vector<std::uint64_t> figures) {
    if (figures.empty()) return {};
    const auto middle = figures.begin() + static_cast<std::ptrdiff_t>((figures.size() - 1) / 2);
    std::ranges::nth_element(figures, middle);
    return {.median = *middle, .min = std::ranges::min(figures), .max = std::ranges::max(figures)};
}

// A key's cycles and samples in each run of one side (0 in a run that lacks it), and whether
// any run has it.
struct SideFigures {
    std::vector<std::uint64_t> cycles;
    std::vector<std::uint64_t> counts;
    bool present = false;
};

struct KeyFigures {
    SideFigures base;
    SideFigures changed;
};

void gather_side(std::span<const RunTotals> runs, std::map<GroupKey, KeyFigures>& keys, SideFigures KeyFigures::*side) {
    for (std::size_t run = 0; run < runs.size(); ++run) {
        for (const GroupStatistics& row : runs[run].totals.rows) {
            SideFigures& figures = keys[row.key].*side;
            figures.cycles.resize(runs.size());
            figures.counts.resize(runs.size());
            figures.cycles[run] = row.total_cycles;
            figures.counts[run] = row.count;
            figures.present = true;
        }
    }
}

// The physical tiles of any of the runs, ascending, each once.
std::vector<std::uint32_t> tiles_of(std::span<const RunTotals> runs) {
    std::vector<std::uint32_t> tiles;
    for (const RunTotals& run : runs) tiles.insert(tiles.end(), run.tiles.begin(), run.tiles.end());
    std::ranges::sort(tiles);
    tiles.erase(std::ranges::unique(tiles).begin(), tiles.end());
    return tiles;
}

// The size of the change whatever its direction, subtracting the smaller from the larger so that
// the unsigned result cannot wrap: 100 to 40 and 40 to 100 both give 60.
std::uint64_t delta_size(const GroupDelta& row) {
    return row.new_cycles >= row.base_cycles ? row.new_cycles - row.base_cycles : row.base_cycles - row.new_cycles;
}

std::optional<double> ratio_of(std::uint64_t changed, std::uint64_t base) {
    if (base == 0) return std::nullopt;
    return static_cast<double>(static_cast<long double>(changed) / base);
}

// The comparison of the runs of two sides, key by key and span against span.
ProfileComparison comparison_of(GroupBy by, std::span<const RunTotals> base, std::span<const RunTotals> changed) {
    ProfileComparison comparison{.by = by, .base_runs = base.size(), .new_runs = changed.size()};
    const auto spans = [](std::span<const RunTotals> runs) {
        std::vector<std::uint64_t> figures;
        for (const RunTotals& run : runs) figures.push_back(run.totals.span_cycles);
        return spread_of(std::move(figures));
    };
    const auto clock_of = [](std::span<const RunTotals> runs) { return runs.empty() ? 0 : runs[0].totals.clock_hz; };
    const Spread base_span = spans(base);
    const Spread new_span = spans(changed);
    comparison.base_span_cycles = base_span.median;
    comparison.new_span_cycles = new_span.median;
    comparison.span_delta_cycles =
        static_cast<std::int64_t>(new_span.median) - static_cast<std::int64_t>(base_span.median);
    comparison.span_ratio = ratio_of(new_span.median, base_span.median);
    comparison.base_span_us = cycles_to_us(base_span.median, clock_of(base));
    comparison.new_span_us = cycles_to_us(new_span.median, clock_of(changed));
    comparison.base_span_min_cycles = base_span.min;
    comparison.base_span_max_cycles = base_span.max;
    comparison.new_span_min_cycles = new_span.min;
    comparison.new_span_max_cycles = new_span.max;

    std::map<GroupKey, KeyFigures> keys;
    gather_side(base, keys, &KeyFigures::base);
    gather_side(changed, keys, &KeyFigures::changed);
    comparison.rows.reserve(keys.size());
    for (auto& [key, figures] : keys) {
        const Spread base_cycles = spread_of(std::move(figures.base.cycles));
        const Spread new_cycles = spread_of(std::move(figures.changed.cycles));
        GroupDelta row{.key = key,
                       .base_cycles = base_cycles.median,
                       .new_cycles = new_cycles.median,
                       .delta_cycles = static_cast<std::int64_t>(new_cycles.median) -
                                       static_cast<std::int64_t>(base_cycles.median),
                       .base_count = spread_of(std::move(figures.base.counts)).median,
                       .new_count = spread_of(std::move(figures.changed.counts)).median,
                       .base_min_cycles = base_cycles.min,
                       .base_max_cycles = base_cycles.max,
                       .new_min_cycles = new_cycles.min,
                       .new_max_cycles = new_cycles.max};
        if (figures.base.present && figures.changed.present) row.ratio = ratio_of(row.new_cycles, row.base_cycles);
        comparison.rows.push_back(std::move(row));
    }
    std::ranges::sort(comparison.rows, [](const GroupDelta& a, const GroupDelta& b) {
        const std::uint64_t size_a = delta_size(a);
        const std::uint64_t size_b = delta_size(b);
        if (size_a != size_b) return size_a > size_b;
        return a.key < b.key;
    });
    const std::vector<std::uint32_t> base_tiles = tiles_of(base);
    const std::vector<std::uint32_t> new_tiles = tiles_of(changed);
    std::ranges::set_difference(base_tiles, new_tiles, std::back_inserter(comparison.tiles_only_in_base));
    std::ranges::set_difference(new_tiles, base_tiles, std::back_inserter(comparison.tiles_only_in_new));
    return comparison;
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
Result<ProfileComparison> compare_runs(std::span<const Report* const> base, std::span<const Report* const> changed,
                                       GroupBy by) {
    std::vector<RunTotals> sides[2];
    const std::span<const Report* const> reports[2] = {base, changed};
    for (int side = 0; side < 2; ++side) {
        for (const Report* report : reports[side]) {
            auto totals = summarize_selected<Kept::totals>(*report, by, nullptr);
            if (!totals) return std::unexpected(std::move(totals.error()));
            sides[side].push_back(run_totals(std::move(*totals), *report));
        }
    }
    return comparison_of(by, sides[0], sides[1]);
}

template <ProfileReportForm Report>
Result<ProfileComparison> compare_reports(const Report& base, const Report& changed, GroupBy by) {
    const Report* base_runs[] = {&base};
    const Report* new_runs[] = {&changed};
    return compare_runs<Report>(base_runs, new_runs, by);
}

struct StatisticsWalk::State {
    State(GroupBy by, const TileSelection* tiles) : gathering(by, tiles) {}
    WalkedGathering<Kept::statistics> gathering;
};

StatisticsWalk::StatisticsWalk(GroupBy by, const TileSelection* tiles) : state_(std::make_unique<State>(by, tiles)) {}
StatisticsWalk::~StatisticsWalk() = default;

ReportWalk StatisticsWalk::walk() { return state_->gathering.walk(); }

Result<ProfileStatistics> StatisticsWalk::statistics(const ProfileReportView& report) {
    return std::move(state_->gathering).statistics(report);
}

struct ComparisonWalk::State {
    // A deque keeps each gathering where its walk points.
    std::deque<WalkedGathering<Kept::totals>> base;
    std::deque<WalkedGathering<Kept::totals>> changed;
    GroupBy by;
};

ComparisonWalk::ComparisonWalk(GroupBy by, std::size_t base_runs, std::size_t new_runs)
    : state_(std::make_unique<State>()) {
    state_->by = by;
    for (std::size_t run = 0; run < base_runs; ++run) state_->base.emplace_back(by, nullptr);
    for (std::size_t run = 0; run < new_runs; ++run) state_->changed.emplace_back(by, nullptr);
}
ComparisonWalk::~ComparisonWalk() = default;

ReportWalk ComparisonWalk::base_walk(std::size_t run) { return state_->base.at(run).walk(); }
ReportWalk ComparisonWalk::new_walk(std::size_t run) { return state_->changed.at(run).walk(); }

Result<ProfileComparison> ComparisonWalk::comparison(std::span<const ProfileReportView* const> base,
                                                     std::span<const ProfileReportView* const> changed) {
    std::vector<RunTotals> sides[2];
    const std::span<const ProfileReportView* const> reports[2] = {base, changed};
    std::deque<WalkedGathering<Kept::totals>>* gatherings[2] = {&state_->base, &state_->changed};
    for (int side = 0; side < 2; ++side) {
        for (std::size_t run = 0; run < reports[side].size(); ++run) {
            auto totals = std::move(gatherings[side]->at(run)).statistics(*reports[side][run]);
            if (!totals) return std::unexpected(std::move(totals.error()));
            sides[side].push_back(run_totals(std::move(*totals), *reports[side][run]));
        }
    }
    return comparison_of(state_->by, sides[0], sides[1]);
}

Result<ProfileComparison> ComparisonWalk::comparison(const ProfileReportView& base, const ProfileReportView& changed) {
    const ProfileReportView* base_runs[] = {&base};
    const ProfileReportView* new_runs[] = {&changed};
    return comparison(base_runs, new_runs);
}

template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileStatistics> summarize(const ProfileReport&, GroupBy);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileStatistics> summarize(const ProfileReportView&, GroupBy);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileStatistics> summarize(const ProfileReport&, GroupBy, const TileSelection&);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileStatistics> summarize(const ProfileReportView&, GroupBy, const TileSelection&);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileComparison> compare_reports(const ProfileReport&, const ProfileReport&, GroupBy);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileComparison> compare_reports(const ProfileReportView&, const ProfileReportView&, GroupBy);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileComparison> compare_runs(std::span<const ProfileReport* const>,
                                                                            std::span<const ProfileReport* const>, GroupBy);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileComparison> compare_runs(std::span<const ProfileReportView* const>,
                                                                            std::span<const ProfileReportView* const>,
                                                                            GroupBy);

}  // namespace qor_package
