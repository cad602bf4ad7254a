// The text tables of the report analyses: the statistics (stats), the balance and the
// comparison (compare), each led by the lines that say what was analysed. Their CSV and JSON
// forms are the rows' and the documents' own (table.hpp's write_csv, json_codec.hpp).
//
//   profile report: 16 tiles, 192 steps, clock 1.33 GHz
//   span: 60000 cycles (45.113 us)
//   by operation: 412345 cycles over the tiles, 3 keys
//
//   operation  count  cycles  share  ...
//   matmul        64  300000  72.8%  ...
//
// Texts from the report are escaped for a terminal; a table of `rows` shows those rows (the
// document's first ones, as --top keeps them) and counts the document's all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>
#include <qor_package/profile_walk.hpp>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/json_codec.hpp>

namespace qor_package {

// Lists of the text outputs longer than this show their first entries, then "..." or a count
// of the rest.
inline constexpr std::size_t list_limit = 8;

// Runs of consecutive tile numbers, ascending, as prose lists them: "0-7, 64-71"; after
// list_limit runs, "...".
[[nodiscard]] std::string tile_ranges(std::span<const std::uint32_t> tiles);

// A group's key as the tables show it: a number, or its text ("-" when empty) escaped.
[[nodiscard]] std::string key_text(const GroupKey& key);

// The statistics of the tiles at `tiles` (positions in the report's tile list).
template <ProfileReportForm Report>
void write_statistics_table(const Report& report, std::span<const std::uint32_t> tiles,
                            const ProfileStatistics& statistics, std::span<const GroupStatistics> rows, ByteSink& out);

// The balance of the tiles at `tiles` (positions in the report's tile list).
template <ProfileReportForm Report>
void write_balance_table(const Report& report, std::span<const std::uint32_t> tiles, const ProfileBalance& balance,
                         std::span<const GroupBalance> rows, ByteSink& out);

// The comparison of the runs `files` names, each side's first run being `first_base` and
// `first_new`: the span of both sides, then each side's runs, totals and the rows, then the
// tiles that only one side has.
template <ProfileReportForm Report>
void write_comparison_table(const Report& first_base, const Report& first_new, const ComparedFiles& files,
                            const ProfileComparison& comparison, std::span<const GroupDelta> rows, ByteSink& out);

}  // namespace qor_package
