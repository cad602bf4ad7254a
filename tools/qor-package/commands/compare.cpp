// `qor-package compare`: the statistics of one profile report against another's, key by
// key, as a table or as one JSON document.
#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/grouping.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

std::string signed_cycles(std::int64_t delta) { return fmt::format("{:+}", delta); }

// The two reports' paths, their totals and the rows.
void write_comparison_table(const std::string& base_path, const ProfileReport& base, const std::string& new_path,
                            const ProfileReport& changed, const ProfileComparison& comparison,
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
                           base.tiles.size(), sample_count(base), base_total));
    out.append(fmt::format("new:  {}: {} tiles, {} steps, {} cycles ({})\n", escape_control(display_path(new_path)),
                           changed.tiles.size(), sample_count(changed), new_total, change));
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

class Compare final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("BASE", base_, "the profile report to compare against");
        arguments.argument("NEW", changed_, "the profile report to compare");
        grouping_.declare(arguments);
        arguments.flag("--json", json_, "print one JSON document");
    }

    RunFiles files() const override { return {.inputs = {{base_, ""}, {changed_, ""}}, .outputs = {}, .json = json_}; }

    int run() override {
        if (base_ == "-" && changed_ == "-") {
            print_error("only one input can be standard input");
            return exit_usage;
        }
        const Reporter reporter(json_);
        const auto base = load_report(base_, reporter);
        if (!base) return exit_failure;
        const auto changed = load_report(changed_, reporter);
        if (!changed) return exit_failure;
        // A report that the comparison refuses is named by looking at each on its own.
        for (const auto& [report, path] : {std::pair{&*base, &base_}, std::pair{&*changed, &changed_}}) {
            if (auto positions = analysed_tiles(*report); !positions) return reporter.fail(*path, positions.error());
        }
        auto comparison = compare_reports(*base, *changed, grouping_.by);
        if (!comparison) return reporter.fail(base_, comparison.error());
        print_grouped(*comparison, grouping_.top, json_, [&](std::span<const GroupDelta> rows, ByteSink& out) {
            write_comparison_table(base_, *base, changed_, *changed, *comparison, rows, out);
        });
        return exit_ok;
    }

private:
    std::string base_;
    std::string changed_;
    Grouping grouping_;
    bool json_ = false;
};

}  // namespace

const Subcommand compare_subcommand{"compare", "compare two profile reports: cycles by operation, kernel, ...",
                                    make_command<Compare>};

}  // namespace qor_package::cli
