// Statistics of a profile report: where the cycles went, grouped by operation, kernel, step
// kind, tile, phase or epoch; and the comparison of two reports by the same grouping. Each
// runs over an owned ProfileReport or a ProfileReportView alike (profile_walk.hpp).
//
//   auto by_kernel = qor_package::summarize(view, qor_package::GroupBy::kernel);
//   if (!by_kernel) { /* Invalid: a tile twice in the report, or a selected tile it lacks */ }
//   for (const qor_package::GroupStatistics& row : by_kernel->rows) {
//       // row.key, row.count, row.total_cycles, row.share, row.median_cycles, ...
//   }
//   auto delta = qor_package::compare_reports(before, after, qor_package::GroupBy::operation);
//
// A sample's duration is sample_cycles(sample) (cycles.hpp): (end_cycle - start_cycle)
// modulo 2^32, so a counter that wrapped during a step still gives the step's length. Totals are exact
// integers; they stay exact for any report of fewer than 2^31 samples (each at most
// 2^32 - 1 cycles), far beyond what a report in memory holds. Both functions take
// O(n log n) time at most for n samples, and keep 4 bytes per sample (its cycles, for the
// median) beyond their result: the keys of the groups stay in the report while they gather.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "qor_package/cycles.hpp"
#include "qor_package/fields.hpp"
#include "qor_package/model.hpp"
#include "qor_package/profile_walk.hpp"
#include "qor_package/tile_selection.hpp"

namespace qor_package {

// What the samples are grouped by. The names are the words the tool takes (`--by kernel`).
enum class GroupBy : std::uint8_t { operation = 0, kernel = 1, kind = 2, tile = 3, phase = 4, epoch = 5 };
template <>
struct Enumerants<GroupBy> {
    static constexpr std::string_view name = "GroupBy";
    static constexpr std::array<std::string_view, 6> names{"operation", "kernel", "kind", "tile", "phase", "epoch"};
};

// The value a group shares: a text for operation and kernel (the step's text, byte for
// byte) and for kind (the kind's name, "Compute"); a number for tile (the physical tile),
// phase and epoch.
using GroupKey = std::variant<std::string, std::uint32_t>;

// The samples of one key.
struct GroupStatistics {
    GroupKey key;
    std::uint64_t count = 0;
    std::uint64_t total_cycles = 0;
    // total_cycles as a fraction (0 to 1) of the cycles of all samples summarized; 0 when
    // those add up to nothing.
    double share = 0;
    std::uint32_t min_cycles = 0;
    // The middle value; of an even count, the mean of the two middle values (exact: x.5).
    double median_cycles = 0;
    double mean_cycles = 0;
    std::uint32_t max_cycles = 0;
    // Population standard deviation (divided by count, not count - 1): the samples are every
    // instance of the key in the run, not a draw from them. 0 for a single sample. Computed
    // from exact integer sums, rounded once. numpy.std gives the same; pandas' std() divides
    // by count - 1.
    double stddev_cycles = 0;
    // total_cycles at the report's clock (total_cycles * 10^6 / clock_hz); none when clock_hz
    // is 0.
    std::optional<double> total_us;

    friend bool operator==(const GroupStatistics&, const GroupStatistics&) = default;
};
template <>
struct Fields<GroupStatistics> {
    static constexpr std::string_view name = "GroupStatistics";
    static constexpr std::tuple fields{
        field("key", &GroupStatistics::key), field("count", &GroupStatistics::count),
        field("total_cycles", &GroupStatistics::total_cycles), field("share", &GroupStatistics::share),
        field("min_cycles", &GroupStatistics::min_cycles), field("median_cycles", &GroupStatistics::median_cycles),
        field("mean_cycles", &GroupStatistics::mean_cycles), field("max_cycles", &GroupStatistics::max_cycles),
        field("stddev_cycles", &GroupStatistics::stddev_cycles), field("total_us", &GroupStatistics::total_us)};
};

struct ProfileStatistics {
    std::uint64_t clock_hz = 0;  // the report's
    GroupBy by = GroupBy::operation;
    std::uint64_t total_cycles = 0;  // of all samples summarized
    // The run's span over the tiles summarized (run_span.hpp): how long they took on the
    // device, from the earliest first reading to the latest end. Not the sum of anything:
    // total_cycles adds up the tiles' steps, which run side by side.
    std::uint64_t span_cycles = 0;
    std::optional<double> span_us;  // span_cycles at the report's clock; none when clock_hz is 0
    // One row per key that has samples, by total_cycles descending, equal totals by key
    // ascending (texts byte by byte, numbers by value). No samples, no rows.
    std::vector<GroupStatistics> rows;

    friend bool operator==(const ProfileStatistics&, const ProfileStatistics&) = default;
};
template <>
struct Fields<ProfileStatistics> {
    static constexpr std::string_view name = "ProfileStatistics";
    static constexpr std::tuple fields{
        field("clock_hz", &ProfileStatistics::clock_hz), field("by", &ProfileStatistics::by),
        field("total_cycles", &ProfileStatistics::total_cycles), field("span_cycles", &ProfileStatistics::span_cycles),
        field("span_us", &ProfileStatistics::span_us), field("rows", &ProfileStatistics::rows)};
};

// One key of the runs on two sides: the base, and the new. Of several runs on a side, each
// figure is the median run's (of an even number of runs, the lower of the two middle ones, so
// that it is a figure that some run measured), and the least and greatest show the spread. A
// key that a run lacks counts 0 cycles and 0 samples there.
struct GroupDelta {
    GroupKey key;
    std::uint64_t base_cycles = 0;  // the median of the base runs' total cycles of the key
    std::uint64_t new_cycles = 0;   // of the new runs'
    std::int64_t delta_cycles = 0;  // new_cycles - base_cycles
    // new_cycles / base_cycles; none when base_cycles is 0 or a side lacks the key.
    std::optional<double> ratio;
    std::uint64_t base_count = 0;  // the median of the base runs' samples of the key
    std::uint64_t new_count = 0;
    std::uint64_t base_min_cycles = 0;  // the base runs' least total cycles of the key
    std::uint64_t base_max_cycles = 0;  // and greatest
    std::uint64_t new_min_cycles = 0;
    std::uint64_t new_max_cycles = 0;

    friend bool operator==(const GroupDelta&, const GroupDelta&) = default;
};
template <>
struct Fields<GroupDelta> {
    static constexpr std::string_view name = "GroupDelta";
    static constexpr std::tuple fields{
        field("key", &GroupDelta::key), field("base_cycles", &GroupDelta::base_cycles),
        field("new_cycles", &GroupDelta::new_cycles), field("delta_cycles", &GroupDelta::delta_cycles),
        field("ratio", &GroupDelta::ratio), field("base_count", &GroupDelta::base_count),
        field("new_count", &GroupDelta::new_count), field("base_min_cycles", &GroupDelta::base_min_cycles),
        field("base_max_cycles", &GroupDelta::base_max_cycles), field("new_min_cycles", &GroupDelta::new_min_cycles),
        field("new_max_cycles", &GroupDelta::new_max_cycles)};
};

struct ProfileComparison {
    GroupBy by = GroupBy::operation;
    std::uint64_t base_runs = 0;  // reports on each side
    std::uint64_t new_runs = 0;
    // The runs' spans (run_span.hpp): the median run's, as for a key, and their spread.
    std::uint64_t base_span_cycles = 0;
    std::uint64_t new_span_cycles = 0;
    std::int64_t span_delta_cycles = 0;  // new_span_cycles - base_span_cycles
    std::optional<double> span_ratio;    // new_span_cycles / base_span_cycles; none for a base span of 0
    // At the clock of the side's first report; none when that has no clock.
    std::optional<double> base_span_us;
    std::optional<double> new_span_us;
    std::uint64_t base_span_min_cycles = 0;
    std::uint64_t base_span_max_cycles = 0;
    std::uint64_t new_span_min_cycles = 0;
    std::uint64_t new_span_max_cycles = 0;
    // One row per key present in any run, by |delta_cycles| descending, equal sizes by key
    // ascending.
    std::vector<GroupDelta> rows;
    // Physical tiles that only the runs of one side have, ascending.
    std::vector<std::uint32_t> tiles_only_in_base;
    std::vector<std::uint32_t> tiles_only_in_new;

    friend bool operator==(const ProfileComparison&, const ProfileComparison&) = default;
};
template <>
struct Fields<ProfileComparison> {
    using C = ProfileComparison;
    static constexpr std::string_view name = "ProfileComparison";
    static constexpr std::tuple fields{
        field("by", &C::by), field("base_runs", &C::base_runs), field("new_runs", &C::new_runs),
        field("base_span_cycles", &C::base_span_cycles), field("new_span_cycles", &C::new_span_cycles),
        field("span_delta_cycles", &C::span_delta_cycles), field("span_ratio", &C::span_ratio),
        field("base_span_us", &C::base_span_us), field("new_span_us", &C::new_span_us),
        field("base_span_min_cycles", &C::base_span_min_cycles), field("base_span_max_cycles", &C::base_span_max_cycles),
        field("new_span_min_cycles", &C::new_span_min_cycles), field("new_span_max_cycles", &C::new_span_max_cycles),
        field("rows", &C::rows), field("tiles_only_in_base", &C::tiles_only_in_base),
        field("tiles_only_in_new", &C::tiles_only_in_new)};
};

// Statistics of every sample of the report, or of the tiles `tiles` selects. `Report` is
// ProfileReport or ProfileReportView.
// Errors: Invalid, as analysed_tiles (profile_walk.hpp): a physical tile that the report holds
// twice; a selected tile that it lacks.
template <ProfileReportForm Report>
[[nodiscard]] Result<ProfileStatistics> summarize(const Report& report, GroupBy by);
template <ProfileReportForm Report>
[[nodiscard]] Result<ProfileStatistics> summarize(const Report& report, GroupBy by, const TileSelection& tiles);

// The statistics of `changed` against those of `base`, key by key.
// Errors: Invalid, as summarize.
template <ProfileReportForm Report>
[[nodiscard]] Result<ProfileComparison> compare_reports(const Report& base, const Report& changed, GroupBy by);

// The same of several runs on each side: every key's median, and the span's, with their
// spread. A side without runs has no keys, no tiles and a span of 0.
// Errors: Invalid, as summarize, of the first report refused (base first).
template <ProfileReportForm Report>
[[nodiscard]] Result<ProfileComparison> compare_runs(std::span<const Report* const> base,
                                                     std::span<const Report* const> changed, GroupBy by);

// summarize in the pass that reads the report (ReportWalk, profile_report_view.hpp): one pass
// over the file where making a view and summarizing it take two.
//
//   qor_package::StatisticsWalk gathering(qor_package::GroupBy::kernel);
//   auto view = qor_package::ProfileReportView::read(std::move(mapped_file), gathering.walk());
//   if (!view) { /* read's error; what was gathered is dropped with `gathering` */ }
//   auto by_kernel = gathering.statistics(*view);   // as summarize(*view, GroupBy::kernel)
class StatisticsWalk {
public:
    // `tiles` (none: every tile) must outlive the walk.
    explicit StatisticsWalk(GroupBy by, const TileSelection* tiles = nullptr);
    StatisticsWalk(const StatisticsWalk&) = delete;
    StatisticsWalk& operator=(const StatisticsWalk&) = delete;
    ~StatisticsWalk();

    // The walk to read the report with; it refers to this object.
    [[nodiscard]] ReportWalk walk();
    // What summarize(report, by[, *tiles]) gives, for the view made with walk(). Once only.
    [[nodiscard]] Result<ProfileStatistics> statistics(const ProfileReportView& report);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// compare_runs in the passes that read the reports, as StatisticsWalk does summarize.
class ComparisonWalk {
public:
    // The runs on each side.
    explicit ComparisonWalk(GroupBy by, std::size_t base_runs = 1, std::size_t new_runs = 1);
    ComparisonWalk(const ComparisonWalk&) = delete;
    ComparisonWalk& operator=(const ComparisonWalk&) = delete;
    ~ComparisonWalk();

    // The walk of base run `run` (below base_runs), of new run `run`.
    [[nodiscard]] ReportWalk base_walk(std::size_t run = 0);
    [[nodiscard]] ReportWalk new_walk(std::size_t run = 0);
    // What compare_runs(base, changed, by) gives, for the views made with the walks, in the
    // order of the runs. Once only.
    [[nodiscard]] Result<ProfileComparison> comparison(std::span<const ProfileReportView* const> base,
                                                       std::span<const ProfileReportView* const> changed);
    [[nodiscard]] Result<ProfileComparison> comparison(const ProfileReportView& base, const ProfileReportView& changed);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qor_package

#pragma GCC visibility pop
