// Load balance of a profile report: at each synchronization every tile waits for the slowest
// one, so per epoch (or phase) this tells how long the slowest tile was busy, how long the
// others were, which tile held the group back and doing what, and the cycles the others
// spent waiting for it.
//
//   auto by_epoch = qor_package::balance(view, qor_package::BalanceBy::epoch);   // or an owned report
//   if (!by_epoch) return by_epoch.error();   // Invalid: a tile twice, or a selected tile missing
//   for (const qor_package::GroupBalance& row : by_epoch->rows) {
//       // row.key, row.efficiency, row.lost_cycles, row.slowest_tile, row.slowest_operation, ...
//   }
//
// A step's cycles are sample_cycles(sample) (cycles.hpp): (end_cycle - start_cycle) modulo
// 2^32. A tile's busy cycles in a group are those of its Compute and Exchange steps there;
// its waiting cycles those of its Synchronization and Idle steps. The tiles of a group are
// those with at least one step in it (of any kind, of any length). Sums are exact integers.
// One pass over the samples, and a second over the samples of the tiles found slowest; it runs
// over an owned ProfileReport or a ProfileReportView alike (profile_walk.hpp), keeping 112
// bytes per group (its tiles folded as they come) beside its row, and, while the second pass
// walks a slowest tile, an entry per distinct operation and kernel of each group it holds back.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qor_package/error.hpp"
#include "qor_package/fields.hpp"
#include "qor_package/model.hpp"
#include "qor_package/profile_walk.hpp"
#include "qor_package/tile_selection.hpp"

namespace qor_package {

// What the steps are grouped by: the step's epoch or its phase. The names are the words the
// tool takes (`--by phase`).
enum class BalanceBy : std::uint8_t { epoch = 0, phase = 1 };
template <>
struct Enumerants<BalanceBy> {
    static constexpr std::string_view name = "BalanceBy";
    static constexpr std::array<std::string_view, 2> names{"epoch", "phase"};
};

// One epoch (or phase) over the tiles that have a step in it.
struct GroupBalance {
    std::uint32_t key = 0;    // the epoch or the phase
    std::uint64_t tiles = 0;  // tiles with at least one step in the group
    std::uint64_t max_busy_cycles = 0;
    double mean_busy_cycles = 0;
    std::uint64_t min_busy_cycles = 0;
    // mean / max: 1 when every tile is as busy as the slowest (and when max is 0).
    double efficiency = 1;
    // The sum over the tiles of (max - busy): the cycles the tiles spent waiting for the
    // slowest one, at most.
    std::uint64_t lost_cycles = 0;
    // Cycles of Synchronization and Idle steps over the tiles of the group, as recorded.
    std::uint64_t waiting_cycles = 0;
    // The lowest-numbered tile whose busy cycles are the maximum; of its busy steps in the
    // group, the operation and the kernel with the most cycles (the first in step order of
    // those with equal cycles), "" when it has no busy step there.
    std::uint32_t slowest_tile = 0;
    std::string slowest_operation;
    std::string slowest_kernel;

    friend bool operator==(const GroupBalance&, const GroupBalance&) = default;
};
template <>
struct Fields<GroupBalance> {
    static constexpr std::string_view name = "GroupBalance";
    static constexpr std::tuple fields{
        field("key", &GroupBalance::key), field("tiles", &GroupBalance::tiles),
        field("max_busy_cycles", &GroupBalance::max_busy_cycles),
        field("mean_busy_cycles", &GroupBalance::mean_busy_cycles),
        field("min_busy_cycles", &GroupBalance::min_busy_cycles), field("efficiency", &GroupBalance::efficiency),
        field("lost_cycles", &GroupBalance::lost_cycles), field("waiting_cycles", &GroupBalance::waiting_cycles),
        field("slowest_tile", &GroupBalance::slowest_tile),
        field("slowest_operation", &GroupBalance::slowest_operation),
        field("slowest_kernel", &GroupBalance::slowest_kernel)};
};

struct ProfileBalance {
    std::uint64_t clock_hz = 0;  // the report's
    BalanceBy by = BalanceBy::epoch;
    // The span of the tiles balanced (run_span.hpp), and the device's tile-time: the span times
    // the tiles balanced (saturating), the cycles that the tiles' steps, waiting included,
    // could add up to at most.
    std::uint64_t span_cycles = 0;
    std::optional<double> span_us;  // none when clock_hz is 0
    std::uint64_t tiles = 0;
    std::uint64_t tile_cycles = 0;
    std::uint64_t total_lost_cycles = 0;     // over all rows: what the model says was lost waiting
    std::uint64_t total_waiting_cycles = 0;  // over all rows: the waiting the steps measured
    // Each total as a fraction (0 to 1) of tile_cycles; 0 when that is 0. On a run where every
    // group ends at a barrier that the tiles leave together, the measured waiting is the lost
    // cycles plus the barrier's latency on every tile, and Idle steps.
    double lost_share = 0;
    double waiting_share = 0;
    // An estimate, not a measurement: the cycles the run would take less if every group
    // lasted its mean busy time instead of its maximum, the sum over the rows of
    // (max - mean). It assumes the work of a group could be spread evenly over its tiles and
    // that groups follow one another.
    double estimated_saving_cycles = 0;
    // One row per key that has steps, by lost_cycles descending, equal losses by key
    // ascending. No samples, no rows.
    std::vector<GroupBalance> rows;

    friend bool operator==(const ProfileBalance&, const ProfileBalance&) = default;
};
template <>
struct Fields<ProfileBalance> {
    static constexpr std::string_view name = "ProfileBalance";
    static constexpr std::tuple fields{
        field("clock_hz", &ProfileBalance::clock_hz), field("by", &ProfileBalance::by),
        field("span_cycles", &ProfileBalance::span_cycles), field("span_us", &ProfileBalance::span_us),
        field("tiles", &ProfileBalance::tiles), field("tile_cycles", &ProfileBalance::tile_cycles),
        field("total_lost_cycles", &ProfileBalance::total_lost_cycles),
        field("total_waiting_cycles", &ProfileBalance::total_waiting_cycles),
        field("lost_share", &ProfileBalance::lost_share), field("waiting_share", &ProfileBalance::waiting_share),
        field("estimated_saving_cycles", &ProfileBalance::estimated_saving_cycles),
        field("rows", &ProfileBalance::rows)};
};

// The balance of every epoch (or phase) of the report, or of the tiles `tiles` selects: the
// groups and their tiles are then those of the selected tiles only. `Report` is ProfileReport
// or ProfileReportView.
// Errors: Invalid, as analysed_tiles (profile_walk.hpp): a physical tile that the report holds
// twice (its samples could not be told apart from one tile's); a selected tile that it lacks.
template <ProfileReportForm Report>
[[nodiscard]] Result<ProfileBalance> balance(const Report& report, BalanceBy by);
template <ProfileReportForm Report>
[[nodiscard]] Result<ProfileBalance> balance(const Report& report, BalanceBy by, const TileSelection& tiles);

// balance's first pass (every tile's busy and waiting cycles) in the pass that reads the report
// (ReportWalk, profile_report_view.hpp); the second reads only the slowest tiles again. As
// StatisticsWalk does summarize (profile_stats.hpp).
class BalanceWalk {
public:
    // `tiles` (none: every tile) must outlive the walk.
    explicit BalanceWalk(BalanceBy by, const TileSelection* tiles = nullptr);
    BalanceWalk(const BalanceWalk&) = delete;
    BalanceWalk& operator=(const BalanceWalk&) = delete;
    ~BalanceWalk();

    // The walk to read the report with; it refers to this object.
    [[nodiscard]] ReportWalk walk();
    // What balance(report, by[, *tiles]) gives, for the view made with walk(). Once only.
    [[nodiscard]] Result<ProfileBalance> balance(const ProfileReportView& report);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qor_package

#pragma GCC visibility pop
