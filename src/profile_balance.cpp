#include "qor_package/profile_balance.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "invalid_messages.hpp"
#include "qor_package/cycles.hpp"
#include "seeded_hash.hpp"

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

// How the analysis reaches the samples of a report: the tiles in report order, each with its
// physical tile number and its samples in order, each with its step's fields and its cycles.
// Owned reports here; a report read in place offers the same walk.
const std::vector<TileProfile>& tiles_of(const ProfileReport& report) noexcept { return report.tiles; }
const std::vector<CycleSample>& samples_of(const TileProfile& tile) noexcept { return tile.samples; }

// One tile's part in one group.
struct TileShare {
    std::uint32_t rank;  // the tile's position in the report
    std::uint32_t tile;
    std::uint64_t busy = 0;
    std::uint64_t waiting = 0;
};

// Texts (operations or kernels) of the slowest tile's busy steps in one group with their
// cycles, in the order of their first step; the one with the most cycles leads.
class Leader {
public:
    void add(std::string_view text, std::uint32_t cycles) {
        const auto [found, inserted] = index_of_.try_emplace(text, totals_.size());
        if (inserted) totals_.emplace_back(text, 0);
        totals_[found->second].second += cycles;
    }
    [[nodiscard]] std::string leader() const {
        const auto* best = totals_.empty() ? nullptr : &totals_.front();
        for (const auto& entry : totals_) {
            if (entry.second > best->second) best = &entry;
        }
        return best == nullptr ? std::string() : std::string(best->first);
    }

private:
    std::vector<std::pair<std::string_view, std::uint64_t>> totals_;
    std::unordered_map<std::string_view, std::size_t, SeededHash> index_of_;
};

struct Group {
    std::uint32_t key;
    std::vector<TileShare> shares;  // in report order
    std::uint32_t slowest_rank = 0;
    Leader operations;
    Leader kernels;
};

// The groups of a report, found by their key; runs of samples with one key (a tile's steps
// of one epoch) cost one lookup.
class Groups {
public:
    explicit Groups(BalanceBy by) : by_(by) {}

    template <class Sample>
    Group& of(const Sample& sample) {
        const std::uint32_t key = by_ == BalanceBy::epoch ? sample.step.epoch : sample.step.phase;
        if (key != previous_key_ || previous_ == std::numeric_limits<std::size_t>::max()) {
            const auto [found, inserted] = index_of_.try_emplace(key, groups_.size());
            if (inserted) groups_.push_back(Group{.key = key});
            previous_ = found->second;
            previous_key_ = key;
        }
        return groups_[previous_];
    }
    [[nodiscard]] std::vector<Group>& all() noexcept { return groups_; }

private:
    BalanceBy by_;
    std::vector<Group> groups_;
    std::unordered_map<std::uint32_t, std::size_t, SeededHash> index_of_;
    std::size_t previous_ = std::numeric_limits<std::size_t>::max();
    std::uint32_t previous_key_ = 0;
};

template <class Report>
std::optional<std::uint32_t> repeated_tile(const Report& report) {
    std::vector<std::uint32_t> tiles;
    for (const auto& tile : tiles_of(report)) tiles.push_back(tile.physical_tile);
    std::ranges::sort(tiles);
    const auto repeated = std::ranges::adjacent_find(tiles);
    if (repeated == tiles.end()) return std::nullopt;
    return *repeated;
}

// Pass 1: every tile's busy and waiting cycles in every group it has steps in.
template <class Report>
void gather_shares(const Report& report, Groups& groups) {
    std::uint32_t rank = 0;
    for (const auto& tile : tiles_of(report)) {
        for (const auto& sample : samples_of(tile)) {
            auto& shares = groups.of(sample).shares;
            // A tile's samples come one after the other: its share, if it has one, is the last.
            if (shares.empty() || shares.back().rank != rank) shares.push_back({.rank = rank, .tile = tile.physical_tile});
            (is_busy(sample.step.kind) ? shares.back().busy : shares.back().waiting) += sample_cycles(sample);
        }
        ++rank;
    }
}

// The row of a group, but for what its slowest tile was doing.
GroupBalance summarize_group(Group& group) {
    GroupBalance row{.key = group.key, .tiles = group.shares.size()};
    u128 busy_sum = 0;
    u128 waiting_sum = 0;
    const TileShare* slowest = &group.shares.front();
    row.min_busy_cycles = slowest->busy;
    for (const TileShare& share : group.shares) {
        busy_sum += share.busy;
        waiting_sum += share.waiting;
        row.min_busy_cycles = std::min(row.min_busy_cycles, share.busy);
        if (share.busy > slowest->busy || (share.busy == slowest->busy && share.tile < slowest->tile)) {
            slowest = &share;
        }
    }
    row.max_busy_cycles = slowest->busy;
    row.slowest_tile = slowest->tile;
    group.slowest_rank = slowest->rank;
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
// such tile's samples are walked once, whatever the number of groups it holds back.
template <class Report>
void gather_leaders(const Report& report, Groups& groups) {
    std::vector<bool> is_slowest(tiles_of(report).size(), false);
    for (const Group& group : groups.all()) is_slowest[group.slowest_rank] = true;
    std::uint32_t rank = 0;
    for (const auto& tile : tiles_of(report)) {
        if (is_slowest[rank]) {
            for (const auto& sample : samples_of(tile)) {
                if (!is_busy(sample.step.kind)) continue;
                Group& group = groups.of(sample);
                if (group.slowest_rank != rank) continue;
                const std::uint32_t cycles = sample_cycles(sample);
                group.operations.add(sample.step.operation, cycles);
                group.kernels.add(sample.step.kernel, cycles);
            }
        }
        ++rank;
    }
}

template <class Report>
Result<ProfileBalance> balance_of(const Report& report, BalanceBy by) {
    if (const auto tile = repeated_tile(report)) return std::unexpected(invalid::repeated_report_tile(*tile));
    Groups groups(by);
    gather_shares(report, groups);

    ProfileBalance result{.clock_hz = report.clock_hz, .by = by};
    result.rows.reserve(groups.all().size());
    for (Group& group : groups.all()) result.rows.push_back(summarize_group(group));
    gather_leaders(report, groups);

    u128 total_lost = 0;
    long double saving = 0;
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        GroupBalance& row = result.rows[i];
        row.slowest_operation = groups.all()[i].operations.leader();
        row.slowest_kernel = groups.all()[i].kernels.leader();
        total_lost += row.lost_cycles;
        // max - mean = (tiles * max - sum) / tiles, from the exact difference.
        saving += static_cast<long double>(row.lost_cycles) / static_cast<long double>(row.tiles);
    }
    result.total_lost_cycles = saturated(total_lost);
    result.estimated_saving_cycles = static_cast<double>(saving);
    std::ranges::sort(result.rows, [](const GroupBalance& a, const GroupBalance& b) {
        if (a.lost_cycles != b.lost_cycles) return a.lost_cycles > b.lost_cycles;
        return a.key < b.key;
    });
    return result;
}

}  // namespace

Result<ProfileBalance> balance(const ProfileReport& report, BalanceBy by) { return balance_of(report, by); }

}  // namespace qor_package
