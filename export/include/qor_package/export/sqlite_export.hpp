// Export of a profile report as a SQLite database, for queries with the sqlite3 shell,
// pandas or any other SQLite client.
//
// Tables (positions count from 0; `kind` columns hold the enumerant's name):
//
//   report(clock_hz, tiles, samples, total_cycles)
//       one row: the clock rate, the number of tile profiles and of samples, and the sum of
//       every sample's cycles
//   samples(tile, position, local_index, phase, epoch, operation, kind, kernel,
//           exchange_event_cycles, start_cycle, end_cycle, cycles, start_us, duration_us)
//       one row per sample: the physical tile, the sample's place in its tile's list, the
//       fields of its step, the counter readings, cycles = (end_cycle - start_cycle) mod 2^32,
//       and start_cycle and cycles as microseconds at the report's clock (NULL when the
//       report has no clock rate)
//   metadata(tile, position, name, value)
//   exchange_activities(tile, position, kind, start_cycle, end_cycle)
//       the lists of each sample's step, one row per entry, tied to the sample by
//       (tile, position)
//
// Indexes: samples by tile and position, and by operation. The lists have none (an index
// of each would add a third to the time of an export): SQLite builds a temporary one for a
// join when it needs it. PRAGMA user_version holds the layout's version (1).
//
//   SELECT operation, COUNT(*), SUM(cycles) FROM samples GROUP BY operation ORDER BY 3 DESC;
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <qor_package/files.hpp>
#include <qor_package/profile_walk.hpp>

namespace qor_package {

inline constexpr int sqlite_layout_version = 2;  // 2: the report's span

struct SqliteExportOptions {
    // Samples written, of the samples exported.
    ProgressCallback progress;
    // Called with the name of the database's temporary file once it exists (a command line
    // registers it for removal on a signal); what it returns is released once the file has been
    // renamed over `path` or removed.
    std::function<std::shared_ptr<void>(const char* temporary_path)> hold_temporary;
};

// Writes the database to a temporary file beside `path`, in one transaction, and renames it
// over `path` (replacing a file there); on failure nothing is left behind. A failure of the
// database library is reported as the system's error when it has one, or else as the errno
// closest to it (ENOSPC for a full disk, EOVERFLOW for a text too long for one value).
// `tiles` are the positions in the report's tile list of the tiles exported (analysed_tiles);
// a view is walked as the analyses walk it, giving back the pages it has passed.
template <ProfileReportForm Report>
[[nodiscard]] std::expected<void, std::error_code> write_sqlite(const Report& report,
                                                                std::span<const std::uint32_t> tiles,
                                                                const std::string& path,
                                                                const SqliteExportOptions& options = {});

}  // namespace qor_package
