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
#include "time_format.hpp"  // format_clock

namespace qor_package::cli {

namespace {

// `tiles` are the positions of the tiles summarized.
void write_statistics_table(const ProfileReportView& report, std::span<const std::uint32_t> tiles,
                            const ProfileStatistics& statistics, std::span<const GroupStatistics> rows, ByteSink& out) {
    std::uint64_t steps = 0;
    for (const std::uint32_t position : tiles) steps += report.tiles()[position].samples.size();
    out.append(fmt::format("profile report: {} tiles, {} steps, clock {}\n", tiles.size(), steps,
                           format_clock(report.clock_hz())));
    out.append(fmt::format("by {}: {} cycles, {}\n", enumerant_name(statistics.by), statistics.total_cycles,
                           key_count(rows.size(), statistics.rows.size())));
    if (rows.empty()) return;
    Table table({std::string(enumerant_name(statistics.by)), "count", "cycles", "share", "min", "median", "mean", "max",
                 "stddev", "us"});
    for (const GroupStatistics& row : rows) {
        table.add({key_text(row.key), fmt::format("{}", row.count), fmt::format("{}", row.total_cycles),
                   decimal(100 * row.share, 1) + "%", fmt::format("{}", row.min_cycles), decimal(row.median_cycles, 1),
                   decimal(row.mean_cycles, 1), fmt::format("{}", row.max_cycles), decimal(row.stddev_cycles, 1),
                   row.total_us ? decimal(*row.total_us, 3) : std::string("-")});
    }
    out.append("\n");
    table.write(out);
}

class Stats final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("REPORT", file_, "profile report file");
        grouping_.declare(arguments);
        arguments.option("--tiles", tiles_, "only these tiles, such as 0-63,100,200-207");
        arguments.flag("--json", json_, "print one JSON document");
    }

    RunFiles files() const override { return {.inputs = {{file_, ""}}, .outputs = {}, .json = json_}; }

    int run() override {
        const Reporter reporter(json_);
        const auto input = load_report_view(file_, reporter);
        if (!input) return exit_failure;
        const auto positions = analysed_positions(input->view, tiles_, file_, reporter);
        if (!positions) return exit_failure;
        auto statistics = tiles_ ? summarize(input->view, grouping_.by, *tiles_) : summarize(input->view, grouping_.by);
        if (!statistics) return reporter.fail(file_, statistics.error());
        print_grouped(*statistics, grouping_.top, json_, [&](std::span<const GroupStatistics> rows, ByteSink& out) {
            write_statistics_table(input->view, *positions, *statistics, rows, out);
        });
        return exit_ok;
    }

private:
    std::string file_;
    Grouping grouping_;
    std::optional<TileSelection> tiles_;  // only these tiles, all of which the report must have
    bool json_ = false;
};

}  // namespace

const Subcommand stats_subcommand{"stats", "where the cycles of a profile report went, by operation, kernel, ...",
                                  make_command<Stats>};

}  // namespace qor_package::cli
