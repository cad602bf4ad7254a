// The time axis of a profile report as the tool draws it (trace, HTML page): one 64-bit
// timeline for the whole device, counted from the earliest counter reading, on which each
// tile's 32-bit readings are unwound (CounterTimeline) so that a counter that wrapped keeps
// going up. The library holds it (run_span.hpp: ReportTimeline, report_timeline, latest_end,
// every_position), since the run's span is measured on it too.
//
//   const ReportTimeline timeline = report_timeline(report, positions);  // origin and latest, in cycles
//   CounterTimeline unwound;
//   for (const auto& sample : tile.samples) {
//       const std::uint64_t start = unwound.next(sample.start_cycle);   // on the timeline
//       const std::uint64_t end = start + sample_cycles(sample);
//   }
#pragma once

#include <qor_package/run_span.hpp>
