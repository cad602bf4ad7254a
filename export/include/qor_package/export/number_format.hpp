// Numbers as the tool's text outputs show them.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace qor_package {

// 1234567 -> "1,234,567".
[[nodiscard]] inline std::string with_thousands(std::uint64_t value) {
    const std::string digits = fmt::format("{}", value);
    std::string grouped;
    grouped.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return grouped;
}

// part of whole as a percentage with one decimal, "12.5%"; "-" of nothing.
[[nodiscard]] inline std::string percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? std::string("-")
                      : fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace qor_package
