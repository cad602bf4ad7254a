// The subcommands of qor-package. Each takes its parsed arguments, prints what it prints
// and returns the process exit status: 0 success, 1 failure, 2 usage error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>
#include "tile_selection.hpp"

namespace qor_package::cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Reads and validates each package; one line (or one JSON object) per file.
int run_validate(const std::vector<std::string>& files, bool json);
// Prints the decoded package as one JSON document (to `output`, "-" for standard output).
int run_dump(const std::string& file, const std::string& output);
// Writes the package described by a JSON document of the dump form.
int run_build(const std::string& input, const std::string& output, bool json);
// Writes the memory image of one tile.
int run_image(const std::string& file, std::uint32_t tile, const std::string& output, bool json);
// Builds and writes the profile report of a run's raw output.
int run_profile(const std::string& package, const std::string& run_output, std::uint64_t clock_hz,
                const std::string& output, bool json);

struct ReportOptions {
    std::string file;
    bool json = false;
    std::optional<std::string> chrome_trace;  // where to write the trace (gzip for a name ending .gz)
    std::optional<TileSelection> tiles;       // only these tiles, all of which the report must have
    std::optional<std::string> sqlite;        // where to write the database
    std::optional<std::string> html;          // where to write the HTML page
    std::optional<TileSelection> epochs;      // the trace's window: only the steps of these epochs
};
// Prints the summary of a profile report, or its JSON form, and/or writes its trace.
int run_report(const ReportOptions& options);

struct StatsOptions {
    std::string file;
    GroupBy by = GroupBy::operation;
    std::optional<std::uint64_t> top;    // the rows shown; all when absent
    std::optional<TileSelection> tiles;  // only these tiles, all of which the report must have
    bool json = false;
};
// Prints the statistics of a profile report, as a table or one JSON document.
int run_stats(const StatsOptions& options);

struct BalanceOptions {
    std::string file;
    BalanceBy by = BalanceBy::epoch;
    std::optional<std::uint64_t> top;    // the rows shown; all when absent
    std::optional<TileSelection> tiles;  // only these tiles, all of which the report must have
    bool json = false;
};
// Prints the balance of a profile report by epoch or phase, as a table or one JSON document.
int run_balance(const BalanceOptions& options);

struct CompareOptions {
    std::string base;
    std::string changed;
    GroupBy by = GroupBy::operation;
    std::optional<std::uint64_t> top;
    bool json = false;
};
// Prints the statistics of one report against another's, key by key.
int run_compare(const CompareOptions& options);

// Prints a human summary of a package.
int run_info(const std::string& file);

// The quick start: builds, writes and checks a demo package and its profile, in `directory`;
// the seed chooses the simulated run.
int run_demo(const std::string& directory, std::uint64_t seed);

}  // namespace qor_package::cli
