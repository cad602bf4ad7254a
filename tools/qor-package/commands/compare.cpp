// `qor-package compare`: the statistics of one profile report against another's, or of several
// runs on each side by their medians, span first and then key by key, as a table or as one
// JSON document; with --fail-above, a gate.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qor_package/ordered_jobs.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/grouping.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

std::string signed_cycles(std::int64_t delta) { return fmt::format("{:+}", delta); }

// The reports of one side, read in place.
struct Side {
    const std::vector<std::string>& paths;
    std::vector<ReportInput> inputs;

    [[nodiscard]] std::vector<const ProfileReportView*> views() const {
        std::vector<const ProfileReportView*> views;
        for (const ReportInput& input : inputs) views.push_back(&input.view);
        return views;
    }
};

// "a.qprof", or "3 runs: a.qprof, b.qprof, c.qprof".
std::string runs_text(const Side& side) {
    std::string names;
    for (const std::string& path : side.paths) names += (names.empty() ? "" : ", ") + escape_control(display_path(path));
    return side.paths.size() == 1 ? names : fmt::format("{} runs: {}", side.paths.size(), names);
}

// A side's span: "60000 cycles (45.113 us)", of several runs with their spread.
std::string span_text(std::uint64_t median, std::uint64_t min, std::uint64_t max, std::uint64_t runs,
                      std::uint64_t clock_hz) {
    if (runs <= 1) return cycles_with_time(median, clock_hz);
    return fmt::format("{} (median of {} runs, {} to {})", cycles_with_time(median, clock_hz), runs, min, max);
}

// The span of both sides, then the reports of each, their totals and the rows.
void write_comparison_table(const Side& base, const Side& changed, const ProfileComparison& comparison,
                            std::span<const GroupDelta> rows, ByteSink& out) {
    const std::uint64_t base_clock = base.inputs.front().view.clock_hz();
    const std::uint64_t new_clock = changed.inputs.front().view.clock_hz();
    std::string span_change = signed_cycles(comparison.span_delta_cycles) + " cycles";
    if (comparison.span_ratio) span_change += ", ratio " + decimal(*comparison.span_ratio, 3);
    out.append(fmt::format("span: base {}, new {}: {}\n",
                           span_text(comparison.base_span_cycles, comparison.base_span_min_cycles,
                                     comparison.base_span_max_cycles, comparison.base_runs, base_clock),
                           span_text(comparison.new_span_cycles, comparison.new_span_min_cycles,
                                     comparison.new_span_max_cycles, comparison.new_runs, new_clock),
                           span_change));
    std::uint64_t base_total = 0;
    std::uint64_t new_total = 0;
    for (const GroupDelta& row : comparison.rows) {
        base_total += row.base_cycles;
        new_total += row.new_cycles;
    }
    std::string change = signed_cycles(static_cast<std::int64_t>(new_total) - static_cast<std::int64_t>(base_total));
    if (base_total != 0) {
        change += ", ratio " + decimal(static_cast<double>(new_total) / static_cast<double>(base_total), 3);
    }
    const ProfileReportView& first_base = base.inputs.front().view;
    const ProfileReportView& first_new = changed.inputs.front().view;
    const bool several = comparison.base_runs > 1 || comparison.new_runs > 1;
    out.append(fmt::format("base: {}: {} tiles, {} steps, {} cycles over the tiles\n", runs_text(base),
                           first_base.tiles().size(), sample_count(first_base), base_total));
    out.append(fmt::format("new:  {}: {} tiles, {} steps, {} cycles over the tiles ({})\n", runs_text(changed),
                           first_new.tiles().size(), sample_count(first_new), new_total, change));
    out.append(fmt::format("by {}: {}{}\n", enumerant_name(comparison.by), key_count(rows.size(), comparison.rows.size()),
                           several ? ", each side's median run" : ""));
    if (!rows.empty()) {
        std::vector<std::string> header{std::string(enumerant_name(comparison.by)), "base cycles", "new cycles", "delta",
                                        "ratio", "base count", "new count"};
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
        out.append(fmt::format("{}tiles only in new: {}\n", comparison.tiles_only_in_base.empty() ? "\n" : "",
                               tile_ranges(comparison.tiles_only_in_new)));
    }
}

// Whether `grown` is more than `percent` above `base`: grown > base * (1 + percent / 100). A
// figure that grew from 0 grew without bound.
bool grew_above(std::uint64_t base, std::uint64_t grown, double percent) {
    if (grown <= base) return false;
    return static_cast<long double>(grown - base) * 100 > static_cast<long double>(percent) * base;
}

// "+12.4%" of a figure that grew from `base`, non-zero.
std::string growth(std::uint64_t base, std::uint64_t grown) {
    return fmt::format("+{}%", decimal(100.0 * static_cast<double>(grown - base) / static_cast<double>(base), 1));
}

// "softmax +12.4%", or "softmax (not in base)" for a key that only the new runs have.
std::string growth_text(const GroupDelta& row) {
    if (row.base_cycles == 0) return key_text(row.key) + (row.base_count == 0 ? " (not in base)" : " (from 0 cycles)");
    return key_text(row.key) + " " + growth(row.base_cycles, row.new_cycles);
}

// What fails the gate, named on stderr (the first 16 keys; --json lists them all).
void report_gate(const std::vector<std::string>& failed, bool span, std::size_t keys, double percent) {
    constexpr std::size_t named = 16;
    std::string listed;
    for (std::size_t i = 0; i < std::min(failed.size(), named); ++i) listed += (i == 0 ? "" : ", ") + failed[i];
    if (failed.size() > named) listed += fmt::format(", ... ({} more)", failed.size() - named);
    const std::string what = span && keys == 0 ? "the span"
                             : span            ? fmt::format("the span and {} {}", keys, keys == 1 ? "key" : "keys")
                                               : fmt::format("{} {}", keys, keys == 1 ? "key" : "keys");
    print_error(fmt::format("compare: cycles grew by more than {}% in {}: {}", fmt::format("{}", percent), what, listed));
}

class Compare final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.split_arguments("REPORTS", base_, "BASE", changed_, "NEW",
                                  "the reports to compare: BASE NEW, or several runs a side, BASE... -- NEW...");
        grouping_.declare(arguments);
        form_.declare(arguments);
        arguments.option("--fail-above", fail_above_,
                         "exit with status 3 when the span or any key's cycles grew by more than PERCENT (every key "
                         "counts, whatever --top shows)",
                         percentage());
        arguments.option("--min-cycles", min_cycles_,
                         "with --fail-above: leave out of the gate the keys below N cycles on both sides (they are "
                         "still shown)");
    }

    RunFiles files() const override {
        RunFiles used{.inputs = {}, .outputs = {}, .json = form_.json};
        for (const auto* side : {&base_, &changed_}) {
            for (const std::string& path : *side) used.inputs.push_back({path, ""});
        }
        return used;
    }

    int run() override {
        if (std::ranges::count(base_, "-") + std::ranges::count(changed_, "-") > 1) {
            print_error("only one input can be standard input");
            return exit_usage;
        }
        if (min_cycles_ && !fail_above_) {
            print_error("--min-cycles says which keys the gate judges: give it with --fail-above");
            return exit_usage;
        }
        const Reporter reporter(form_.json);
        ComparisonWalk gathering(grouping_.by, base_.size(), changed_.size());  // as the reports are read
        Side base{base_, {}};
        Side changed{changed_, {}};
        // Each report is read and checked on a thread of its own (each walk gathers for its own
        // run): several runs a side take about the time of one.
        std::vector<std::pair<const std::string*, ReportWalk>> runs;
        for (std::size_t run = 0; run < base_.size(); ++run) runs.emplace_back(&base_[run], gathering.base_walk(run));
        for (std::size_t run = 0; run < changed_.size(); ++run) runs.emplace_back(&changed_[run], gathering.new_walk(run));
        std::vector<std::optional<ReportInput>> inputs(runs.size());
        ordered_jobs<std::optional<ReportInput>>(
            runs.size(), available_cores(),
            [&](std::size_t run, std::optional<ReportInput>& input) {
                input = load_report_view(*runs[run].first, reporter, &runs[run].second);
            },
            [&](std::size_t run, std::optional<ReportInput>& input) { inputs[run] = std::move(input); });
        for (std::size_t run = 0; run < runs.size(); ++run) {
            if (!inputs[run]) return exit_failure;  // reported as it was read
            (run < base_.size() ? base : changed).inputs.push_back(std::move(*inputs[run]));
        }
        // A report that the comparison refuses is named by looking at each on its own.
        for (const Side* side : {&base, &changed}) {
            for (std::size_t run = 0; run < side->paths.size(); ++run) {
                if (auto positions = analysed_tiles(side->inputs[run].view); !positions) {
                    return reporter.fail(side->paths[run], positions.error());
                }
            }
        }
        auto comparison = gathering.comparison(base.views(), changed.views());
        if (!comparison) return reporter.fail(base_.front(), comparison.error());
        const auto write_table = [&](std::span<const GroupDelta> rows, ByteSink& out) {
            write_comparison_table(base, changed, *comparison, rows, out);
        };
        const ComparedFiles files{.base = base_, .changed = changed_};
        if (!fail_above_) {
            print_grouped(*comparison, grouping_.top, form_, write_table,
                          [&](JsonWriter& writer, const ProfileComparison& shown) {
                              write_json(writer, shown, files, nullptr);
                          });
            return exit_ok;
        }
        // The gate sees the span and every key, before --top cuts the rows.
        std::vector<std::string> failed;
        std::vector<GroupKey> failed_keys;
        const bool span = grew_above(comparison->base_span_cycles, comparison->new_span_cycles, *fail_above_);
        if (span) {
            failed.push_back(comparison->base_span_cycles == 0
                                 ? std::string("span (from 0 cycles)")
                                 : "span " + growth(comparison->base_span_cycles, comparison->new_span_cycles));
        }
        for (const GroupDelta& row : comparison->rows) {
            if (min_cycles_ && row.base_cycles < *min_cycles_ && row.new_cycles < *min_cycles_) continue;
            if (!grew_above(row.base_cycles, row.new_cycles, *fail_above_)) continue;
            failed.push_back(growth_text(row));
            failed_keys.push_back(row.key);
        }
        print_grouped(*comparison, grouping_.top, form_, write_table,
                      [&](JsonWriter& writer, const ProfileComparison& shown) {
                          const ComparisonGate gate{.fail_above = *fail_above_,
                                                    .min_cycles = min_cycles_,
                                                    .span_grew_above = span,
                                                    .grew_above = failed_keys};
                          write_json(writer, shown, files, &gate);
                      });
        if (failed.empty()) return exit_ok;
        flush_standard_output();
        report_gate(failed, span, failed_keys.size(), *fail_above_);
        return exit_gate;
    }

private:
    std::vector<std::string> base_;
    std::vector<std::string> changed_;
    Grouping grouping_;
    OutputForm form_;
    std::optional<double> fail_above_;  // the gate's percentage
    std::optional<std::uint64_t> min_cycles_;
};

}  // namespace

const Subcommand compare_subcommand{
    "compare", "compare two profile reports, or several runs a side: the span, then cycles by operation, kernel, ...",
    make_command<Compare>,
    "0 done, 1 an input or an output failed, 2 a usage error,\n3 --fail-above: the span or a key's cycles grew by more "
    "than the limit"};

}  // namespace qor_package::cli
