// The exit statuses of qor-package, and the runs of the subcommands that other subcommands
// call (the demo runs several). Each takes its parsed arguments, prints what it prints and
// returns the process exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qor_package/simulate.hpp>
#include <qor_package/tile_selection.hpp>

namespace qor_package::cli {

class Arguments;

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_gate = 3;  // compare --fail-above: the span or a key's cycles grew by more

// Reads and validates each package; one line (or one JSON object) per file. `jobs`: the
// threads the commands may use (--jobs).
int run_validate(const std::vector<std::string>& files, bool json, unsigned jobs = 1);
// Prints the decoded package as one JSON document (to `output`, "-" for standard output).
int run_dump(const std::string& file, const std::string& output, unsigned jobs = 1);
// Builds and writes the profile report of a run's raw output, the package's plans checked on
// `jobs` threads.
int run_profile(const std::string& package, const std::string& run_output, std::uint64_t clock_hz,
                const std::string& output, bool json, unsigned jobs = 1);

// Writes the raw output of a simulated profiled run of a package.
int run_simulate(const std::string& package, const SimulationOptions& options, const std::string& output, bool json);
// --seed and --slow, for the commands that simulate a run (simulate, demo).
void declare_simulation(Arguments& arguments, SimulationOptions& options);

struct ReportOptions {
    std::string file;
    bool json = false;
    std::optional<std::string> chrome_trace;  // where to write the trace (gzip for a name ending .gz)
    std::optional<std::string> perfetto;      // where to write the Perfetto trace (gzip likewise)
    std::optional<TileSelection> tiles;       // only these tiles, all of which the report must have
    std::optional<std::string> sqlite;        // where to write the database
    std::optional<std::string> html;          // where to write the HTML page
    std::optional<TileSelection> epochs;      // the traces' window: only the steps of these epochs
    unsigned jobs = 1;                        // threads for the trace, the JSON and the summary
};
// Prints the summary of a profile report, or its JSON form, and/or writes its trace, its page
// or its database.
int run_report(const ReportOptions& options);

// Prints a human summary of a package.
int run_info(const std::string& file, unsigned jobs = 1, bool json = false);

}  // namespace qor_package::cli
