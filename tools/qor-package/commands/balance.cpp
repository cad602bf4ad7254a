// `qor-package balance`: which tile holds each epoch (or phase) of a profile report back,
// doing what, and what the wait costs the other tiles, as a table or as one JSON document.
#include <qor_package/profile_balance.hpp>

#include <qor_package/export/analysis_tables.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/grouping.hpp"

namespace qor_package::cli {

namespace {

struct Balancing {
    using Run = WalkedAnalysis<BalanceWalk, &BalanceWalk::balance>;  // its first pass as the report is read
    static constexpr auto write_table = write_balance_table<ProfileReportView>;
};
using Balance = GroupedReportCommand<BalanceBy, Balancing>;

}  // namespace

// The extern declaration in command.hpp gives this const external linkage; without it the object
// would be private to this file.
const Subcommand balance_subcommand{"balance", "which tile holds each epoch (or phase) back, doing what, and at what cost",
                                    make_command<Balance>};

}  // namespace qor_package::cli
