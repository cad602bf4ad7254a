/*
 * Writes a profile report as one HTML page by filling the markers of a template with a title,
 * style, script, step planes and a block of JSON data. All analyses run before the first byte is
 * written, so a refused report leaves the sink untouched. One route takes a report and runs the
 * analyses over it itself; the other takes a PageWalk whose callbacks have already been given the
 * tiles, and only collects the results. That walk therefore has to be finished before its page is
 * written. Both routes meet in write_page, which needs the PageData and the PageSteps of the same
 * tiles.
 */
#include <qor_package/export/html_report.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>

#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/json_writer.hpp>
#include <qor_package/run_span.hpp>

#include "counting_sink.hpp"
#include "page_assets.hpp"
#include "page_encoding.hpp"
#include "page_steps.hpp"

namespace qor_package {

namespace {

using page_encoding::html_escaped;
using page_encoding::ScriptSafeSink;

// The results that can be refused or that depend on the whole report; the steps themselves travel
// beside it in a PageSteps. Both analyse overloads set balance and timeline at construction and
// fill the three statistics afterwards.
struct PageData {
    ProfileStatistics by_operation;
    ProfileStatistics by_kernel;
    ProfileStatistics by_kind;
    ProfileBalance balance;
    ReportTimeline timeline;
};

// Everything the page shows, before anything is written: the analyses may refuse the report.
template <ProfileReportForm Report>
std::expected<PageData, PackageError> analyse(const Report& report, const TileSelection* tiles,
                                              std::span<const std::uint32_t> positions, PageSteps& steps) {
    // A null `tiles` selects the overloads that take no selection, here and for the summaries
    // below. The balance comes first, so its error is the one returned when a summary would refuse
    // the report too.
    auto balance_by_epoch = tiles ? balance(report, BalanceBy::epoch, *tiles) : balance(report, BalanceBy::epoch);
    if (!balance_by_epoch) return std::unexpected(std::move(balance_by_epoch.error()));
    PageData data{.balance = std::move(*balance_by_epoch), .timeline = report_timeline(report, positions)};
    // A summary may still refuse the report after the steps are gathered; the caller then returns
    // the error and drops them.
    for_each_tile(report, positions, [&](const auto& tile) { steps.add_tile(tile); });
    // Each grouping is paired with a pointer to its place in `data`, so the assignment reaches the
    // member although the loop binding is const.
    for (const auto& [by, into] : {std::pair{GroupBy::operation, &data.by_operation},
                                   std::pair{GroupBy::kernel, &data.by_kernel}, std::pair{GroupBy::kind, &data.by_kind}}) {
        auto statistics = tiles ? summarize(report, by, *tiles) : summarize(report, by);
        if (!statistics) return std::unexpected(std::move(statistics.error()));
        *into = std::move(*statistics);
    }
    return data;
}

// The page's data from what a walk gathered.
std::expected<PageData, PackageError> analyse(const ProfileReportView& report, std::span<const std::uint32_t> positions,
                                              StatisticsWalk& by_operation, StatisticsWalk& by_kernel,
                                              StatisticsWalk& by_kind, BalanceWalk& balance, std::uint64_t latest) {
    // Inside this overload `balance` names the walk passed in, not the free function used by the
    // overload above.
    auto balance_by_epoch = balance.balance(report);
    if (!balance_by_epoch) return std::unexpected(std::move(balance_by_epoch.error()));
    // `latest` is the maximum that PageWalk::walk kept of what add_tile returned, so it is passed
    // in here, where the overload above gives only the report and positions.
    PageData data{.balance = std::move(*balance_by_epoch), .timeline = report_timeline(report, positions, latest)};
    for (const auto& [walked, into] : {std::pair{&by_operation, &data.by_operation},
                                       std::pair{&by_kernel, &data.by_kernel}, std::pair{&by_kind, &data.by_kind}}) {
        auto statistics = walked->statistics(report);
        if (!statistics) return std::unexpected(std::move(statistics.error()));
        *into = std::move(*statistics);
    }
    return data;
}

template <ProfileReportForm Report>
void write_data(const Report& report, std::span<const std::uint32_t> positions, std::string_view file,
                const PageData& data, const PageSteps& steps, ByteSink& sink) {
    // All the JSON passes through this sink on its way to the page, since the text, the file name
    // included, ends up inside an HTML document.
    ScriptSafeSink safe(sink);
    JsonWriter json(safe, JsonWriter::Style::compact);
    json.begin_object();
    json.member("generator", "qor-package");
    json.key("report");
    json.begin_object();
    json.member("file", file);
    json.member("tiles", positions.size());
    // This "steps" is a count inside the "report" object; the "steps" member further down, in the
    // outer object, holds the steps themselves.
    json.member("steps", sample_count(report, positions));
    json.member("clock_hz", report_clock_hz(report));
    json.member("span_cycles", data.timeline.span_cycles());
    json.end_object();
    json.key("stats");
    write_json(json, data.by_operation);
    json.key("stats_by_kernel");
    write_json(json, data.by_kernel);
    json.key("stats_by_kind");
    write_json(json, data.by_kind);
    json.key("balance");
    write_json(json, data.balance);
    json.key("steps");
    // In the walk route the tiles are added before the timeline exists, so its origin can only be
    // given to the steps now.
    steps.write(json, data.timeline.origin);
    json.end_object();
    // Anything the writer still holds has to go out before write_template continues with the text
    // after the marker, which goes to the same sink.
    json.flush();
}

// The page of the tiles at `positions`, from its data.
template <ProfileReportForm Report>
HtmlReportStats write_page(const Report& report, std::span<const std::uint32_t> positions, const PageData& data,
                           const PageSteps& steps, std::string_view file, ByteSink& sink) {
    // The template is written through this wrapper, so the count covers the fixed text as well as
    // what replaces the markers. It is read only after write_template returns.
    CountingSink out(sink);
    page_encoding::write_template(
        page_assets::html_template(),
        [&](std::string_view marker, ByteSink& target) {
            if (marker == "@QOR_TITLE@") {
                // The name is put into the title before escaping, so the whole title is escaped
                // once.
                target.append(html_escaped(fmt::format("{} - qor-package profile report", file)));
            } else if (marker == "@QOR_STYLE@") {
                target.append(page_assets::style());
            } else if (marker == "@QOR_SCRIPT@") {
                target.append(page_assets::script());
            } else if (marker == "@QOR_STEPS@") {
                steps.write_planes(target);
            } else if (marker == "@QOR_DATA@") {
                write_data(report, positions, file, data, steps, target);
            } else {
                // Tells write_template that the marker is none of the five handled here and that
                // nothing was written for it.
                return false;
            }
            return true;
        },
        out);
    return HtmlReportStats{.bytes = out.count()};
}

}  // namespace

template <ProfileReportForm Report>
std::expected<HtmlReportStats, PackageError> write_html_report(const Report& report, const TileSelection* tiles,
                                                               std::string_view file, ByteSink& sink) {
    const auto positions = analysed_tiles(report, tiles);
    if (!positions) return std::unexpected(positions.error());
    // Filled by analyse and read by write_page, so it has to live across both calls.
    PageSteps steps;
    auto analysed = analyse(report, tiles, *positions, steps);
    if (!analysed) return std::unexpected(std::move(analysed.error()));
    return write_page(report, *positions, *analysed, steps, file, sink);
}

// The four analyses get the same selection, which is also kept for write_html_report to find the
// positions again. It must stay alive until the page is written.
PageWalk::PageWalk(const TileSelection* tiles)
    : tiles_(tiles),
      by_operation_(GroupBy::operation, tiles),
      by_kernel_(GroupBy::kernel, tiles),
      by_kind_(GroupBy::kind, tiles),
      balance_(BalanceBy::epoch, tiles),
      steps_(std::make_unique<PageSteps>()) {}

// Defined here because unique_ptr can destroy a PageSteps only where that type is complete, which
// page_steps.hpp makes it.
PageWalk::~PageWalk() = default;

// Joins the four analyses and the steps into one pair of callbacks, so a single pass over the
// tiles feeds them all. The visit callback captures `this`, so the PageWalk must neither move nor
// end while the walk is in use. Nothing here resets latest_ or the steps: a second pass would add
// to the first.
ReportWalk PageWalk::walk() {
    std::array walks{by_operation_.walk(), by_kernel_.walk(), by_kind_.walk(), balance_.walk()};
    return {.choose =
                [walks](std::span<const std::uint32_t> physical_tiles) {
                    // Each analysis notes the tiles, or their refusal, for itself.
                    std::vector<std::uint32_t> positions;
                    // Every choose must be called for its effect on its own analysis, though only
                    // the last answer is returned; all were built with the same selection.
                    for (const ReportWalk& walk : walks) positions = walk.choose(physical_tiles);
                    return positions;
                },
            .visit =
                [this, walks](const TileProfileView& tile) {
                    for (const ReportWalk& walk : walks) walk.visit(tile);
                    // Keeps a running maximum: if add_tile returns 40, 90 and 70 for three tiles,
                    // latest_ is at least 90 afterwards.
                    latest_ = std::max(latest_, steps_->add_tile(tile));
                }};
}

std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReportView& report, PageWalk& walked,
                                                               std::string_view file, ByteSink& sink) {
    // The positions are worked out again from the report, which must be the one the walk went
    // over, or the positions and the gathered results would not match.
    const auto positions = analysed_tiles(report, walked.tiles_);
    if (!positions) return std::unexpected(positions.error());
    auto analysed = analyse(report, *positions, walked.by_operation_, walked.by_kernel_, walked.by_kind_,
                            walked.balance_, walked.latest_);
    if (!analysed) return std::unexpected(std::move(analysed.error()));
    return write_page(report, *positions, *analysed, *walked.steps_, file, sink);
}

// The template's body is in this source only, so each report type that callers use needs an
// instantiation here.
template std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReport&, const TileSelection*,
                                                                        std::string_view, ByteSink&);
template std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReportView&,
                                                                        const TileSelection*, std::string_view,
                                                                        ByteSink&);

std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReport& report, std::string_view file,
                                                               ByteSink& sink) {
    // A null selection stands for no choice of tiles, and the argument count leads to the template
    // rather than back to this overload.
    return write_html_report(report, nullptr, file, sink);
}

}  // namespace qor_package
