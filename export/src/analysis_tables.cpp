/*
 * Turns computed profile analyses (statistics by key, balance by key, a comparison of two sides)
 * into the lines and aligned tables a terminal shows. The three public writers share one course:
 * summary lines go straight to the sink, then a blank line and a Table follow if there are rows to
 * show. The figures arrive already computed; what is worked out here is mostly formatting, the
 * comparison's totals and the rounding of the estimated saving. Each writer gets `rows` apart from
 * the full list inside the analysis, so a caller can show a part while the summary still speaks of
 * the whole.
 */
#include <qor_package/export/analysis_tables.hpp>

#include <fmt/format.h>

#include <cmath>
#include <variant>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/text.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/table.hpp>
#include <qor_package/export/time_format.hpp>

namespace qor_package {

namespace {

// A text as a table shows it: "-" for an empty text, control characters escaped.
std::string text_cell(const std::string& text) {
    // Table writes cells as they are, so escaping has to happen here, before the widths are
    // measured. The dash keeps an empty name visible as a column.
    return text.empty() ? std::string("-") : escape_text(text, TextEscape::terminal);
}

// The value with `digits` digits after the point.
std::string decimal(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

// A fraction as a percentage with one digit after the point: "30.1%".
std::string percent(double fraction) { return decimal(100 * fraction, 1) + "%"; }

// "12345 cycles (9.282 us)", or "12345 cycles" without a clock.
std::string cycles_with_time(std::uint64_t cycles, std::uint64_t clock_hz) {
    // The conversion gives no value when cycles can't be turned into time, and the bracket is then
    // left out. At 1 GHz, 12000 cycles are 12000 ns, shown as "12000 cycles (12.000 us)".
    const auto ns = cycles_to_ns(cycles, clock_hz);
    return ns ? fmt::format("{} cycles ({} us)", cycles, format_us(*ns)) : fmt::format("{} cycles", cycles);
}

// "12 keys" or "top 5 of 12 keys".
std::string key_count(std::size_t shown, std::size_t all) {
    // The singular applies just to the full list: 1 of 1 gives "1 key", 0 of 0 gives "0 keys", and
    // 1 of 12 gives "top 1 of 12 keys".
    if (shown == all) return fmt::format("{} {}", all, all == 1 ? "key" : "keys");
    return fmt::format("top {} of {} keys", shown, all);
}

// The key (a text) first, then numbers, then the last `trailing_texts` texts.
std::vector<TableColumn> grouped_columns(std::vector<std::string> headers, std::size_t trailing_texts = 0) {
    std::vector<TableColumn> columns;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // Twelve headers with two trailing texts make columns 0, 10 and 11 left-aligned and 1 to 9
        // right-aligned. With no trailing texts the second test is never true, so the key alone is
        // left-aligned. Alignment also matters for fitting, since Table narrows left-aligned
        // columns and leaves the numbers whole.
        const bool text = i == 0 || i + trailing_texts >= headers.size();
        columns.push_back({std::move(headers[i]), text ? Align::left : Align::right});
    }
    return columns;
}

// "profile report: 16 tiles, 192 steps, clock 1.33 GHz\n" of the tiles at `tiles` (positions).
template <ProfileReportForm Report>
std::string report_heading(const Report& report, std::span<const std::uint32_t> tiles) {
    return fmt::format("profile report: {} tiles, {} steps, clock {}\n", tiles.size(), sample_count(report, tiles),
                       format_clock(report_clock_hz(report)));
}

// The sign is written for gains too, so a change can't be taken for a total: 512 gives "+512",
// -512 gives "-512" and 0 gives "+0".
std::string signed_cycles(std::int64_t delta) { return fmt::format("{:+}", delta); }

// "a.qprof", or "3 runs: a.qprof, b.qprof, c.qprof".
std::string runs_text(std::span<const std::string> files) {
    std::string names;
    for (const std::string& file : files) names += (names.empty() ? "" : ", ") + escape_text(file, TextEscape::terminal);
    // The count comes from the list of files, so a single run shows as its bare name.
    return files.size() == 1 ? names : fmt::format("{} runs: {}", files.size(), names);
}

// A side's span: "60000 cycles (45.113 us)", of several runs with their spread.
std::string span_text(std::uint64_t median, std::uint64_t min, std::uint64_t max, std::uint64_t runs,
                      std::uint64_t clock_hz) {
    // With one run the median is the run itself and a spread would say nothing, so min and max are
    // left out.
    if (runs <= 1) return cycles_with_time(median, clock_hz);
    return fmt::format("{} (median of {} runs, {} to {})", cycles_with_time(median, clock_hz), runs, min, max);
}

}  // namespace

std::string tile_ranges(std::span<const std::uint32_t> tiles) {
    // Both lists of one-sided tiles in the comparison pass through here, so they share one limit
    // and one separator.
    return TileSelection::of(tiles).to_string(list_limit, ", ");
}

std::string key_text(const GroupKey& key) {
    // The number is tried first. Whatever is left has to be a string, since std::get throws on
    // another alternative.
    if (const auto* number = std::get_if<std::uint32_t>(&key)) return fmt::format("{}", *number);
    return text_cell(std::get<std::string>(key));
}

template <ProfileReportForm Report>
void write_statistics_table(const Report& report, std::span<const std::uint32_t> tiles,
                            const ProfileStatistics& statistics, std::span<const GroupStatistics> rows, ByteSink& out) {
    out.append(report_heading(report, tiles));
    out.append(fmt::format("span: {}\n", cycles_with_time(statistics.span_cycles, statistics.clock_hz)));
    // The total and the second figure of the key count come from the whole analysis, not from
    // `rows`, so showing fewer rows leaves the total unchanged.
    out.append(fmt::format("by {}: {} cycles over the tiles, {}\n", enumerant_name(statistics.by),
                           statistics.total_cycles, key_count(rows.size(), statistics.rows.size())));
    // Without rows the summary lines above still stand; the blank line and the table's header are
    // left out.
    if (rows.empty()) return;
    Table table(grouped_columns({std::string(enumerant_name(statistics.by)), "count", "cycles", "share", "min",
                                 "median", "mean", "max", "stddev", "tile-us"}));
    out.append("\n");
    // The cells made as they are written: millions of groups hold no table.
    table.write_text(out, rows.size(), [&](std::size_t i, std::vector<std::string>& cells) {
        // Runs twice for a row, first for the widths and then for the text, so it must give the
        // same cells both times. Their order has to match the ten headers above.
        const GroupStatistics& row = rows[i];
        cells = {key_text(row.key), fmt::format("{}", row.count), fmt::format("{}", row.total_cycles),
                 percent(row.share), fmt::format("{}", row.min_cycles), decimal(row.median_cycles, 1),
                 decimal(row.mean_cycles, 1), fmt::format("{}", row.max_cycles), decimal(row.stddev_cycles, 1),
                 row.total_us ? decimal(*row.total_us, 3) : std::string("-")};
    });
}

template <ProfileReportForm Report>
void write_balance_table(const Report& report, std::span<const std::uint32_t> tiles, const ProfileBalance& balance,
                         std::span<const GroupBalance> rows, ByteSink& out) {
    const std::string_view by = enumerant_name(balance.by);
    const std::uint64_t clock_hz = report_clock_hz(report);
    out.append(report_heading(report, tiles));
    out.append(fmt::format("span: {}; tile-time (span x {} tiles): {} tile-cycles\n",
                           cycles_with_time(balance.span_cycles, clock_hz), balance.tiles, balance.tile_cycles));
    out.append(fmt::format("balance by {}: {}; waiting {} of the tile-time ({} tile-cycles measured), "
                           "lost to the slowest tile {} ({} tile-cycles)\n",
                           by, key_count(rows.size(), balance.rows.size()), percent(balance.waiting_share),
                           balance.total_waiting_cycles, percent(balance.lost_share), balance.total_lost_cycles));
    if (rows.empty()) return;
    // The estimate is a fraction of cycles, rounded to the nearest whole one with halves away from
    // zero, so 1234.5 becomes 1235. The cast to unsigned relies on a saving that isn't negative.
    const auto saving = static_cast<std::uint64_t>(std::llround(balance.estimated_saving_cycles));
    out.append(fmt::format("estimate: about {} less if every {} lasted its mean busy time\n",
                           cycles_with_time(saving, clock_hz), by));
    // The 2 marks "operation" and "kernel" as texts; "slowest tile" before them stays a
    // right-aligned number. Adding a text column at the end means raising it.
    Table table(grouped_columns({std::string(by), "tiles", "max busy", "mean busy", "min busy", "efficiency", "lost",
                                 "waiting", "lost tile-us", "slowest tile", "operation", "kernel"},
                                2));
    out.append("\n");
    table.write_text(out, rows.size(), [&](std::size_t i, std::vector<std::string>& cells) {
        const GroupBalance& row = rows[i];
        // Lost cycles are converted with the report's own clock; without a time the cell shows a
        // dash while the cycle columns stay filled.
        const auto lost_ns = cycles_to_ns(row.lost_cycles, clock_hz);
        cells = {fmt::format("{}", row.key), fmt::format("{}", row.tiles), fmt::format("{}", row.max_busy_cycles),
                 decimal(row.mean_busy_cycles, 1), fmt::format("{}", row.min_busy_cycles), percent(row.efficiency),
                 fmt::format("{}", row.lost_cycles), fmt::format("{}", row.waiting_cycles),
                 lost_ns ? format_us(*lost_ns) : std::string("-"), fmt::format("{}", row.slowest_tile),
                 text_cell(row.slowest_operation), text_cell(row.slowest_kernel)};
    });
}

template <ProfileReportForm Report>
void write_comparison_table(const Report& first_base, const Report& first_new, const ComparedFiles& files,
                            const ProfileComparison& comparison, std::span<const GroupDelta> rows, ByteSink& out) {
    std::string span_change = signed_cycles(comparison.span_delta_cycles) + " cycles";
    if (comparison.span_ratio) span_change += ", ratio " + decimal(*comparison.span_ratio, 3);
    // Each side's cycles are converted with the clock of its own first report, so the two times
    // stay meaningful when the clocks differ. The change is given in cycles.
    out.append(fmt::format("span: base {}, new {}: {}\n",
                           span_text(comparison.base_span_cycles, comparison.base_span_min_cycles,
                                     comparison.base_span_max_cycles, comparison.base_runs,
                                     report_clock_hz(first_base)),
                           span_text(comparison.new_span_cycles, comparison.new_span_min_cycles,
                                     comparison.new_span_max_cycles, comparison.new_runs, report_clock_hz(first_new)),
                           span_change));
    // Summed over all rows of the comparison rather than the `rows` shown, so the totals hold when
    // the table is cut to the top keys.
    std::uint64_t base_total = 0;
    std::uint64_t new_total = 0;
    for (const GroupDelta& row : comparison.rows) {
        base_total += row.base_cycles;
        new_total += row.new_cycles;
    }
    // Both totals become signed before the subtraction; an unsigned difference would wrap when the
    // new side is smaller. From 1000 to 900 cycles this gives "-100", and the ratio below 0.900.
    std::string change = signed_cycles(static_cast<std::int64_t>(new_total) - static_cast<std::int64_t>(base_total));
    // A base of zero has no ratio, so the change then stands alone.
    if (base_total != 0) {
        change += ", ratio " + decimal(static_cast<double>(new_total) / static_cast<double>(base_total), 3);
    }
    const bool several = comparison.base_runs > 1 || comparison.new_runs > 1;
    // Tiles and steps are counted in the side's first report, while the cycles come from the
    // comparison's rows.
    out.append(fmt::format("base: {}: {} tiles, {} steps, {} cycles over the tiles\n", runs_text(files.base),
                           report_tiles(first_base).size(), sample_count(first_base), base_total));
    out.append(fmt::format("new:  {}: {} tiles, {} steps, {} cycles over the tiles ({})\n", runs_text(files.changed),
                           report_tiles(first_new).size(), sample_count(first_new), new_total, change));
    out.append(fmt::format("by {}: {}{}\n", enumerant_name(comparison.by),
                           key_count(rows.size(), comparison.rows.size()), several ? ", each side's median run" : ""));
    if (!rows.empty()) {
        std::vector<std::string> header{std::string(enumerant_name(comparison.by)), "base cycles", "new cycles", "delta",
                                        "ratio", "base count", "new count"};
        // These four headers and the four figures pushed for each row below depend on the same
        // flag and must keep the same order.
        if (several) header.insert(header.end(), {"base min", "base max", "new min", "new max"});
        Table table(grouped_columns(std::move(header)));
        for (const GroupDelta& row : rows) {
            std::vector<std::string> cells{key_text(row.key),
                                           fmt::format("{}", row.base_cycles),
                                           fmt::format("{}", row.new_cycles),
                                           signed_cycles(row.delta_cycles),
                                           row.ratio ? decimal(*row.ratio, 3) : std::string("-"),
                                           fmt::format("{}", row.base_count),
                                           fmt::format("{}", row.new_count)};
            if (several) {
                for (const std::uint64_t figure :
                     {row.base_min_cycles, row.base_max_cycles, row.new_min_cycles, row.new_max_cycles}) {
                    cells.push_back(fmt::format("{}", figure));
                }
            }
            table.add_row(std::move(cells));
        }
        out.append("\n");
        table.write_text(out);
    }
    if (!comparison.tiles_only_in_base.empty()) {
        out.append(fmt::format("\ntiles only in base: {}\n", tile_ranges(comparison.tiles_only_in_base)));
    }
    if (!comparison.tiles_only_in_new.empty()) {
        // The blank line that sets these lists apart is written once: here if the base list was
        // empty, otherwise already before that list.
        out.append(fmt::format("{}tiles only in new: {}\n", comparison.tiles_only_in_base.empty() ? "\n" : "",
                               tile_ranges(comparison.tiles_only_in_new)));
    }
}

// The templates are defined in this source file, so other sources can link just the forms
// instantiated here. A further report form needs its own line for each writer, and a comparison
// takes both sides in the same form.
template void write_statistics_table(const ProfileReport&, std::span<const std::uint32_t>, const ProfileStatistics&,
                                     std::span<const GroupStatistics>, ByteSink&);
template void write_statistics_table(const ProfileReportView&, std::span<const std::uint32_t>,
                                     const ProfileStatistics&, std::span<const GroupStatistics>, ByteSink&);
template void write_balance_table(const ProfileReport&, std::span<const std::uint32_t>, const ProfileBalance&,
                                  std::span<const GroupBalance>, ByteSink&);
template void write_balance_table(const ProfileReportView&, std::span<const std::uint32_t>, const ProfileBalance&,
                                  std::span<const GroupBalance>, ByteSink&);
template void write_comparison_table(const ProfileReport&, const ProfileReport&, const ComparedFiles&,
                                     const ProfileComparison&, std::span<const GroupDelta>, ByteSink&);
template void write_comparison_table(const ProfileReportView&, const ProfileReportView&, const ComparedFiles&,
                                     const ProfileComparison&, std::span<const GroupDelta>, ByteSink&);

}  // namespace qor_package
