// The profile report as one HTML page that opens from disk with no server and no network:
// the answer first (the run's span, its worst epoch, that epoch's slowest tile and what it
// ran), the device over time drawn from every step of the report, the tiles by epoch, the
// balance by epoch, the statistics by operation, kernel and kind, and the slowest tiles.
// Script, styles and data are all inside the file; the page's script and styles are
// export/html/, embedded at build time.
//
// For tests and scripts the page holds its data as
// <script type="application/json" id="qor-report-data">: {"report": {"file", "tiles", "steps",
// "clock_hz", "span_cycles"}, "stats": what `stats --json` prints, "stats_by_kernel",
// "stats_by_kind", "balance": what `balance --json` prints, "steps": every step, packed
// (export/src/page_steps.hpp)}; every '<', '>' and '&' in it is written as a \u escape, so no
// text from the report can end the script element. The script sets document.body.dataset.ready
// once everything is drawn, and offers window.qorReport.zoom(start_us, end_us) and
// stepAt(tile, time_us) (export/html/report.js).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <qor_package/error.hpp>
#include <qor_package/model.hpp>
#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

class PageSteps;

struct HtmlReportStats {
    std::uint64_t bytes = 0;  // of the page
};

// Writes the page of `report`, owned or read in place, or of the tiles `tiles` selects (not
// null): the page of a report that holds those tiles only. `file` names it in the page. Fails,
// before writing anything, with what the analyses return (a report that holds a tile twice, a
// selected tile it lacks). A view is walked as the analyses walk it, once per analysis.
template <ProfileReportForm Report>
[[nodiscard]] std::expected<HtmlReportStats, PackageError> write_html_report(
    const Report& report, const TileSelection* tiles, std::string_view file, ByteSink& sink);
// The page of every tile of the report.
[[nodiscard]] std::expected<HtmlReportStats, PackageError> write_html_report(
    const ProfileReport& report, std::string_view file, ByteSink& sink);

// Everything the page shows (the statistics by operation, kernel and kind, the balance's first
// pass, the end of the timeline, every step), gathered in the pass that reads a report (a
// ReportWalk).
class PageWalk {
public:
    // `tiles` (none: every tile) must outlive the walk.
    explicit PageWalk(const TileSelection* tiles);
    PageWalk(const PageWalk&) = delete;
    PageWalk& operator=(const PageWalk&) = delete;
    ~PageWalk();

    // The walk to read the report with; it refers to this object.
    [[nodiscard]] ReportWalk walk();

private:
    friend std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReportView&, PageWalk&,
                                                                          std::string_view, ByteSink&);
    const TileSelection* tiles_;
    StatisticsWalk by_operation_;
    StatisticsWalk by_kernel_;
    StatisticsWalk by_kind_;
    BalanceWalk balance_;
    std::uint64_t latest_ = 0;
    std::unique_ptr<PageSteps> steps_;
};

// The page of the view made with `walked.walk()`, as write_html_report(report, tiles, ...)
// with the walk's tiles. Once per walk.
[[nodiscard]] std::expected<HtmlReportStats, PackageError> write_html_report(
    const ProfileReportView& report, PageWalk& walked, std::string_view file, ByteSink& sink);

}  // namespace qor_package
