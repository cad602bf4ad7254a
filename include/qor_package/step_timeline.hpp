// Where the steps of a profile report lie in time. Each tile reads a free-running 32-bit
// counter, so a raw start_cycle jumps back when the counter wraps: the steps of a tile are
// placed on a 64-bit timeline instead, each starting where the previous one started plus the
// counter's advance modulo 2^32, and times are counted from the report's earliest reading.
// The trace, the report page, the SQLite export and the Python columns all place steps this
// way (the last two through for_each_placed_sample, run_span.hpp), so a step has one start
// wherever it is shown.
//
//   const std::uint64_t origin = qor_package::earliest_reading(report.tiles);
//   qor_package::for_each_placed_sample(report, positions, [&](const auto& tile, std::uint32_t position,
//                                                              const auto& sample, std::uint64_t placed) {
//       auto start_us = qor_package::cycles_to_us(placed - origin, report.clock_hz);   // none without a clock
//   });
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "qor_package/cycles.hpp"

namespace qor_package {

// One tile's readings, in list order, on its 64-bit timeline. The first reading stays where
// it is; a later one lands counter_cycles(previous, reading) after the previous one, so a
// counter that went down has wrapped and the timeline keeps going up.
class CounterTimeline {
public:
    [[nodiscard]] constexpr std::uint64_t next(std::uint32_t reading) noexcept {
        placed_ = first_ ? reading : placed_ + counter_cycles(previous_, reading);
        first_ = false;
        previous_ = reading;
        return placed_;
    }

private:
    bool first_ = true;
    std::uint64_t placed_ = 0;
    std::uint32_t previous_ = 0;
};

// The origin of a report's times: the smallest first start_cycle of the tiles (a range of
// owned or viewed tiles), which no placed reading of theirs precedes; 0 when no tile has
// samples. Reads one sample per tile.
template <class Tiles>
[[nodiscard]] std::uint64_t earliest_reading(const Tiles& tiles) {
    std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
    for (const auto& tile : tiles) {
        if (!tile.samples.empty()) origin = std::min<std::uint64_t>(origin, tile.samples[0].start_cycle);
    }
    return origin == std::numeric_limits<std::uint64_t>::max() ? 0 : origin;
}

// The same of the tiles at `positions` in `tiles` (a report's tile list, owned or viewed).
template <class Tiles>
[[nodiscard]] std::uint64_t earliest_reading(const Tiles& tiles, std::span<const std::uint32_t> positions) {
    std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint32_t position : positions) {
        const auto& tile = tiles[position];
        if (!tile.samples.empty()) origin = std::min<std::uint64_t>(origin, tile.samples[0].start_cycle);
    }
    return origin == std::numeric_limits<std::uint64_t>::max() ? 0 : origin;
}

}  // namespace qor_package

#pragma GCC visibility pop
