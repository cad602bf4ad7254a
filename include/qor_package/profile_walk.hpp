// How an analysis walks a profile report, owned (ProfileReport) or read in place
// (ProfileReportView), with one piece of code for both: which tiles it takes, and a visit of
// those tiles in report order. The statistics, the comparison and the balance of a run all walk
// reports this way, and so can any analysis written as a template over the two forms.
//
//   template <qor_package::ProfileReportForm Report>
//   qor_package::Result<std::uint64_t> busy_cycles(const Report& report, const qor_package::TileSelection& tiles) {
//       auto positions = qor_package::analysed_tiles(report, &tiles);   // refuses repeated or missing tiles
//       if (!positions) return std::unexpected(positions.error());
//       std::uint64_t busy = 0;
//       qor_package::for_each_tile(report, *positions, [&](const auto& tile) {   // a TileProfile or a TileProfileView
//           for (const auto& sample : tile.samples) busy += qor_package::sample_cycles(sample);
//       });
//       return busy;
//   }
//
// Reading a report accepts the same physical tile twice (the format allows it); an analysis
// does not: its rows are per tile, and a tile that stands twice would be counted twice.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qor_package/error.hpp"
#include "qor_package/model.hpp"
#include "qor_package/profile_report_view.hpp"
#include "qor_package/tile_selection.hpp"

namespace qor_package {

template <class Report>
concept ProfileReportForm = std::same_as<Report, ProfileReport> || std::same_as<Report, ProfileReportView>;

// The tiles of a report in report order: a span of TileProfile, or a WireList of TileProfileView.
[[nodiscard]] inline std::span<const TileProfile> report_tiles(const ProfileReport& report) noexcept {
    return report.tiles;
}
[[nodiscard]] inline WireList<TileProfileView> report_tiles(const ProfileReportView& report) noexcept {
    return report.tiles();
}
[[nodiscard]] inline std::uint64_t report_clock_hz(const ProfileReport& report) noexcept { return report.clock_hz; }
[[nodiscard]] inline std::uint64_t report_clock_hz(const ProfileReportView& report) noexcept {
    return report.clock_hz();
}

// The physical tile of each tile, in report order. Reads the tile list only, not the samples.
[[nodiscard]] std::vector<std::uint32_t> physical_tiles(const ProfileReport& report);
[[nodiscard]] std::vector<std::uint32_t> physical_tiles(const ProfileReportView& report);

// The samples of all tiles, or of the tiles at `positions`. Reads each tile's list, not its
// samples (a view knows its tiles' lists without reading the file).
template <ProfileReportForm Report>
[[nodiscard]] std::uint64_t sample_count(const Report& report) noexcept {
    std::uint64_t count = 0;
    for (const auto& tile : report_tiles(report)) count += tile.samples.size();
    return count;
}
template <ProfileReportForm Report>
[[nodiscard]] std::uint64_t sample_count(const Report& report, std::span<const std::uint32_t> positions) noexcept {
    const auto tiles = report_tiles(report);
    std::uint64_t count = 0;
    for (const std::uint32_t position : positions) count += tiles[position].samples.size();
    return count;
}

// The positions in the report's tile list of the tiles an analysis takes, in report order:
// every tile, or (`selection` not null) those whose physical tile it holds. Reads the tile
// list only, not the samples.
// Errors: Invalid: "duplicate physical tile {} in profile report", naming the first tile that
// repeats an earlier one; "tiles not in the report: {}", the selected tiles that the report
// lacks in the selection's notation (at most 16 ranges, then "...").
template <ProfileReportForm Report>
[[nodiscard]] Result<std::vector<std::uint32_t>> analysed_tiles(const Report& report,
                                                                const TileSelection* selection = nullptr);
// The same of a report's physical tiles in report order (what ReportWalk::choose is given).
[[nodiscard]] Result<std::vector<std::uint32_t>> analysed_tiles(std::span<const std::uint32_t> physical_tiles,
                                                                const TileSelection* selection = nullptr);

// The tiles an analysis takes, chosen as a ReportWalk chooses them (profile_report_view.hpp):
// analysed_tiles of the physical tiles once the report's tile list is read, its refusal kept
// for when the analysis gives its result, after the view is made (a report that read()
// refuses fails with read's error first).
class TileChoice {
public:
    // `selection` (none: every tile) must outlive the choice.
    explicit TileChoice(const TileSelection* selection) noexcept : selection_(selection) {}

    // What ReportWalk::choose returns: the positions taken, none when they are refused.
    [[nodiscard]] std::vector<std::uint32_t> choose(std::span<const std::uint32_t> physical_tiles) {
        auto positions = analysed_tiles(physical_tiles, selection_);
        if (positions) {
            positions_ = std::move(*positions);
        } else {
            refusal_ = std::move(positions.error());
        }
        return positions_;
    }
    [[nodiscard]] const std::vector<std::uint32_t>& positions() const noexcept { return positions_; }
    // The refusal of the tiles, if any.
    [[nodiscard]] const std::optional<PackageError>& refusal() const noexcept { return refusal_; }

private:
    const TileSelection* selection_;
    std::vector<std::uint32_t> positions_;
    std::optional<PackageError> refusal_;
};

// Calls visit(tile) for the tile at each of `positions`, in that order: a const TileProfile&,
// or a TileProfileView. Over a view of a mapped file it gives back the pages before each tile
// as it goes (ProfileReportView::release_before), and the rest at the end, so that walking a
// file larger than memory keeps only a window of it resident, and leaves none behind.
template <ProfileReportForm Report, class Visit>
void for_each_tile(const Report& report, std::span<const std::uint32_t> positions, Visit&& visit) {
    const auto tiles = report_tiles(report);
    for (const std::uint32_t position : positions) {
        const auto& tile = tiles[position];
        if constexpr (std::same_as<Report, ProfileReportView>) report.release_before(tile);
        visit(tile);
    }
    if constexpr (std::same_as<Report, ProfileReportView>) report.release_all();
}

}  // namespace qor_package

#pragma GCC visibility pop
