// `qor-package stats`: the library's statistics of a profile report, as a table in the style
// of the report summary or as one JSON document.
#include <qor_package/export/analysis_tables.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/grouping.hpp"

namespace qor_package::cli {

namespace {

struct Statistics {
    using Run = WalkedAnalysis<StatisticsWalk, &StatisticsWalk::statistics>;
    static constexpr auto write_table = write_statistics_table<ProfileReportView>;
};
using Stats = GroupedReportCommand<GroupBy, Statistics>;

}  // namespace

const Subcommand stats_subcommand{"stats", "where the cycles of a profile report went, by operation, kernel, ...",
                                  make_command<Stats>};

}  // namespace qor_package::cli
