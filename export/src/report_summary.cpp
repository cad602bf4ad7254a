#include <qor_package/export/report_summary.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/run_span.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/time_format.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/text.hpp>

namespace qor_package {

namespace {

std::string shown(std::string_view text) { return text.empty() ? std::string("-") : escape_text(text, TextEscape::terminal); }

std::string microseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
    const auto ns = cycles_to_ns(cycles, clock_hz);
    return ns ? format_us(*ns) : std::string("-");
}

std::string share(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "-";
    return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string kinds_line(const KindTotals& totals) {
    std::vector<std::string> kinds;
    for (std::size_t k = 0; k < step_kind_count; ++k) {
        kinds.push_back(
            fmt::format("{} {} ({})", step_kind_label(k), totals.cycles[k], share(totals.cycles[k], totals.total())));
    }
    return fmt::format("{}", fmt::join(kinds, ", "));
}

}  // namespace

std::string step_kind_label(std::size_t ordinal) {
    std::string label(enumerant_name(static_cast<ProfileStepKind>(ordinal)));
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return label;
}

template <ProfileReportForm Report>
void write_report_summary(const Report& report, std::span<const std::uint32_t> positions, ByteSink& out) {
    // Handed over a tile at a time, and within a tile every megabyte: a report can hold
    // millions of steps, all of them on one tile.
    constexpr std::size_t held_bytes = std::size_t{1} << 20;
    fmt::memory_buffer text;
    const auto to = std::back_inserter(text);
    const auto hand_over = [&] {
        out.append({text.data(), text.size()});
        text.clear();
    };
    const std::uint64_t clock_hz = report_clock_hz(report);
    const std::uint64_t steps = sample_count(report, positions);
    fmt::format_to(to, "profile report: {} tiles, {} steps, clock {}\n", positions.size(), steps,
                   format_clock(clock_hz));

    KindTotals all;
    std::uint64_t latest = 0;
    for_each_tile(report, positions, [&](const auto& tile) {
        latest = std::max(latest, latest_end(tile));
        const KindTotals totals = kind_totals(tile);
        for (std::size_t k = 0; k < all.cycles.size(); ++k) all.cycles[k] += totals.cycles[k];

        fmt::format_to(to, "\ntile {}: {} steps, {} cycles ({} us)\n", tile.physical_tile, tile.samples.size(),
                       totals.total(), microseconds(totals.total(), clock_hz));
        std::size_t operation_width = 9;
        std::size_t kernel_width = 6;
        for (const auto& sample : tile.samples) {
            operation_width = std::max(operation_width, shown(sample.step.operation).size());
            kernel_width = std::max(kernel_width, shown(sample.step.kernel).size());
        }
        operation_width = std::min<std::size_t>(operation_width, 40);
        kernel_width = std::min<std::size_t>(kernel_width, 40);
        if (!tile.samples.empty()) {
            fmt::format_to(to, "  {:>5}  {:<15}  {:<{}}  {:<{}}  {:>10}  {:>10}  {:>10}  {:>12}\n", "step", "kind",
                           "operation", operation_width, "kernel", kernel_width, "start", "end", "cycles", "us");
        }
        for (const auto& sample : tile.samples) {
            const std::uint32_t cycles = sample_cycles(sample);
            fmt::format_to(to, "  {:>5}  {:<15}  {:<{}}  {:<{}}  {:>10}  {:>10}  {:>10}  {:>12}{}\n",
                           sample.step.local_index, enumerant_name(sample.step.kind), shown(sample.step.operation),
                           operation_width, shown(sample.step.kernel), kernel_width, sample.start_cycle,
                           sample.end_cycle, cycles, microseconds(cycles, clock_hz),
                           sample.end_cycle < sample.start_cycle ? "  (counter wrapped)" : "");
            if (text.size() >= held_bytes) hand_over();
        }
        fmt::format_to(to, "  by kind: {}\n", kinds_line(totals));
        hand_over();
    });

    // The tiles' steps run side by side: their cycles add up to many times the span, and are
    // told as tile-cycles and tile-us.
    const std::uint64_t span = report_timeline(report, positions, latest).span_cycles();
    std::string tiles = fmt::format("all {} tiles", positions.size());
    if (positions.size() != report_tiles(report).size()) {
        std::vector<std::uint32_t> physical;
        for (const std::uint32_t position : positions) physical.push_back(report_tiles(report)[position].physical_tile);
        tiles = fmt::format("{} of {} tiles ({})", positions.size(), report_tiles(report).size(),
                            TileSelection::of(physical).to_string(shown_ranges));
    }
    fmt::format_to(to, "\n{}: span {} cycles ({} us), {} tile-cycles in {} steps\n", tiles, span,
                   microseconds(span, clock_hz), all.total(), steps);
    fmt::format_to(to, "  {:<15}  {:>14}  {:>16}  {:>6}\n", "kind", "tile-cycles", "tile-us", "share");
    for (std::size_t k = 0; k < step_kind_count; ++k) {
        fmt::format_to(to, "  {:<15}  {:>14}  {:>16}  {:>6}\n", step_kind_label(k), all.cycles[k],
                       microseconds(all.cycles[k], clock_hz), share(all.cycles[k], all.total()));
    }
    hand_over();
}

template void write_report_summary(const ProfileReport&, std::span<const std::uint32_t>, ByteSink&);
template void write_report_summary(const ProfileReportView&, std::span<const std::uint32_t>, ByteSink&);

}  // namespace qor_package
