// `qor-package balance`: which tile holds each epoch (or phase) of a profile report back,
// doing what, and what the wait costs the other tiles, as a table or as one JSON document.
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>

#include <qor_package/profile_balance.hpp>

#include <qor_package/export/time_format.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/grouping.hpp"

namespace qor_package::cli {

namespace {

// `tiles` are the positions of the tiles balanced.
void write_balance_table(const ProfileReportView& report, std::span<const std::uint32_t> tiles,
                         const ProfileBalance& balance, std::span<const GroupBalance> rows, ByteSink& out) {
    const std::string_view by = enumerant_name(balance.by);
    const std::uint64_t clock_hz = report.clock_hz();
    out.append(report_heading(report, tiles));
    out.append(fmt::format("span: {}; tile-time (span x {} tiles): {} tile-cycles\n",
                           cycles_with_time(balance.span_cycles, clock_hz), balance.tiles, balance.tile_cycles));
    out.append(fmt::format("balance by {}: {}; waiting {} of the tile-time ({} tile-cycles measured), "
                           "lost to the slowest tile {} ({} tile-cycles)\n",
                           by, key_count(rows.size(), balance.rows.size()), percent(balance.waiting_share),
                           balance.total_waiting_cycles, percent(balance.lost_share), balance.total_lost_cycles));
    if (rows.empty()) return;
    const auto saving = static_cast<std::uint64_t>(std::llround(balance.estimated_saving_cycles));
    out.append(fmt::format("estimate: about {} less if every {} lasted its mean busy time\n",
                           cycles_with_time(saving, clock_hz), by));
    Table table(grouped_columns({std::string(by), "tiles", "max busy", "mean busy", "min busy", "efficiency", "lost", "waiting",
                 "lost tile-us", "slowest tile", "operation", "kernel"},
                2));
    out.append("\n");
    // The cells made as they are written: millions of groups hold no table.
    table.write_text(out, rows.size(), [&](std::size_t i, std::vector<std::string>& cells) {
        const GroupBalance& row = rows[i];
        const auto lost_ns = cycles_to_ns(row.lost_cycles, clock_hz);
        cells = {fmt::format("{}", row.key), fmt::format("{}", row.tiles), fmt::format("{}", row.max_busy_cycles),
                 decimal(row.mean_busy_cycles, 1), fmt::format("{}", row.min_busy_cycles), percent(row.efficiency),
                 fmt::format("{}", row.lost_cycles), fmt::format("{}", row.waiting_cycles),
                 lost_ns ? format_us(*lost_ns) : std::string("-"), fmt::format("{}", row.slowest_tile),
                 text_cell(row.slowest_operation), text_cell(row.slowest_kernel)};
    });
}

struct Balancing {
    using Run = WalkedAnalysis<BalanceWalk, &BalanceWalk::balance>;  // its first pass as the report is read
    static constexpr auto write_table = write_balance_table;
};
using Balance = GroupedReportCommand<BalanceBy, Balancing>;

}  // namespace

const Subcommand balance_subcommand{"balance", "which tile holds each epoch (or phase) back, doing what, and at what cost",
                                    make_command<Balance>};

}  // namespace qor_package::cli
