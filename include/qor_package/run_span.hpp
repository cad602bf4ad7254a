// How long a profiled run took on the device: its span, in cycles from the earliest first
// reading of a tile to the latest end of a step, on the timeline that the trace, the report page
// and every figure of time share (step_timeline.hpp): each tile's 32-bit readings unwound
// across wraps, so a counter that wrapped during the run still gives the run's length.
//
//   const std::uint64_t span = qor_package::run_span(report);           // cycles, owned or viewed
//   auto span_us = qor_package::cycles_to_us(span, qor_package::report_clock_hz(report));
//
//   // In a walk that visits the tiles anyway (a ReportWalk), gather the latest end as it goes
//   // (TileEnd within a pass over a tile's samples that does other work):
//   std::uint64_t latest = 0;
//   ... latest = std::max(latest, qor_package::latest_end(tile)); ...
//   const auto timeline = qor_package::report_timeline(view, positions, latest);
//   timeline.span_cycles();                                               // what run_span gives
//
// The span is not the sum of anything: tiles run side by side, so a device's span is the
// slowest tile's part of the run, and the tiles' busy cycles add up to many times it.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "qor_package/cycles.hpp"
#include "qor_package/profile_walk.hpp"
#include "qor_package/step_timeline.hpp"

namespace qor_package {

// Where the timeline of a report starts and ends, in cycles of the unwound counter.
struct ReportTimeline {
    std::uint64_t origin = 0;  // the earliest first reading of a tile; 0 without samples
    std::uint64_t latest = 0;  // the latest end of a step or an exchange activity; at least origin

    // The run's span: latest - origin.
    [[nodiscard]] constexpr std::uint64_t span_cycles() const noexcept { return latest - origin; }
};

// The end of `sample` (owned or viewed) that starts at `start` on its tile's unwound timeline:
// of the step or of its latest exchange activity, whichever is later. For a walk that places
// the samples anyway.
template <class Sample>
[[nodiscard]] std::uint64_t sample_end(const Sample& sample, std::uint64_t start) {
    std::uint64_t end = start + sample_cycles(sample);
    for (const ProfileExchangeActivity& activity : sample.step.exchange_activities) {
        end = std::max(end, start + activity.start_cycle + counter_cycles(activity.start_cycle, activity.end_cycle));
    }
    return end;
}

// The latest end of one tile's samples (owned or viewed), added in list order: for a pass over
// them that does other work too (an analysis as it gathers), so that they are walked once.
class TileEnd {
public:
    template <class Sample>
    void add(const Sample& sample) {
        latest_ = std::max(latest_, sample_end(sample, unwound_.next(sample.start_cycle)));
    }
    // In cycles on the tile's unwound timeline; 0 before any sample.
    [[nodiscard]] std::uint64_t latest() const noexcept { return latest_; }

private:
    CounterTimeline unwound_;
    std::uint64_t latest_ = 0;
};

// Calls visit(tile, position, sample, start) for every sample of the tiles at `positions`
// (positions in the report's tile list), owned or viewed, tile by tile and each tile's samples
// in list order: `position` is the sample's place in its tile's list, `start` its first
// reading on the tile's unwound timeline, in cycles (less the timeline's origin, a time of the
// report). The walk that places samples in time for the SQLite export and the Python columns;
// a view is walked as for_each_tile walks it.
template <ProfileReportForm Report, class Visit>
void for_each_placed_sample(const Report& report, std::span<const std::uint32_t> positions, Visit&& visit) {
    for_each_tile(report, positions, [&](const auto& tile) {
        CounterTimeline unwound;
        std::uint32_t position = 0;
        for (const auto& sample : tile.samples) visit(tile, position++, sample, unwound.next(sample.start_cycle));
    });
}

// The latest end of a step or an exchange activity of `tile` (owned or viewed) on its unwound
// timeline, in cycles; 0 without samples.
template <class Tile>
[[nodiscard]] std::uint64_t latest_end(const Tile& tile) {
    TileEnd end;
    for (const auto& sample : tile.samples) end.add(sample);
    return end.latest();
}

// The timeline of the tiles at `positions` whose latest end is `latest` (the largest
// latest_end of them): its origin comes from their first readings, which a view noted as it
// was checked, so that no page of its file is read.
template <ProfileReportForm Report>
[[nodiscard]] ReportTimeline report_timeline(const Report& report, std::span<const std::uint32_t> positions,
                                             std::uint64_t latest) {
    const std::uint64_t origin = earliest_reading(report_tiles(report), positions);
    return {.origin = origin, .latest = std::max(latest, origin)};
}

// The timeline of the tiles at `positions` (positions in the report's tile list), owned or
// read in place; a view is walked as the analyses walk it, giving back the pages it has passed.
template <ProfileReportForm Report>
[[nodiscard]] ReportTimeline report_timeline(const Report& report, std::span<const std::uint32_t> positions) {
    std::uint64_t latest = 0;
    for_each_tile(report, positions, [&](const auto& tile) { latest = std::max(latest, latest_end(tile)); });
    return report_timeline(report, positions, latest);
}

// The positions of all the report's tiles, in report order (a tile listed twice included).
template <ProfileReportForm Report>
[[nodiscard]] std::vector<std::uint32_t> every_position(const Report& report) {
    std::vector<std::uint32_t> positions(report_tiles(report).size());
    std::iota(positions.begin(), positions.end(), std::uint32_t{0});
    return positions;
}

// The span of the tiles at `positions`, in cycles; 0 without samples.
template <ProfileReportForm Report>
[[nodiscard]] std::uint64_t run_span(const Report& report, std::span<const std::uint32_t> positions) {
    return report_timeline(report, positions).span_cycles();
}

// The span of the whole run: of every tile of the report.
template <ProfileReportForm Report>
[[nodiscard]] std::uint64_t run_span(const Report& report) {
    return run_span(report, every_position(report));
}

}  // namespace qor_package

#pragma GCC visibility pop
