// `qor-package stats`: the library's statistics of a profile report, as a table in the style
// of the report summary or as one JSON document.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/grouping.hpp"

namespace qor_package::cli {

namespace {

// `tiles` are the positions of the tiles summarized.
void write_statistics_table(const ProfileReportView& report, std::span<const std::uint32_t> tiles,
                            const ProfileStatistics& statistics, std::span<const GroupStatistics> rows, ByteSink& out) {
    out.append(report_heading(report, tiles));
    out.append(span_line(statistics.span_cycles, statistics.clock_hz));
    out.append(fmt::format("by {}: {} cycles over the tiles, {}\n", enumerant_name(statistics.by),
                           statistics.total_cycles, key_count(rows.size(), statistics.rows.size())));
    if (rows.empty()) return;
    Table table(grouped_columns({std::string(enumerant_name(statistics.by)), "count", "cycles", "share", "min", "median", "mean", "max",
                 "stddev", "tile-us"}));
    out.append("\n");
    // The cells made as they are written: millions of groups hold no table.
    table.write_text(out, rows.size(), [&](std::size_t i, std::vector<std::string>& cells) {
        const GroupStatistics& row = rows[i];
        cells = {key_text(row.key), fmt::format("{}", row.count), fmt::format("{}", row.total_cycles),
                 percent(row.share), fmt::format("{}", row.min_cycles), decimal(row.median_cycles, 1),
                 decimal(row.mean_cycles, 1), fmt::format("{}", row.max_cycles), decimal(row.stddev_cycles, 1),
                 row.total_us ? decimal(*row.total_us, 3) : std::string("-")};
    });
}

struct Statistics {
    using Run = WalkedAnalysis<StatisticsWalk, &StatisticsWalk::statistics>;
    static constexpr auto write_table = write_statistics_table;
};
using Stats = GroupedReportCommand<GroupBy, Statistics>;

}  // namespace

const Subcommand stats_subcommand{"stats", "where the cycles of a profile report went, by operation, kernel, ...",
                                  make_command<Stats>};

}  // namespace qor_package::cli
