// The device over time, binned for the HTML page: one row per tile in tile order, one column
// per bin of the report's timeline (timeline.hpp: from the earliest reading to the latest
// end, the trace's axis), and in each cell what the tile was doing there. A full device's
// millions of steps become a few million small cells that the page draws and names on hover.
//
//   const HeatMap map = bin_heat_map(report, positions, HeatMap::default_cells);
//   map.cell(row, bin)   // index into the planes: map.busy[i], map.kind[i], map.label[i], ...
//
// Bin b covers the cycles [edge(b), edge(b + 1)) from the origin, edge(b) = span * b / bins
// rounded down, so bins differ in length by one cycle at most and the last ends at the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <qor_package/model.hpp>
#include <qor_package/profile_walk.hpp>

#include <qor_package/export/timeline.hpp>

namespace qor_package {

struct HeatMap {
    // About 2 million cells: a full device (1472 tiles) gets some 1400 bins, as many columns
    // as a wide screen shows, in a page well under its size budget.
    static constexpr std::uint64_t default_cells = std::uint64_t{1} << 21;
    static constexpr std::uint32_t max_bins = 4096;
    static constexpr std::uint8_t no_step = 255;

    std::vector<std::uint32_t> tiles;  // the physical tile of each row, ascending
    std::uint32_t bins = 1;
    std::uint64_t origin = 0;       // the earliest reading, where bin 0 starts
    std::uint64_t span_cycles = 0;  // from the origin to the latest end
    // Operation and kernel of the steps that cells name, as views into the report.
    std::vector<std::pair<std::string_view, std::string_view>> labels;
    // Per epoch, ascending: the first start and the last end of its steps, from the origin.
    struct EpochExtent {
        std::uint32_t key;
        std::uint64_t first;
        std::uint64_t end;
    };
    std::vector<EpochExtent> epochs;

    // The planes, one value per cell, row by row. In each cell, the leading step is the one
    // with the most cycles there (the first of equals; a step of no length counts when no other
    // step overlaps the cell).
    std::vector<std::uint32_t> label;  // 1 + the leading step's index in `labels`; 0 for no step
    std::vector<std::uint8_t> busy;    // cycles of Compute and Exchange steps over the bin's, 0 to 255
    std::vector<std::uint8_t> kind;    // the leading step's kind, no_step when no step overlaps
    std::vector<std::uint8_t> steps;   // steps that overlap the cell, 255 for 255 or more

    [[nodiscard]] std::size_t cell(std::size_t row, std::size_t bin) const noexcept { return row * bins + bin; }
    // Cycles from the origin at the start of bin `bin` (bins for the end of the last one).
    [[nodiscard]] std::uint64_t edge(std::uint64_t bin) const noexcept;
};

// Bins every step of the tiles at `positions` (positions in the report's tile list, rows in
// ascending tile order; a tile listed twice is refused before, by the analyses) into at most
// about `max_cells` cells: bins = max_cells / tiles, between 1 and max_bins, and no more than
// the span's cycles (at least 1). The labels point into `report`, owned or read in place.
template <ProfileReportForm Report>
[[nodiscard]] HeatMap bin_heat_map(const Report& report, std::span<const std::uint32_t> positions,
                                   std::uint64_t max_cells);
// The same on the tiles' timeline known beforehand (report_timeline, timeline.hpp): one pass
// over them instead of two.
template <ProfileReportForm Report>
[[nodiscard]] HeatMap bin_heat_map(const Report& report, std::span<const std::uint32_t> positions,
                                   std::uint64_t max_cells, const ReportTimeline& timeline);
// The same of every tile of the report.
[[nodiscard]] HeatMap bin_heat_map(const ProfileReport& report, std::uint64_t max_cells);

}  // namespace qor_package
