// `qor-package stats`: the library's statistics of a profile report, as a table in the style
// of the report summary or as one JSON document.
#include <fmt/format.h>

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

void write_statistics_table(const ProfileReport& report, const ProfileStatistics& statistics,
                            std::span<const GroupStatistics> rows, ByteSink& out) {
    out.append(fmt::format("profile report: {} tiles, {} steps, clock {}\n", report.tiles.size(), sample_count(report),
                           format_clock(report.clock_hz)));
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
        auto report = load_report(file_, reporter);
        if (!report || !select_tiles(*report, tiles_, file_, reporter)) return exit_failure;
        auto statistics = summarize(*report, grouping_.by);
        if (!statistics) return reporter.fail(file_, statistics.error());
        print_grouped(*statistics, grouping_.top, json_, [&](std::span<const GroupStatistics> rows, ByteSink& out) {
            write_statistics_table(*report, *statistics, rows, out);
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
