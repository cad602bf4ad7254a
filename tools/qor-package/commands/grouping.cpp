/*
 * Turns figures and keys into the text that the grouped reports print: cells, headings, the span
 * line and the columns of a table.
 */
#include "commands/grouping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include <qor_package/export/time_format.hpp>

#include "terminal.hpp"

namespace qor_package::cli {

// An empty text becomes "-" so that its cell does not look missing.
std::string text_cell(const std::string& text) { return text.empty() ? std::string("-") : escape_control(text); }

std::string key_text(const GroupKey& key) {
    if (const auto* number = std::get_if<std::uint32_t>(&key)) return fmt::format("{}", *number);
    return text_cell(std::get<std::string>(key));
}

std::string decimal(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

std::string report_heading(const ProfileReportView& report, std::span<const std::uint32_t> tiles) {
    return fmt::format("profile report: {} tiles, {} steps, clock {}\n", tiles.size(), sample_count(report, tiles),
                       format_clock(report.clock_hz()));
}

std::string percent(double fraction) { return decimal(100 * fraction, 1) + "%"; }

std::string cycles_with_time(std::uint64_t cycles, std::uint64_t clock_hz) {
    // Without a conversion to time, the cycles are printed alone.
    const auto ns = cycles_to_ns(cycles, clock_hz);
    return ns ? fmt::format("{} cycles ({} us)", cycles, format_us(*ns)) : fmt::format("{} cycles", cycles);
}

std::string span_line(std::uint64_t span_cycles, std::uint64_t clock_hz) {
    return fmt::format("span: {}\n", cycles_with_time(span_cycles, clock_hz));
}

std::vector<TableColumn> grouped_columns(std::vector<std::string> headers, std::size_t trailing_texts) {
    std::vector<TableColumn> columns;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // The first column and the last trailing_texts ones are text, the rest figures: with 4
        // headers and 1 trailing text, columns 0 and 3 go left, 1 and 2 right. Adding instead of
        // subtracting keeps the unsigned arithmetic from wrapping when trailing_texts exceeds the
        // number of headers.
        const bool text = i == 0 || i + trailing_texts >= headers.size();
        columns.push_back({std::move(headers[i]), text ? Align::left : Align::right});
    }
    return columns;
}

std::string key_count(std::size_t shown, std::size_t all) {
    // Gives "1 key" or "12 keys" when nothing was cut, "top 5 of 12 keys" otherwise.
    if (shown == all) return fmt::format("{} {}", all, all == 1 ? "key" : "keys");
    return fmt::format("top {} of {} keys", shown, all);
}

}  // namespace qor_package::cli
