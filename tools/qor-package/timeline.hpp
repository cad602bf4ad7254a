// The time axis of a profile report as the tool draws it (trace, HTML page): one 64-bit
// timeline for the whole device, counted from the earliest counter reading, on which each
// tile's 32-bit readings are unwound (CounterTimeline) so that a counter that wrapped keeps
// going up.
//
//   const ReportTimeline timeline = report_timeline(report);  // origin and latest, in cycles
//   CounterTimeline unwound;
//   for (const CycleSample& sample : tile.samples) {
//       const std::uint64_t start = unwound.next(sample.start_cycle);   // on the timeline
//       const std::uint64_t end = start + sample_cycles(sample);
//   }
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include <qor_package/cycles.hpp>
#include <qor_package/model.hpp>
#include <qor_package/step_timeline.hpp>

namespace qor_package::cli {

// Where the timeline of a report starts and ends, in cycles of the unwound counter.
struct ReportTimeline {
    std::uint64_t origin = 0;  // the earliest first reading of a tile; 0 without samples
    std::uint64_t latest = 0;  // the latest end of a step or an exchange activity; at least origin
};

[[nodiscard]] inline ReportTimeline report_timeline(const ProfileReport& report) {
    ReportTimeline timeline{.origin = earliest_reading(report.tiles)};
    for (const TileProfile& tile : report.tiles) {
        CounterTimeline unwound;
        for (const CycleSample& sample : tile.samples) {
            const std::uint64_t start = unwound.next(sample.start_cycle);
            timeline.latest = std::max(timeline.latest, start + sample_cycles(sample));
            for (const ProfileExchangeActivity& activity : sample.step.exchange_activities) {
                timeline.latest = std::max(timeline.latest, start + activity.start_cycle +
                                                                counter_cycles(activity.start_cycle, activity.end_cycle));
            }
        }
    }
    timeline.latest = std::max(timeline.latest, timeline.origin);
    return timeline;
}

}  // namespace qor_package::cli
