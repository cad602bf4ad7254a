// Cycle arithmetic of profile reports: durations between readings of a 32-bit counter, and
// cycles as time at a report's clock rate.
//
// Time is cycles * 10^6 / clock_hz microseconds: one exact fraction, microseconds_per_cycle,
// which the statistics, the report summary, the SQLite export and the trace all take, each
// rounding it once to what it shows. A report with clock_hz 0 does not know its clock: it has
// no times.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <optional>

#include "qor_package/model.hpp"

namespace qor_package {

// Cycles from `start` to `end` of a 32-bit counter: a reading that went down has wrapped,
// so the difference is taken modulo 2^32.
[[nodiscard]] constexpr std::uint32_t counter_cycles(std::uint32_t start, std::uint32_t end) noexcept {
    return end - start;  // unsigned arithmetic is modulo 2^32
}

// The duration of a sample, owned or viewed: counter_cycles(start_cycle, end_cycle).
template <class Form>
[[nodiscard]] constexpr std::uint32_t sample_cycles(const BasicCycleSample<Form>& sample) noexcept {
    return counter_cycles(sample.start_cycle, sample.end_cycle);
}

// Microseconds per cycle at a clock rate, as the exact fraction numerator / denominator.
struct MicrosecondsPerCycle {
    std::uint64_t numerator = 1'000'000;
    std::uint64_t denominator = 1;
};

// 10^6 / clock_hz; none for clock_hz 0.
[[nodiscard]] constexpr std::optional<MicrosecondsPerCycle> microseconds_per_cycle(std::uint64_t clock_hz) noexcept {
    if (clock_hz == 0) return std::nullopt;
    return MicrosecondsPerCycle{.numerator = 1'000'000, .denominator = clock_hz};
}

// `cycles` in microseconds, the nearest double to the fraction (computed in long double);
// none for clock_hz 0.
[[nodiscard]] constexpr std::optional<double> cycles_to_us(std::uint64_t cycles, std::uint64_t clock_hz) noexcept {
    const auto per_cycle = microseconds_per_cycle(clock_hz);
    if (!per_cycle) return std::nullopt;
    return static_cast<double>(cycles * static_cast<long double>(per_cycle->numerator) / per_cycle->denominator);
}

// `cycles` in nanoseconds, rounded to the nearest (halves up), at most 2^64 - 1; none for
// clock_hz 0.
[[nodiscard]] constexpr std::optional<std::uint64_t> cycles_to_ns(std::uint64_t cycles,
                                                                  std::uint64_t clock_hz) noexcept {
    __extension__ using wide = unsigned __int128;
    const auto per_cycle = microseconds_per_cycle(clock_hz);
    if (!per_cycle) return std::nullopt;
    const wide numerator = static_cast<wide>(cycles) * per_cycle->numerator * 1000;
    const wide ns = (numerator + per_cycle->denominator / 2) / per_cycle->denominator;
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

}  // namespace qor_package

#pragma GCC visibility pop
