// The text summary of a profile report: per tile, every step with its kind, operation,
// kernel, readings and duration; per tile and over all tiles, the cycles spent in each kind
// of step and their share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <qor_package/profile_walk.hpp>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

inline constexpr std::size_t step_kind_count = Enumerants<ProfileStepKind>::names.size();

// The name of the step kind of this ordinal as summaries show it, in lower case ("compute").
[[nodiscard]] std::string step_kind_label(std::size_t ordinal);

// The summary of the tiles at `tiles` (positions in the report's tile list, analysed_tiles),
// its lines made on up to `jobs` threads; the same bytes whatever `jobs`.
template <ProfileReportForm Report>
void write_report_summary(const Report& report, std::span<const std::uint32_t> tiles, ByteSink& out,
                          unsigned jobs = 1);

}  // namespace qor_package
