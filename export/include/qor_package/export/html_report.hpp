// The profile report as one HTML page that opens from disk with no server and no network:
// the device's heat map (heat_map.hpp), the balance by epoch, the statistics by operation,
// kernel and kind, and the slowest tiles. Script, styles and data are all inside the file;
// the page's script and styles are export/html/, embedded at build time.
//
// For tests and scripts the page holds its data as
// <script type="application/json" id="qor-report-data">: {"report": {...}, "stats": what
// `stats --json` prints, "stats_by_kernel", "stats_by_kind", "balance": what `balance --json`
// prints, "heat_map": {...}}; every '<', '>' and '&' in it is written as a \u escape, so no
// text from the report can end the script element. The script sets document.body.dataset.ready
// once everything is drawn.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <qor_package/error.hpp>
#include <qor_package/model.hpp>
#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/heat_map.hpp>

namespace qor_package {

struct HtmlReportStats {
    std::uint64_t bytes = 0;  // of the page
};

// Writes the page of `report`, owned or read in place, or of the tiles `tiles` selects (not
// null): the page of a report that holds those tiles only. `file` names it in the page. Fails,
// before writing anything, with what the analyses return (a report that holds a tile twice, a
// selected tile it lacks). A view is walked as the analyses walk it, once per analysis.
template <ProfileReportForm Report>
[[nodiscard]] std::expected<HtmlReportStats, PackageError> write_html_report(
    const Report& report, const TileSelection* tiles, std::string_view file, ByteSink& sink,
    std::uint64_t heat_map_cells = HeatMap::default_cells);
// The page of every tile of the report.
[[nodiscard]] std::expected<HtmlReportStats, PackageError> write_html_report(
    const ProfileReport& report, std::string_view file, ByteSink& sink,
    std::uint64_t heat_map_cells = HeatMap::default_cells);

// What the page shows but its heat map (the statistics by operation, kernel and kind, the
// balance's first pass, the end of the timeline), gathered in the pass that reads a report (a
// ReportWalk): the page then takes one pass of the view more, to bin the heat map.
class PageWalk {
public:
    // `tiles` (none: every tile) must outlive the walk.
    explicit PageWalk(const TileSelection* tiles);

    // The walk to read the report with; it refers to this object.
    [[nodiscard]] ReportWalk walk();

private:
    friend std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReportView&, PageWalk&,
                                                                          std::string_view, ByteSink&, std::uint64_t);
    const TileSelection* tiles_;
    StatisticsWalk by_operation_;
    StatisticsWalk by_kernel_;
    StatisticsWalk by_kind_;
    BalanceWalk balance_;
    std::uint64_t latest_ = 0;
};

// The page of the view made with `walked.walk()`, as write_html_report(report, tiles, ...)
// with the walk's tiles. Once per walk.
[[nodiscard]] std::expected<HtmlReportStats, PackageError> write_html_report(
    const ProfileReportView& report, PageWalk& walked, std::string_view file, ByteSink& sink,
    std::uint64_t heat_map_cells = HeatMap::default_cells);

}  // namespace qor_package
