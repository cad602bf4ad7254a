// What `qor-package stats`, `compare` and `balance` share: their --by and --top options, and
// tables and JSON documents of rows grouped by a key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/profile_report_view.hpp>
#include <qor_package/profile_stats.hpp>

#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/table.hpp>

#include "command_line.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/output_options.hpp"

namespace qor_package::cli {

// --by and --top: `By` is what the rows are grouped by (GroupBy, or BalanceBy for balance).
template <class By>
struct BasicGrouping {
    By by{};
    std::optional<std::uint64_t> top;  // the rows shown; all when absent

    void declare(Arguments& arguments) {
        arguments.option("--by", by, fmt::format("what to group the steps by (default: {})", enumerant_name(by)));
        arguments.option("--top", top, "show only the N rows that come first", whole_number<std::uint64_t>(1));
    }
};
using Grouping = BasicGrouping<GroupBy>;

// Prints the document on standard output: with --json as JSON (write_document's, or else
// write_json's), with --csv its rows as CSV (write_csv), its rows cut to --top either way;
// otherwise the table that `write_table` makes of the rows --top keeps.
template <class Document, class WriteTable, class WriteDocument>
void print_grouped(Document& document, std::optional<std::uint64_t> top, OutputForm form, WriteTable write_table,
                   WriteDocument write_document) {
    StdoutSink out;
    const std::size_t all = document.rows.size();
    const auto shown = std::span(document.rows).first(top ? std::min<std::uint64_t>(*top, all) : all);
    if (form.csv) {
        write_csv(out, std::span<const typename decltype(shown)::value_type>(shown));
        return;
    }
    if (!form.json) {
        write_table(shown, out);
        return;
    }
    document.rows.resize(shown.size());
    JsonWriter writer(out, JsonWriter::Style::pretty);
    write_document(writer, document);
    writer.finish();
}
template <class Document, class WriteTable>
void print_grouped(Document& document, std::optional<std::uint64_t> top, OutputForm form, WriteTable write_table) {
    print_grouped(document, top, form, write_table,
                  [](JsonWriter& writer, const Document& shown) { write_json(writer, shown); });
}

// An analysis gathered as the report is read, for GroupedReportCommand: `Walk` is
// StatisticsWalk or BalanceWalk, whose member `result` gives the document once the view is made.
template <class Walk, auto result>
class WalkedAnalysis {
public:
    template <class By>
    WalkedAnalysis(By by, const TileSelection* tiles) : gathering_(by, tiles), walk_(gathering_.walk()) {}
    [[nodiscard]] const ReportWalk* walk() const { return &walk_; }
    [[nodiscard]] auto finish(const ProfileReportView& report) { return (gathering_.*result)(report); }

private:
    Walk gathering_;
    ReportWalk walk_;
};

// A command that reads one report in place, analyses the tiles chosen by --tiles grouped by
// --by, and prints the rows as a table or --json (stats, balance). Analysis has
//   using Run = WalkedAnalysis<...>;   // one analysis: Run(By, tiles), walk(), finish(view)
//   static void write_table(const ProfileReportView&, std::span<const std::uint32_t> positions,
//                           const Document&, std::span<const Row>, ByteSink&);
template <class By, class Analysis>
class GroupedReportCommand : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("REPORT", file_, "profile report file");
        grouping_.declare(arguments);
        arguments.option("--tiles", tiles_, "only these tiles, such as 0-63,100,200-207");
        form_.declare(arguments);
    }

    RunFiles files() const override { return {.inputs = {{file_, ""}}, .outputs = {}, .json = form_.json}; }

    int run() override {
        const Reporter reporter(form_.json);
        typename Analysis::Run analysis(grouping_.by, tiles_ ? &*tiles_ : nullptr);
        const auto input = load_report_view(file_, reporter, analysis.walk());
        if (!input) return exit_failure;
        const auto positions = analysed_positions(input->view, tiles_, file_, reporter);
        if (!positions) return exit_failure;
        auto document = analysis.finish(input->view);
        if (!document) return reporter.fail(file_, document.error());
        print_grouped(*document, grouping_.top, form_, [&](const auto& rows, ByteSink& out) {
            Analysis::write_table(input->view, *positions, *document, rows, out);
        });
        return exit_ok;
    }

private:
    std::string file_;
    BasicGrouping<By> grouping_;
    std::optional<TileSelection> tiles_;  // only these tiles, all of which the report must have
    OutputForm form_;
};

}  // namespace qor_package::cli
