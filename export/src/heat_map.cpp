#include <qor_package/export/heat_map.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <qor_package/cycles.hpp>

#include <qor_package/export/timeline.hpp>

namespace qor_package {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr bool is_busy(ProfileStepKind kind) noexcept {
    return kind == ProfileStepKind::Compute || kind == ProfileStepKind::Exchange;
}

constexpr std::uint32_t no_leader = std::numeric_limits<std::uint32_t>::max();

// One cell of the row being binned.
struct Cell {
    std::uint64_t busy = 0;
    std::uint64_t leading = 0;            // the cycles of the leading step in the cell
    std::uint32_t leader = no_leader;     // the leading step's sample in the tile's list
    std::uint32_t steps = 0;
};

struct LabelHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& label) const noexcept {
        const std::hash<std::string_view> hash;
        return hash(label.first) * 31 + hash(label.second);
    }
};

class Binner {
public:
    explicit Binner(HeatMap& map) : map_(map), row_(map.bins), edges_(map.bins + std::size_t{1}) {
        for (std::uint64_t bin = 0; bin <= map.bins; ++bin) edges_[bin] = map.edge(bin);
    }

    // Bins one tile's steps (an owned tile or a view) into the next row of the planes. A
    // tile's steps start in time order on its unwound timeline, so the bin of each start is
    // found by going on from the one before: a step covers the bins from its start's to the
    // last whose edge lies before its end (its start's alone when it lasts no cycle), the last
    // bin taking everything up to the span's end.
    template <class Tile>
    void add_row(const Tile& tile) {
        std::ranges::fill(row_, Cell{});
        CounterTimeline unwound;
        std::uint32_t index = 0;
        std::uint64_t start_bin = 0;
        const std::uint64_t last_bin = map_.bins - 1;
        for (const auto& sample : tile.samples) {
            const std::uint64_t start = unwound.next(sample.start_cycle) - map_.origin;
            const std::uint64_t end = start + sample_cycles(sample);
            add_extent(sample.step.epoch, start, end);
            while (start_bin < last_bin && edges_[start_bin + 1] <= start) ++start_bin;
            for (std::uint64_t bin = start_bin;; ++bin) {
                Cell& cell = row_[bin];
                const std::uint64_t overlap = std::min(end, edges_[bin + 1]) - std::max(start, edges_[bin]);
                if (is_busy(sample.step.kind)) cell.busy += overlap;
                if (cell.leader == no_leader || overlap > cell.leading) {
                    cell.leader = index;
                    cell.leading = overlap;
                }
                ++cell.steps;
                if (bin == last_bin || end <= edges_[bin + 1]) break;
            }
            ++index;
        }
        last_leader_ = no_leader;
        for (std::uint64_t bin = 0; bin < map_.bins; ++bin) store(tile, row_[bin], bin);
    }

    void finish() {
        map_.epochs.reserve(extents_.size());
        for (const auto& [key, extent] : extents_) map_.epochs.push_back({key, extent.first, extent.second});
        std::ranges::sort(map_.epochs, {}, &HeatMap::EpochExtent::key);
    }

private:
    // Runs of steps of one epoch (a tile's steps, by epoch) cost one lookup.
    void add_extent(std::uint32_t epoch, std::uint64_t start, std::uint64_t end) {
        if (extent_ == nullptr || epoch != extent_epoch_) {
            const auto [found, inserted] = extents_.try_emplace(epoch, start, end);
            extent_ = &found->second;
            extent_epoch_ = epoch;
            if (inserted) return;
        }
        extent_->first = std::min(extent_->first, start);
        extent_->second = std::max(extent_->second, end);
    }

    template <class Tile>
    void store(const Tile& tile, const Cell& cell, std::uint64_t bin) {
        const std::uint64_t length = std::max<std::uint64_t>(1, edges_[bin + 1] - edges_[bin]);
        // Steps that overlap one another can fill a bin more than once.
        const std::uint64_t filled = std::min(cell.busy, length);
        constexpr std::uint64_t narrow = std::uint64_t{1} << 56;  // filled * 255 fits 64 bits below it
        const std::uint64_t share = length < narrow ? (filled * 255 + length / 2) / length
                                                    : static_cast<std::uint64_t>((static_cast<u128>(filled) * 255 + length / 2) / length);
        map_.busy.push_back(static_cast<std::uint8_t>(share));
        map_.steps.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(cell.steps, 255)));
        if (cell.leader == no_leader) {
            map_.kind.push_back(HeatMap::no_step);
            map_.label.push_back(0);
            return;
        }
        const auto& leader = tile.samples[cell.leader];
        map_.kind.push_back(static_cast<std::uint8_t>(leader.step.kind));
        if (cell.leader != last_leader_) {
            const std::pair<std::string_view, std::string_view> label{leader.step.operation, leader.step.kernel};
            const auto [found, inserted] = label_index_.try_emplace(label, map_.labels.size());
            if (inserted) map_.labels.push_back(label);
            last_label_ = static_cast<std::uint32_t>(found->second) + 1;
            last_leader_ = cell.leader;
        }
        map_.label.push_back(last_label_);
    }

    HeatMap& map_;
    std::vector<Cell> row_;
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, LabelHash> label_index_;
    std::uint32_t last_leader_ = no_leader;  // in the row being stored
    std::uint32_t last_label_ = 0;
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> extents_;  // first start, last end
    std::pair<std::uint64_t, std::uint64_t>* extent_ = nullptr;  // of the step before (the map keeps it in place)
    std::uint32_t extent_epoch_ = 0;
    std::vector<std::uint64_t> edges_;  // of every bin, and the span's end
};

}  // namespace

std::uint64_t HeatMap::edge(std::uint64_t bin) const noexcept {
    return static_cast<std::uint64_t>(static_cast<u128>(span_cycles) * bin / bins);
}

template <ProfileReportForm Report>
HeatMap bin_heat_map(const Report& report, std::span<const std::uint32_t> positions, std::uint64_t max_cells) {
    return bin_heat_map(report, positions, max_cells, report_timeline(report, positions));
}

template <ProfileReportForm Report>
HeatMap bin_heat_map(const Report& report, std::span<const std::uint32_t> positions, std::uint64_t max_cells,
                     const ReportTimeline& timeline) {
    HeatMap map;
    map.origin = timeline.origin;
    map.span_cycles = timeline.latest - timeline.origin;
    const std::uint64_t rows = std::max<std::size_t>(positions.size(), 1);
    // No bin shorter than a cycle: a run of no length (no steps, or none that last) has one.
    const std::uint64_t bins = std::min(std::clamp<std::uint64_t>(max_cells / rows, 1, HeatMap::max_bins),
                                        std::max<std::uint64_t>(map.span_cycles, 1));
    map.bins = static_cast<std::uint32_t>(bins);

    // From the tile list alone: a tile's record leads to its samples, a page of each tile.
    const std::vector<std::uint32_t> physical = physical_tiles(report);
    std::vector<std::uint32_t> order(positions.begin(), positions.end());
    std::ranges::stable_sort(order, {}, [&](std::uint32_t position) { return physical[position]; });
    const std::size_t cells = order.size() * map.bins;
    map.label.reserve(cells);
    map.busy.reserve(cells);
    map.kind.reserve(cells);
    map.steps.reserve(cells);
    Binner binner(map);
    for_each_tile(report, order, [&](const auto& tile) {
        map.tiles.push_back(tile.physical_tile);
        binner.add_row(tile);
    });
    binner.finish();
    return map;
}

template HeatMap bin_heat_map(const ProfileReport&, std::span<const std::uint32_t>, std::uint64_t);
template HeatMap bin_heat_map(const ProfileReportView&, std::span<const std::uint32_t>, std::uint64_t);
template HeatMap bin_heat_map(const ProfileReportView&, std::span<const std::uint32_t>, std::uint64_t,
                              const ReportTimeline&);

HeatMap bin_heat_map(const ProfileReport& report, std::uint64_t max_cells) {
    return bin_heat_map(report, every_position(report), max_cells);
}

}  // namespace qor_package
