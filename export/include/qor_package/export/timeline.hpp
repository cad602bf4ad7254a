// The time axis of a profile report as the tool draws it (trace, HTML page): one 64-bit
// timeline for the whole device, counted from the earliest counter reading, on which each
// tile's 32-bit readings are unwound (CounterTimeline) so that a counter that wrapped keeps
// going up.
//
//   const ReportTimeline timeline = report_timeline(report, positions);  // origin and latest, in cycles
//   CounterTimeline unwound;
//   for (const auto& sample : tile.samples) {
//       const std::uint64_t start = unwound.next(sample.start_cycle);   // on the timeline
//       const std::uint64_t end = start + sample_cycles(sample);
//   }
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/step_timeline.hpp>

namespace qor_package {

// Where the timeline of a report starts and ends, in cycles of the unwound counter.
struct ReportTimeline {
    std::uint64_t origin = 0;  // the earliest first reading of a tile; 0 without samples
    std::uint64_t latest = 0;  // the latest end of a step or an exchange activity; at least origin
};

// The positions of all the report's tiles, in report order: what the trace and the page of a
// whole owned report draw (a tile listed twice included).
[[nodiscard]] inline std::vector<std::uint32_t> every_position(const ProfileReport& report) {
    std::vector<std::uint32_t> positions(report.tiles.size());
    std::iota(positions.begin(), positions.end(), std::uint32_t{0});
    return positions;
}

// The latest end of a step or an exchange activity of `tile` (owned or viewed) on its unwound
// timeline, in cycles; 0 without samples.
template <class Tile>
[[nodiscard]] std::uint64_t latest_end(const Tile& tile) {
    std::uint64_t latest = 0;
    CounterTimeline unwound;
    for (const auto& sample : tile.samples) {
        const std::uint64_t start = unwound.next(sample.start_cycle);
        latest = std::max(latest, start + sample_cycles(sample));
        for (const ProfileExchangeActivity& activity : sample.step.exchange_activities) {
            latest = std::max(latest, start + activity.start_cycle + counter_cycles(activity.start_cycle, activity.end_cycle));
        }
    }
    return latest;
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

}  // namespace qor_package
