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

namespace qor_package::cli {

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

// The timeline of the tiles at `positions` (positions in the report's tile list), owned or
// read in place; a view is walked as the analyses walk it, giving back the pages it has passed.
template <ProfileReportForm Report>
[[nodiscard]] ReportTimeline report_timeline(const Report& report, std::span<const std::uint32_t> positions) {
    // A view gives its origin from the first readings it noted, reading no page of the file.
    ReportTimeline timeline{.origin = earliest_reading(report_tiles(report), positions)};
    for_each_tile(report, positions, [&](const auto& tile) {
        CounterTimeline unwound;
        for (const auto& sample : tile.samples) {
            const std::uint64_t start = unwound.next(sample.start_cycle);
            timeline.latest = std::max(timeline.latest, start + sample_cycles(sample));
            for (const ProfileExchangeActivity& activity : sample.step.exchange_activities) {
                timeline.latest = std::max(timeline.latest, start + activity.start_cycle +
                                                                counter_cycles(activity.start_cycle, activity.end_cycle));
            }
        }
    });
    timeline.latest = std::max(timeline.latest, timeline.origin);
    return timeline;
}

}  // namespace qor_package::cli
