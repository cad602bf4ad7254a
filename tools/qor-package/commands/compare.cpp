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

#include <qor_package/export/analysis_tables.hpp>
#include <qor_package/ordered_jobs.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/grouping.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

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

// Whether `grown` is more than `percent` above `base`: grown > base * (1 + percent / 100). A
// figure that grew from 0 grew without bound.
bool grew_above(std::uint64_t base, std::uint64_t grown, double percent) {
    if (grown <= base) return false;
    return static_cast<long double>(grown - base) * 100 > static_cast<long double>(percent) * base;
}

// "+12.4%" of a figure that grew from `base`, non-zero.
std::string growth(std::uint64_t base, std::uint64_t grown) {
    return fmt::format("+{:.1f}%", 100.0 * static_cast<double>(grown - base) / static_cast<double>(base));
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
        std::vector<std::string> shown_base;  // the runs as the table names them
        std::vector<std::string> shown_new;
        for (const std::string& path : base_) shown_base.push_back(display_path(path));
        for (const std::string& path : changed_) shown_new.push_back(display_path(path));
        const auto write_table = [&](std::span<const GroupDelta> rows, ByteSink& out) {
            write_comparison_table(base.inputs.front().view, changed.inputs.front().view,
                                   ComparedFiles{.base = shown_base, .changed = shown_new}, *comparison, rows, out);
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
