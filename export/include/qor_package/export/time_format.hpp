// Times of profile reports as the tool shows them (durations and their conversion to time
// are the library's: counter_cycles and cycles_to_ns, qor_package/cycles.hpp).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <qor_package/cycles.hpp>

namespace qor_package {

// Nanoseconds as microseconds with three decimals: 1234567 -> "1234.567". Writes into `out`
// (at least 24 bytes) and returns the length; no allocation, for the millions of times of a trace.
inline std::size_t format_us(std::uint64_t ns, char* out) noexcept {
    const fmt::format_int whole(ns / 1000);
    char* at = std::copy_n(whole.data(), whole.size(), out);
    const auto fraction = static_cast<unsigned>(ns % 1000);
    at[0] = '.';
    at[1] = static_cast<char>('0' + fraction / 100);
    at[2] = static_cast<char>('0' + fraction / 10 % 10);
    at[3] = static_cast<char>('0' + fraction % 10);
    return static_cast<std::size_t>(at + 4 - out);
}

[[nodiscard]] inline std::string format_us(std::uint64_t ns) {
    char text[24];
    return {text, format_us(ns, text)};
}

// "1.33 GHz"-style rendering of a clock rate, for headers.
[[nodiscard]] inline std::string format_clock(std::uint64_t clock_hz) {
    if (clock_hz == 0) return "unknown (0 Hz)";
    if (clock_hz >= 1'000'000'000 && clock_hz % 1'000'000 == 0) {
        return fmt::format("{:g} GHz", static_cast<double>(clock_hz) / 1e9);
    }
    if (clock_hz >= 1'000'000 && clock_hz % 1'000 == 0) return fmt::format("{:g} MHz", static_cast<double>(clock_hz) / 1e6);
    return fmt::format("{} Hz", clock_hz);
}

}  // namespace qor_package
