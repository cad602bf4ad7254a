// Cycle arithmetic of profile reports: durations of 32-bit counter readings and their
// conversion to time.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qor_package::cli {

// Cycles from `start` to `end` of a 32-bit counter: a reading that went down has wrapped,
// so the difference is taken modulo 2^32.
[[nodiscard]] constexpr std::uint32_t counter_cycles(std::uint32_t start, std::uint32_t end) noexcept {
    return end - start;  // unsigned arithmetic is modulo 2^32
}

// Nanoseconds for `cycles` at `clock_hz`, rounded to the nearest; nullopt without a clock.
[[nodiscard]] inline std::optional<std::uint64_t> cycles_to_ns(std::uint64_t cycles, std::uint64_t clock_hz) noexcept {
    __extension__ using wide = unsigned __int128;
    if (clock_hz == 0) return std::nullopt;
    const wide scaled = static_cast<wide>(cycles) * 1'000'000'000u + clock_hz / 2;
    const wide ns = scaled / clock_hz;
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

// Nanoseconds as microseconds with three decimals: 1234567 -> "1234.567". Writes into `out`
// (at least 24 bytes) and returns the length; no allocation, for the millions of times of a trace.
inline std::size_t format_us(std::uint64_t ns, char* out) noexcept {
    return static_cast<std::size_t>(fmt::format_to(out, "{}.{:03}", ns / 1000, ns % 1000) - out);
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

}  // namespace qor_package::cli
