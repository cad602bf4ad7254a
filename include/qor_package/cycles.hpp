// Cycle arithmetic of profile reports: durations between readings of a 32-bit counter.
#pragma once

#include <cstdint>

#include "qor_package/model.hpp"

namespace qor_package {

// Cycles from `start` to `end` of a 32-bit counter: a reading that went down has wrapped,
// so the difference is taken modulo 2^32.
[[nodiscard]] constexpr std::uint32_t counter_cycles(std::uint32_t start, std::uint32_t end) noexcept {
    return end - start;  // unsigned arithmetic is modulo 2^32
}

// The duration of a sample: counter_cycles(start_cycle, end_cycle).
[[nodiscard]] constexpr std::uint32_t sample_cycles(const CycleSample& sample) noexcept {
    return counter_cycles(sample.start_cycle, sample.end_cycle);
}

}  // namespace qor_package
