// `qor-package compare`: the statistics of one profile report against another's, key by
// key, as a table or as one JSON document.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/grouping.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

std::string signed_cycles(std::int64_t delta) { return fmt::format("{:+}", delta); }

// The two reports' paths, their totals and the rows.
void write_comparison_table(const std::string& base_path, const ProfileReportView& base, const std::string& new_path,
                            const ProfileReportView& changed, const ProfileComparison& comparison,
                            std::span<const GroupDelta> rows, ByteSink& out) {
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
    out.append(fmt::format("base: {}: {} tiles, {} steps, {} cycles\n", escape_control(display_path(base_path)),
                           base.tiles().size(), sample_count(base), base_total));
    out.append(fmt::format("new:  {}: {} tiles, {} steps, {} cycles ({})\n", escape_control(display_path(new_path)),
                           changed.tiles().size(), sample_count(changed), new_total, change));
    out.append(
        fmt::format("by {}: {}\n", enumerant_name(comparison.by), key_count(rows.size(), comparison.rows.size())));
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
        out.append(fmt::format("{}tiles only in new: {}\n", comparison.tiles_only_in_base.empty() ? "\n" : "",
                               tile_ranges(comparison.tiles_only_in_new)));
    }
}

// Whether a key's cycles grew by more than `percent`: new > base * (1 + percent / 100). A key
// that the base lacks (or that took no cycles there) and takes cycles now grew without bound.
bool grew_above(const GroupDelta& row, double percent) {
    if (row.delta_cycles <= 0) return false;
    return static_cast<long double>(row.delta_cycles) * 100 > static_cast<long double>(percent) * row.base_cycles;
}

// "softmax +12.4%", or "softmax (not in base)" for a key that only the new report has.
std::string growth_text(const GroupDelta& row) {
    if (row.base_cycles == 0) return key_text(row.key) + (row.base_count == 0 ? " (not in base)" : " (from 0 cycles)");
    return fmt::format("{} +{}%", key_text(row.key),
                       decimal(100.0 * static_cast<double>(row.delta_cycles) / static_cast<double>(row.base_cycles), 1));
}

// The keys that fail the gate, named on stderr (the first 16; --json lists them all).
void report_gate(const std::vector<std::string>& failed, double percent) {
    constexpr std::size_t named = 16;
    std::string keys;
    for (std::size_t i = 0; i < std::min(failed.size(), named); ++i) keys += (i == 0 ? "" : ", ") + failed[i];
    if (failed.size() > named) keys += fmt::format(", ... ({} more)", failed.size() - named);
    print_error(fmt::format("compare: cycles grew by more than {}% in {} {}: {}", fmt::format("{}", percent),
                            failed.size(), failed.size() == 1 ? "key" : "keys", keys));
}

class Compare final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("BASE", base_, "the profile report to compare against");
        arguments.argument("NEW", changed_, "the profile report to compare");
        grouping_.declare(arguments);
        form_.declare(arguments);
        arguments.option("--fail-above", fail_above_,
                         "exit with status 3 when any key's cycles grew by more than PERCENT (every key counts, "
                         "whatever --top shows)",
                         percentage());
    }

    RunFiles files() const override { return {.inputs = {{base_, ""}, {changed_, ""}}, .outputs = {}, .json = form_.json}; }

    int run() override {
        if (base_ == "-" && changed_ == "-") {
            print_error("only one input can be standard input");
            return exit_usage;
        }
        const Reporter reporter(form_.json);
        ComparisonWalk gathering(grouping_.by);  // as the reports are read
        const ReportWalk base_walk = gathering.base_walk();
        const ReportWalk new_walk = gathering.new_walk();
        const auto base_input = load_report_view(base_, reporter, &base_walk);
        if (!base_input) return exit_failure;
        const auto changed_input = load_report_view(changed_, reporter, &new_walk);
        if (!changed_input) return exit_failure;
        const ProfileReportView& base = base_input->view;
        const ProfileReportView& changed = changed_input->view;
        // A report that the comparison refuses is named by looking at each on its own.
        for (const auto& [report, path] : {std::pair{&base, &base_}, std::pair{&changed, &changed_}}) {
            if (auto positions = analysed_tiles(*report); !positions) return reporter.fail(*path, positions.error());
        }
        auto comparison = gathering.comparison(base, changed);
        if (!comparison) return reporter.fail(base_, comparison.error());
        // The gate sees every key, before --top cuts the rows.
        std::vector<std::string> failed;
        std::vector<GroupKey> failed_keys;
        if (fail_above_) {
            for (const GroupDelta& row : comparison->rows) {
                if (!grew_above(row, *fail_above_)) continue;
                failed.push_back(growth_text(row));
                failed_keys.push_back(row.key);
            }
        }
        const auto write_table = [&](std::span<const GroupDelta> rows, ByteSink& out) {
            write_comparison_table(base_, base, changed_, changed, *comparison, rows, out);
        };
        if (!fail_above_) {
            print_grouped(*comparison, grouping_.top, form_, write_table);
            return exit_ok;
        }
        print_grouped(*comparison, grouping_.top, form_, write_table,
                      [&](JsonWriter& writer, const ProfileComparison& shown) {
                          write_json(writer, shown, *fail_above_, failed_keys);
                      });
        if (failed.empty()) return exit_ok;
        flush_standard_output();
        report_gate(failed, *fail_above_);
        return exit_gate;
    }

private:
    std::string base_;
    std::string changed_;
    Grouping grouping_;
    OutputForm form_;
    std::optional<double> fail_above_;  // the gate's percentage
};

}  // namespace

const Subcommand compare_subcommand{
    "compare", "compare two profile reports: cycles by operation, kernel, ...", make_command<Compare>,
    "0 done, 1 an input or an output failed, 2 a usage error,\n3 --fail-above: a key's cycles grew by more than the limit"};

}  // namespace qor_package::cli
