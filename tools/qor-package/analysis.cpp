// `qor-package stats` and `qor-package compare`: the library's statistics of profile
// reports as tables in the style of the report summary, or as JSON documents.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_support.hpp"
#include "commands.hpp"
#include "cycles.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

constexpr std::size_t key_width_limit = 40;

std::string key_text(const GroupKey& key) {
    if (const auto* number = std::get_if<std::uint32_t>(&key)) return fmt::format("{}", *number);
    const std::string& text = std::get<std::string>(key);
    return text.empty() ? std::string("-") : escape_control(text);
}

// The width of the key column: the grouping's name or the longest key shown, within limits.
template <class Row>
std::size_t key_width(GroupBy by, std::span<const Row> rows) {
    std::size_t width = enumerant_name(by).size();
    for (const Row& row : rows) width = std::max(width, key_text(row.key).size());
    return std::min(width, key_width_limit);
}

std::uint64_t sample_count(const ProfileReport& report) {
    std::uint64_t count = 0;
    for (const TileProfile& tile : report.tiles) count += tile.samples.size();
    return count;
}

// The rows that --top keeps.
template <class Row>
std::span<const Row> shown_rows(const std::vector<Row>& rows, std::optional<std::uint64_t> top) {
    return std::span(rows).first(top ? std::min<std::uint64_t>(*top, rows.size()) : rows.size());
}

// "(12 keys)" or "(top 5 of 12 keys)".
std::string key_count(std::size_t shown, std::size_t all) {
    if (shown == all) return fmt::format("{} {}", all, all == 1 ? "key" : "keys");
    return fmt::format("top {} of {} keys", shown, all);
}

void write_statistics_table(const ProfileReport& report, const ProfileStatistics& statistics,
                            std::span<const GroupStatistics> rows, ByteSink& out) {
    out.append(fmt::format("profile report: {} tiles, {} steps, clock {}\n", report.tiles.size(), sample_count(report),
                           format_clock(report.clock_hz)));
    out.append(fmt::format("by {}: {} cycles, {}\n", enumerant_name(statistics.by), statistics.total_cycles,
                           key_count(rows.size(), statistics.rows.size())));
    if (rows.empty()) return;
    const std::size_t width = key_width(statistics.by, rows);
    out.append(fmt::format("\n  {:<{}}  {:>9}  {:>14}  {:>6}  {:>10}  {:>12}  {:>12}  {:>10}  {:>12}  {:>16}\n",
                           enumerant_name(statistics.by), width, "count", "cycles", "share", "min", "median", "mean",
                           "max", "stddev", "us"));
    for (const GroupStatistics& row : rows) {
        out.append(fmt::format("  {:<{}}  {:>9}  {:>14}  {:>5.1f}%  {:>10}  {:>12.1f}  {:>12.1f}  {:>10}  {:>12.1f}  {:>16}\n",
                               key_text(row.key), width, row.count, row.total_cycles, 100 * row.share, row.min_cycles,
                               row.median_cycles, row.mean_cycles, row.max_cycles, row.stddev_cycles,
                               row.total_us ? fmt::format("{:.3f}", *row.total_us) : std::string("-")));
    }
}

std::string signed_cycles(std::int64_t delta) { return fmt::format("{:+}", delta); }

void write_comparison_table(const CompareOptions& options, const ProfileReport& base, const ProfileReport& changed,
                            const ProfileComparison& comparison, std::span<const GroupDelta> rows, ByteSink& out) {
    std::uint64_t base_total = 0;
    std::uint64_t new_total = 0;
    for (const GroupDelta& row : comparison.rows) {
        base_total += row.base_cycles;
        new_total += row.new_cycles;
    }
    out.append(fmt::format("base: {}: {} tiles, {} steps, {} cycles\n", escape_control(display_path(options.base)),
                           base.tiles.size(), sample_count(base), base_total));
    out.append(fmt::format("new:  {}: {} tiles, {} steps, {} cycles ({}{})\n",
                           escape_control(display_path(options.changed)), changed.tiles.size(), sample_count(changed),
                           new_total, signed_cycles(static_cast<std::int64_t>(new_total - base_total)),
                           base_total == 0 ? std::string()
                                           : fmt::format(", ratio {:.3f}", static_cast<double>(new_total) /
                                                                                static_cast<double>(base_total))));
    out.append(fmt::format("by {}: {}\n", enumerant_name(comparison.by), key_count(rows.size(), comparison.rows.size())));
    if (!rows.empty()) {
        const std::size_t width = key_width(comparison.by, rows);
        out.append(fmt::format("\n  {:<{}}  {:>14}  {:>14}  {:>15}  {:>8}  {:>10}  {:>10}\n",
                               enumerant_name(comparison.by), width, "base cycles", "new cycles", "delta", "ratio",
                               "base count", "new count"));
        for (const GroupDelta& row : rows) {
            out.append(fmt::format("  {:<{}}  {:>14}  {:>14}  {:>15}  {:>8}  {:>10}  {:>10}\n", key_text(row.key),
                                   width, row.base_cycles, row.new_cycles, signed_cycles(row.delta_cycles),
                                   row.ratio ? fmt::format("{:.3f}", *row.ratio) : std::string("-"), row.base_count,
                                   row.new_count));
        }
    }
    if (!comparison.tiles_only_in_base.empty()) {
        out.append(fmt::format("\ntiles only in base: {}\n", tile_ranges(comparison.tiles_only_in_base)));
    }
    if (!comparison.tiles_only_in_new.empty()) {
        out.append(fmt::format("{}tiles only in new: {}\n", comparison.tiles_only_in_base.empty() ? "\n" : "",
                               tile_ranges(comparison.tiles_only_in_new)));
    }
}

}  // namespace

int run_stats(const StatsOptions& options) {
    const Reporter reporter(options.json);
    auto report = load_report(options.file);
    if (!report) return reporter.fail(options.file, report.error());
    ProfileStatistics statistics = summarize(*report, options.by);

    StdoutSink out;
    if (options.json) {
        statistics.rows.resize(shown_rows(statistics.rows, options.top).size());
        JsonWriter json(out, JsonWriter::Style::pretty);
        write_json(json, statistics);
        json.finish();
    } else {
        write_statistics_table(*report, statistics, shown_rows(statistics.rows, options.top), out);
    }
    return exit_ok;
}

int run_compare(const CompareOptions& options) {
    const Reporter reporter(options.json);
    auto base = load_report(options.base);
    if (!base) return reporter.fail(options.base, base.error());
    auto changed = load_report(options.changed);
    if (!changed) return reporter.fail(options.changed, changed.error());
    ProfileComparison comparison = compare_reports(*base, *changed, options.by);

    StdoutSink out;
    if (options.json) {
        comparison.rows.resize(shown_rows(comparison.rows, options.top).size());
        JsonWriter json(out, JsonWriter::Style::pretty);
        write_json(json, comparison);
        json.finish();
    } else {
        write_comparison_table(options, *base, *changed, comparison, shown_rows(comparison.rows, options.top), out);
    }
    return exit_ok;
}

}  // namespace qor_package::cli
