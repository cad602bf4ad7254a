// The text summary of a profile report: per tile, every step with its kind, operation,
// kernel, readings and duration; per tile and over all tiles, the cycles spent in each kind
// of step and their share.
#pragma once

#include <array>
#include <cstdint>
#include <numeric>

#include <qor_package/model.hpp>

#include "file_io.hpp"

namespace qor_package::cli {

// Cycles per step kind, indexed by the kind's ordinal (durations modulo 2^32).
struct KindTotals {
    std::array<std::uint64_t, Enumerants<ProfileStepKind>::names.size()> cycles{};
    [[nodiscard]] std::uint64_t total() const noexcept {
        return std::accumulate(cycles.begin(), cycles.end(), std::uint64_t{0});
    }
};

[[nodiscard]] KindTotals kind_totals(const TileProfile& tile);

void write_report_summary(const ProfileReport& report, ByteSink& out);

}  // namespace qor_package::cli
