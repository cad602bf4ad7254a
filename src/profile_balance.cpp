#include "qor_package/profile_balance.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "qor_package/cycles.hpp"
#include "qor_package/run_span.hpp"
#include "chunked_list.hpp"
#include "key_index.hpp"
#include "qor_package/detail/text_numbers.hpp"
#include "seeded_hash.hpp"
#include "public_instance.hpp"

namespace qor_package {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint64_t saturated(u128 value) noexcept {
    return value > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(value);
}

constexpr bool is_busy(ProfileStepKind kind) noexcept {
    return kind == ProfileStepKind::Compute || kind == ProfileStepKind::Exchange;
}

// One tile's part in one group.
struct TileShare {
    std::uint32_t rank;  // the tile's place among the tiles analysed
    std::uint32_t tile;
    std::uint64_t busy = 0;
    std::uint64_t waiting = 0;
};

// Texts (operations or kernels) of the slowest tile's busy steps in one group with their
// cycles, in the order of their first step; the one with the most cycles leads.
class Leader {
public:
    void add(std::string_view text, std::uint32_t cycles) {  // a view of the report's text
        const auto [index, added] = index_of_.find_or_add(text, totals_.size());
        if (added) totals_.emplace_back(text, 0);
        totals_[index].second += cycles;
    }
    [[nodiscard]] std::string_view leader() const {
        const auto* best = totals_.empty() ? nullptr : &totals_.front();
        for (const auto& entry : totals_) {
            if (entry.second > best->second) best = &entry;
        }
        return best == nullptr ? std::string_view() : best->first;
    }

private:
    std::vector<std::pair<std::string_view, std::uint64_t>> totals_;
    KeyIndex<std::string_view> index_of_;
};

// The leading operations and kernels of the groups, each once (text_numbers.hpp): making the
// rows reads no byte of the report again. Number 0 is no text.
class TextNumbers : public detail::TextNumbers<SeededHash> {
public:
    TextNumbers() { (void)number(""); }
};

// A group's tiles folded as they come: the share of the tile being walked, and what the
// shares before it add up to, so that a group holds a few words however many tiles it has
// (a report with every step its own epoch has a group per step).
struct Group {
    // The tile among those folded that is busiest, the lowest-numbered of equals.
    struct Slowest {
        std::uint32_t rank = 0;
        std::uint32_t tile = 0;
        std::uint64_t busy = 0;
    };

    // (In an order that leaves no padding: 112 bytes.)
    u128 busy_sum = 0;
    u128 waiting_sum = 0;
    TileShare current{};  // the last tile's, while `tiles` > 0
    // The tiles met; all but `current` folded into what follows (all of them once finished).
    std::uint64_t tiles = 0;
    std::uint64_t min_busy = 0;
    Slowest slowest{};
    // The leading operation and kernel of the slowest tile's busy steps (their numbers in the
    // balance's TextNumbers), found by pass 2.
    std::uint32_t slowest_operation = 0;
    std::uint32_t slowest_kernel = 0;
    std::uint32_t key;

    // The share of tile `rank`: the current one when that tile has had one already (a tile's
    // samples come one after the other), else a new one, the current one folded first.
    TileShare& share_of(std::uint32_t rank, std::uint32_t tile) {
        if (tiles != 0 && current.rank == rank) return current;
        if (tiles != 0) fold(current);
        ++tiles;
        current = {.rank = rank, .tile = tile};
        return current;
    }
    // Folds the share of the latest tile met.
    void fold(const TileShare& share) {
        const bool first = tiles == 1;
        busy_sum += share.busy;
        waiting_sum += share.waiting;
        min_busy = first ? share.busy : std::min(min_busy, share.busy);
        if (first || share.busy > slowest.busy || (share.busy == slowest.busy && share.tile < slowest.tile)) {
            slowest = {.rank = share.rank, .tile = share.tile, .busy = share.busy};
        }
    }
};
static_assert(sizeof(Group) <= 112, "a report of millions of epochs holds millions of groups");

// The groups of a report, found by their key; runs of samples with one key (a tile's steps
// of one epoch) cost one lookup.
class Groups {
public:
    explicit Groups(BalanceBy by) : by_(by) {}

    template <class Sample>
    Group& of(const Sample& sample) {
        const std::uint32_t key = by_ == BalanceBy::epoch ? sample.step.epoch : sample.step.phase;
        if (key != previous_key_ || previous_ == std::numeric_limits<std::size_t>::max()) {
            const auto [index, added] = index_of_.find_or_add(key, groups_.size());
            if (added) groups_.push_back(Group{.key = key});
            previous_ = index;
            previous_key_ = key;
        }
        return groups_[previous_];
    }
    // Grows without moving its groups (a vector of millions copies them and holds twice as
    // many while it does), keeps them where pass 2 points, and gives back its front as rows are
    // made of it.
    [[nodiscard]] ChunkedList<Group>& all() noexcept { return groups_; }
    [[nodiscard]] TextNumbers& texts() noexcept { return texts_; }
    // Once no sample is looked up again.
    void drop_index() { index_of_ = {}; }

private:
    BalanceBy by_;
    ChunkedList<Group> groups_;
    TextNumbers texts_;
    KeyIndex<std::uint32_t> index_of_;
    std::size_t previous_ = std::numeric_limits<std::size_t>::max();
    std::uint32_t previous_key_ = 0;
};

// Pass 1, a tile at a time: every tile's busy and waiting cycles in every group it has steps
// in; the tile's latest end (latest_end), for the span. A tile's rank is its place among the
// tiles analysed. Inlined whole, so that of a viewed sample only the words read here are read
// (a call taking the sample decoded all of it).
template <class Tile>
__attribute__((flatten)) std::uint64_t add_shares(Groups& groups, const Tile& tile, std::uint32_t rank) {
    TileEnd end;
    for (const auto& sample : tile.samples) {
        end.add(sample);
        TileShare& share = groups.of(sample).share_of(rank, tile.physical_tile);
        (is_busy(sample.step.kind) ? share.busy : share.waiting) += sample_cycles(sample);
    }
    return end.latest();
}

// The group's last share folded, its slowest tile known for pass 2.
void finish_group(Group& group) { group.fold(group.current); }

// The row of a finished group, pass 2 done.
GroupBalance summarize_group(const Group& group, const TextNumbers& texts) {
    const u128 busy_sum = group.busy_sum;
    const u128 waiting_sum = group.waiting_sum;
    const Group::Slowest* slowest = &group.slowest;
    GroupBalance row{.key = group.key, .tiles = group.tiles};
    row.min_busy_cycles = group.min_busy;
    row.max_busy_cycles = slowest->busy;
    row.slowest_tile = slowest->tile;
    row.slowest_operation = texts.text(group.slowest_operation);
    row.slowest_kernel = texts.text(group.slowest_kernel);
    const auto tiles = static_cast<long double>(row.tiles);
    row.mean_busy_cycles = static_cast<double>(static_cast<long double>(busy_sum) / tiles);
    if (row.max_busy_cycles != 0) {
        row.efficiency = static_cast<double>(static_cast<long double>(busy_sum) / tiles / row.max_busy_cycles);
    }
    row.lost_cycles = saturated(static_cast<u128>(row.max_busy_cycles) * row.tiles - busy_sum);
    row.waiting_cycles = saturated(waiting_sum);
    return row;
}

// Pass 2: the busy steps of the slowest tiles, in the groups where they are slowest. Each
// such tile's samples are walked once, whatever the number of groups it holds back; the
// other tiles are not visited again. The texts' cycles are added up for one tile at a time,
// in leaders kept only for that tile's groups, and each group keeps its two leading texts.
template <class Report>
void gather_leaders(const Report& report, std::span<const std::uint32_t> positions, Groups& groups) {
    struct Leaders {
        Group* group;
        Leader operations;
        Leader kernels;
    };
    std::vector<Leaders> leaders;        // of the tile's groups, in the order the tile meets them
    KeyIndex<std::uint32_t> leaders_of;  // a group's key to its place in `leaders`
    std::vector<std::uint32_t> ranks;
    groups.all().for_each([&](const Group& group) { ranks.push_back(group.slowest.rank); });
    std::ranges::sort(ranks);
    ranks.erase(std::ranges::unique(ranks).begin(), ranks.end());
    std::vector<std::uint32_t> slowest_positions;
    slowest_positions.reserve(ranks.size());
    for (const std::uint32_t rank : ranks) slowest_positions.push_back(positions[rank]);
    auto rank = ranks.begin();
    for_each_tile(report, slowest_positions, [&](const auto& tile) {
        for (const auto& sample : tile.samples) {
            if (!is_busy(sample.step.kind)) continue;
            Group& group = groups.of(sample);
            if (group.slowest.rank != *rank) continue;
            const auto [at, added] = leaders_of.find_or_add(group.key, leaders.size());
            if (added) leaders.push_back({.group = &group, .operations = {}, .kernels = {}});
            const std::uint32_t cycles = sample_cycles(sample);
            leaders[at].operations.add(sample.step.operation, cycles);
            leaders[at].kernels.add(sample.step.kernel, cycles);
        }
        for (const Leaders& found : leaders) {  // while the tile's texts are resident
            found.group->slowest_operation = groups.texts().number(found.operations.leader());
            found.group->slowest_kernel = groups.texts().number(found.kernels.leader());
        }
        leaders.clear();
        leaders_of = {};
        ++rank;
    });
}

// The balance from pass 1's groups of the tiles at `positions`, whose latest end is `latest`:
// pass 2, then their rows, each group given back as its row stands.
template <class Report>
ProfileBalance balance_of(const Report& report, std::span<const std::uint32_t> positions, BalanceBy by, Groups& groups,
                          std::uint64_t latest) {
    ProfileBalance result{.clock_hz = report_clock_hz(report), .by = by};
    result.span_cycles = report_timeline(report, positions, latest).span_cycles();
    result.span_us = cycles_to_us(result.span_cycles, result.clock_hz);
    result.tiles = positions.size();
    result.tile_cycles = saturated(static_cast<u128>(result.span_cycles) * result.tiles);
    groups.all().for_each(finish_group);
    gather_leaders(report, positions, groups);
    groups.drop_index();
    result.rows.reserve(groups.all().size());
    for (ChunkedList<Group>& all = groups.all(); !all.empty(); all.pop_front()) {
        result.rows.push_back(summarize_group(all.front(), groups.texts()));
    }

    u128 total_lost = 0;
    u128 total_waiting = 0;
    long double saving = 0;
    for (const GroupBalance& row : result.rows) {
        total_lost += row.lost_cycles;
        total_waiting += row.waiting_cycles;
        // max - mean = (tiles * max - sum) / tiles, from the exact difference.
        saving += static_cast<long double>(row.lost_cycles) / static_cast<long double>(row.tiles);
    }
    result.total_lost_cycles = saturated(total_lost);
    result.total_waiting_cycles = saturated(total_waiting);
    if (result.tile_cycles != 0) {
        result.lost_share = static_cast<double>(static_cast<long double>(total_lost) / result.tile_cycles);
        result.waiting_share = static_cast<double>(static_cast<long double>(total_waiting) / result.tile_cycles);
    }
    result.estimated_saving_cycles = static_cast<double>(saving);
    std::ranges::sort(result.rows, [](const GroupBalance& a, const GroupBalance& b) {
        if (a.lost_cycles != b.lost_cycles) return a.lost_cycles > b.lost_cycles;
        return a.key < b.key;
    });
    return result;
}

template <class Report>
Result<ProfileBalance> balance_selected(const Report& report, BalanceBy by, const TileSelection* selection) {
    const auto positions = analysed_tiles(report, selection);
    if (!positions) return std::unexpected(positions.error());
    Groups groups(by);
    std::uint32_t rank = 0;
    std::uint64_t latest = 0;
    for_each_tile(report, *positions, [&](const auto& tile) { latest = std::max(latest, add_shares(groups, tile, rank++)); });
    return balance_of(report, *positions, by, groups, latest);
}

}  // namespace

template <ProfileReportForm Report>
Result<ProfileBalance> balance(const Report& report, BalanceBy by) {
    return balance_selected(report, by, nullptr);
}

template <ProfileReportForm Report>
Result<ProfileBalance> balance(const Report& report, BalanceBy by, const TileSelection& tiles) {
    return balance_selected(report, by, &tiles);
}

template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileBalance> balance(const ProfileReport&, BalanceBy);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileBalance> balance(const ProfileReportView&, BalanceBy);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileBalance> balance(const ProfileReport&, BalanceBy, const TileSelection&);
template QOR_PACKAGE_PUBLIC_INSTANCE Result<ProfileBalance> balance(const ProfileReportView&, BalanceBy, const TileSelection&);

struct BalanceWalk::State {
    State(BalanceBy grouping, const TileSelection* selection) : by(grouping), tiles(selection), groups(grouping) {}

    BalanceBy by;
    TileChoice tiles;
    Groups groups;
    std::uint32_t rank = 0;
    std::uint64_t latest = 0;
};

BalanceWalk::BalanceWalk(BalanceBy by, const TileSelection* tiles) : state_(std::make_unique<State>(by, tiles)) {}
BalanceWalk::~BalanceWalk() = default;

ReportWalk BalanceWalk::walk() {
    State& state = *state_;
    return {.choose = [&state](std::span<const std::uint32_t> physical_tiles) { return state.tiles.choose(physical_tiles); },
            .visit = [&state](const TileProfileView& tile) {
                state.latest = std::max(state.latest, add_shares(state.groups, tile, state.rank++));
            }};
}

Result<ProfileBalance> BalanceWalk::balance(const ProfileReportView& report) {
    if (state_->tiles.refusal()) return std::unexpected(*state_->tiles.refusal());
    return balance_of(report, state_->tiles.positions(), state_->by, state_->groups, state_->latest);
}

}  // namespace qor_package
