// Times of profile reports as the tool shows them (the durations themselves are the
// library's counter_cycles, qor_package/cycles.hpp).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <qor_package/cycles.hpp>

namespace qor_package::cli {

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
    char digits[24];
    std::size_t count = 0;
    std::uint64_t value = ns;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || count < 4);  // at least one digit before the point
    std::size_t length = 0;
    for (std::size_t i = count; i-- > 0;) {
        out[length++] = digits[i];
        if (i == 3) out[length++] = '.';
    }
    return length;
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
