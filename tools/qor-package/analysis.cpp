// `qor-package stats`, `qor-package compare` and `qor-package balance`: the library's
// statistics and balance of profile reports as tables in the style of the report summary,
// or as JSON documents.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_support.hpp"
#include "commands.hpp"
#include "time_format.hpp"  // format_clock
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// "-" for an empty text, the text otherwise.
std::string text_cell(const std::string& text) { return text.empty() ? std::string("-") : escape_control(text); }

// A number is printed in decimal. A text goes through text_cell, so an empty key shows as "-" and
// leaves no gap in the first column.
std::string key_text(const GroupKey& key) {
    if (const auto* number = std::get_if<std::uint32_t>(&key)) return fmt::format("{}", *number);
    return text_cell(std::get<std::string>(key));
}

// A table whose columns are as wide as their widest cell: the first left-aligned (the key),
// the others right-aligned (numbers) but for the last `trailing_texts`, left-aligned too.
class Table {
public:
    // The count of trailing texts is clamped to the column count, so the unsigned subtraction
    // cannot wrap. With 11 columns and 2 trailing texts the index is 9, which left-aligns columns
    // 9 and 10; with the default 0 it equals the column count and no column qualifies. The size is
    // read here, before the body moves the header away.
    explicit Table(std::vector<std::string> header, std::size_t trailing_texts = 0)
        : first_trailing_text_(header.size() - std::min(trailing_texts, header.size())) {
        // The header is stored as the first row, so it is measured and aligned like the others,
        // and write can rely on rows_.front() existing.
        rows_.push_back(std::move(header));
    }
    // A row must not have more cells than the header, because write sizes its widths from the
    // header alone. A shorter row is fine.
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

    // Works in two passes, since no line can be padded before the widest cell of each column is
    // known. That is why add only stores the rows.
    void write(ByteSink& out) const {
        std::vector<std::size_t> widths(rows_.front().size(), 0);
        for (const auto& row : rows_) {
            for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
        }
        std::string line;
        for (const auto& row : rows_) {
            line.assign(2, ' ');
            for (std::size_t i = 0; i < row.size(); ++i) {
                // Cannot wrap below zero: the first pass has already raised the width to at least
                // this cell's.
                const std::size_t padding = widths[i] - display_width(row[i]);
                if (i == 0) {
                    line += row[i];
                    line.append(padding, ' ');
                } else if (i >= first_trailing_text_) {
                    // Padding follows the text here, as in the first column. What it leaves at the
                    // end of a line is stripped before the line is written.
                    line.append(2, ' ');
                    line += row[i];
                    line.append(padding, ' ');
                } else {
                    // The padding joins the two-space gap in front of the cell, so numbers end in
                    // the same column: "120" in a column 6 wide gets 2 + 3 = 5 spaces before it.
                    line.append(2 + padding, ' ');
                    line += row[i];
                }
            }
            while (line.ends_with(' ')) line.pop_back();
            out.append(line + "\n");
        }
    }

private:
    // Characters, not bytes: UTF-8 continuation bytes take no column.
    static std::size_t display_width(std::string_view text) {
        // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them and
        // they are skipped. "é", the bytes C3 A9, counts as 1. A character that a terminal draws
        // two columns wide also counts as 1.
        return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
    }

    // Equal to the number of columns when no trailing column is left-aligned.
    std::size_t first_trailing_text_;
    std::vector<std::vector<std::string>> rows_;
};

std::string decimal(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

// Adds up the samples of all tiles; the headings print the result as "steps".
std::uint64_t sample_count(const ProfileReport& report) {
    std::uint64_t count = 0;
    for (const TileProfile& tile : report.tiles) count += tile.samples.size();
    return count;
}

// The rows that --top keeps.
template <class Row>
std::span<const Row> shown_rows(const std::vector<Row>& rows, std::optional<std::uint64_t> top) {
    // A --top beyond the row count keeps all rows, and 0 keeps none. The span points into the
    // vector, so it must not be read after the vector is resized or destroyed.
    return std::span(rows).first(top ? std::min<std::uint64_t>(*top, rows.size()) : rows.size());
}

// "12 keys" or "top 5 of 12 keys".
std::string key_count(std::size_t shown, std::size_t all) {
    // Compares the counts, not the option, so a --top that cuts nothing still reads "12 keys".
    if (shown == all) return fmt::format("{} {}", all, all == 1 ? "key" : "keys");
    return fmt::format("top {} of {} keys", shown, all);
}

// `rows` may be cut by --top, but the total and the key count in the heading come from the whole
// `statistics`.
void write_statistics_table(const ProfileReport& report, const ProfileStatistics& statistics,
                            std::span<const GroupStatistics> rows, ByteSink& out) {
    out.append(fmt::format("profile report: {} tiles, {} steps, clock {}\n", report.tiles.size(), sample_count(report),
                           format_clock(report.clock_hz)));
    out.append(fmt::format("by {}: {} cycles, {}\n", enumerant_name(statistics.by), statistics.total_cycles,
                           key_count(rows.size(), statistics.rows.size())));
    // Without rows, the two heading lines are the whole output, with no blank line or bare table
    // header after them.
    if (rows.empty()) return;
    Table table({std::string(enumerant_name(statistics.by)), "count", "cycles", "share", "min", "median", "mean", "max",
                 "stddev", "us"});
    for (const GroupStatistics& row : rows) {
        // The share is a fraction, scaled here to percent: 0.125 becomes "12.5%". A row without a
        // time in microseconds gets "-" in the last column.
        table.add({key_text(row.key), fmt::format("{}", row.count), fmt::format("{}", row.total_cycles),
                   decimal(100 * row.share, 1) + "%", fmt::format("{}", row.min_cycles), decimal(row.median_cycles, 1),
                   decimal(row.mean_cycles, 1), fmt::format("{}", row.max_cycles), decimal(row.stddev_cycles, 1),
                   row.total_us ? decimal(*row.total_us, 3) : std::string("-")});
    }
    out.append("\n");
    table.write(out);
}

// The "+" format gives positive values and zero a sign too: 120 becomes "+120", 0 becomes "+0".
std::string signed_cycles(std::int64_t delta) { return fmt::format("{:+}", delta); }

void write_comparison_table(const CompareOptions& options, const ProfileReport& base, const ProfileReport& changed,
                            const ProfileComparison& comparison, std::span<const GroupDelta> rows, ByteSink& out) {
    std::uint64_t base_total = 0;
    std::uint64_t new_total = 0;
    // Sums over all rows of the comparison, not over the shown `rows`, so --top does not change
    // the totals.
    for (const GroupDelta& row : comparison.rows) {
        base_total += row.base_cycles;
        new_total += row.new_cycles;
    }
    // Both totals become signed before the subtraction; unsigned, a decrease would wrap to a huge
    // number. From 1000 to 900 cycles this gives "-100", and the next step appends ", ratio
    // 0.900".
    std::string change = signed_cycles(static_cast<std::int64_t>(new_total) - static_cast<std::int64_t>(base_total));
    // A base of zero cycles has no meaningful ratio, so only the difference is shown.
    if (base_total != 0) {
        change += ", ratio " + decimal(static_cast<double>(new_total) / static_cast<double>(base_total), 3);
    }
    out.append(fmt::format("base: {}: {} tiles, {} steps, {} cycles\n", escape_control(display_path(options.base)),
                           base.tiles.size(), sample_count(base), base_total));
    out.append(fmt::format("new:  {}: {} tiles, {} steps, {} cycles ({})\n",
                           escape_control(display_path(options.changed)), changed.tiles.size(), sample_count(changed),
                           new_total, change));
    out.append(
        fmt::format("by {}: {}\n", enumerant_name(comparison.by), key_count(rows.size(), comparison.rows.size())));
    // No early return on empty rows, unlike in the other two tables: the lists of unmatched tiles
    // below must still be printed.
    if (!rows.empty()) {
        Table table({std::string(enumerant_name(comparison.by)), "base cycles", "new cycles", "delta", "ratio",
                     "base count", "new count"});
        for (const GroupDelta& row : rows) {
            table.add({key_text(row.key), fmt::format("{}", row.base_cycles), fmt::format("{}", row.new_cycles),
                       signed_cycles(row.delta_cycles), row.ratio ? decimal(*row.ratio, 3) : std::string("-"),
                       fmt::format("{}", row.base_count), fmt::format("{}", row.new_count)});
        }
        out.append("\n");
        table.write(out);
    }
    if (!comparison.tiles_only_in_base.empty()) {
        out.append(fmt::format("\ntiles only in base: {}\n", tile_ranges(comparison.tiles_only_in_base)));
    }
    if (!comparison.tiles_only_in_new.empty()) {
        // The blank line comes from whichever list is printed first, so when both are present they
        // stand together as one block.
        out.append(fmt::format("{}tiles only in new: {}\n", comparison.tiles_only_in_base.empty() ? "\n" : "",
                               tile_ranges(comparison.tiles_only_in_new)));
    }
}

// Falls back to the bare cycle count when cycles_to_ns yields no time for this clock rate.
std::string cycles_with_time(std::uint64_t cycles, std::uint64_t clock_hz) {
    const auto ns = cycles_to_ns(cycles, clock_hz);
    return ns ? fmt::format("{} cycles ({} us)", cycles, format_us(*ns)) : fmt::format("{} cycles", cycles);
}

void write_balance_table(const ProfileReport& report, const ProfileBalance& balance,
                         std::span<const GroupBalance> rows, ByteSink& out) {
    const std::string_view by = enumerant_name(balance.by);
    out.append(fmt::format("profile report: {} tiles, {} steps, clock {}\n", report.tiles.size(), sample_count(report),
                           format_clock(report.clock_hz)));
    out.append(fmt::format("balance by {}: {} lost waiting for the slowest tile, {}\n", by,
                           cycles_with_time(balance.total_lost_cycles, report.clock_hz),
                           key_count(rows.size(), balance.rows.size())));
    if (rows.empty()) return;
    // The estimate is fractional, so it is rounded to whole cycles, halves away from zero: 1234.5
    // becomes 1235. The cast relies on the estimate not being negative.
    const auto saving = static_cast<std::uint64_t>(std::llround(balance.estimated_saving_cycles));
    out.append(fmt::format("estimate: about {} less if every {} lasted its mean busy time\n",
                           cycles_with_time(saving, report.clock_hz), by));
    // The closing 2 left-aligns the operation and kernel columns, which hold names; the columns
    // between them and the key stay right-aligned.
    Table table({std::string(by), "tiles", "max busy", "mean busy", "min busy", "efficiency", "lost", "lost us",
                 "slowest tile", "operation", "kernel"},
                2);
    for (const GroupBalance& row : rows) {
        const auto lost_ns = cycles_to_ns(row.lost_cycles, report.clock_hz);
        table.add({fmt::format("{}", row.key), fmt::format("{}", row.tiles), fmt::format("{}", row.max_busy_cycles),
                   decimal(row.mean_busy_cycles, 1), fmt::format("{}", row.min_busy_cycles),
                   decimal(100 * row.efficiency, 1) + "%", fmt::format("{}", row.lost_cycles),
                   lost_ns ? format_us(*lost_ns) : std::string("-"), fmt::format("{}", row.slowest_tile),
                   text_cell(row.slowest_operation), text_cell(row.slowest_kernel)});
    }
    out.append("\n");
    table.write(out);
}

// Prints the document on standard output: with --json as JSON, its rows cut to --top;
// otherwise the table that `write_table` makes of the rows --top keeps.
template <class Document, class Options, class WriteTable>
void print(Document& document, const Options& options, WriteTable write_table) {
    StdoutSink out;
    const auto shown = shown_rows(document.rows, options.top);
    if (!options.json) {
        // The document's rows are still complete at this point, so the callback can report how
        // many keys there are in all.
        write_table(shown, out);
        return;
    }
    // Only the size of `shown` is used here, and it never exceeds the current row count, so this
    // can only shorten the list. The document's other members stay as they were computed from all
    // rows.
    document.rows.resize(shown.size());
    JsonWriter json(out, JsonWriter::Style::pretty);
    write_json(json, document);
    json.finish();
}

}  // namespace

// Tiles are selected before the report is summarized, so the statistics are computed on the report
// as select_tiles leaves it. A failed load or selection ends the command before anything is
// printed on standard output.
int run_stats(const StatsOptions& options) {
    const Reporter reporter(options.json);
    auto report = load_report(options.file, reporter);
    if (!report || !select_tiles(*report, options.tiles, options.file, reporter)) return exit_failure;
    ProfileStatistics statistics = summarize(*report, options.by);
    print(statistics, options, [&](std::span<const GroupStatistics> rows, ByteSink& out) {
        write_statistics_table(*report, statistics, rows, out);
    });
    return exit_ok;
}

int run_balance(const BalanceOptions& options) {
    const Reporter reporter(options.json);
    auto report = load_report(options.file, reporter);
    if (!report || !select_tiles(*report, options.tiles, options.file, reporter)) return exit_failure;
    auto balanced = balance(*report, options.by);
    // Balancing can fail even for a report that loaded well; the reporter then supplies the exit
    // code and no table or document is started.
    if (!balanced) return reporter.fail(options.file, balanced.error());
    print(*balanced, options, [&](std::span<const GroupBalance> rows, ByteSink& out) {
        write_balance_table(*report, *balanced, rows, out);
    });
    return exit_ok;
}

// Loads the base first and stops if that fails, without trying the second report. There is no tile
// selection here: both reports are compared as loaded.
int run_compare(const CompareOptions& options) {
    const Reporter reporter(options.json);
    const auto base = load_report(options.base, reporter);
    if (!base) return exit_failure;
    const auto changed = load_report(options.changed, reporter);
    if (!changed) return exit_failure;
    ProfileComparison comparison = compare_reports(*base, *changed, options.by);
    // Capturing by reference is fine because print calls the function before it returns, while
    // both reports and the comparison are still alive.
    print(comparison, options, [&](std::span<const GroupDelta> rows, ByteSink& out) {
        write_comparison_table(options, *base, *changed, comparison, rows, out);
    });
    return exit_ok;
}

}  // namespace qor_package::cli
