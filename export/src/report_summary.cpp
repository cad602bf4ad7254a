#include <qor_package/export/report_summary.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/run_span.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/time_format.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/number_format.hpp>
#include <qor_package/text.hpp>

#include "tile_parts.hpp"

namespace qor_package {

namespace {

std::string shown(std::string_view text) { return text.empty() ? std::string("-") : escape_text(text, TextEscape::terminal); }

std::string microseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
    const auto ns = cycles_to_ns(cycles, clock_hz);
    return ns ? format_us(*ns) : std::string("-");
}

// Cycles per step kind, indexed by the kind's ordinal (durations modulo 2^32).
using KindCycles = std::array<std::uint64_t, step_kind_count>;

std::uint64_t total(const KindCycles& kinds) {
    std::uint64_t sum = 0;
    for (const std::uint64_t cycles : kinds) sum += cycles;
    return sum;
}

std::string kinds_line(const KindCycles& kinds) {
    std::vector<std::string> shown;
    for (std::size_t k = 0; k < step_kind_count; ++k) {
        shown.push_back(fmt::format("{} {} ({})", step_kind_label(k), kinds[k], percent(kinds[k], total(kinds))));
    }
    return fmt::format("{}", fmt::join(shown, ", "));
}

}  // namespace

std::string step_kind_label(std::size_t ordinal) {
    std::string label(enumerant_name(static_cast<ProfileStepKind>(ordinal)));
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return label;
}

namespace {

// A step line is written by hand, not through format strings: a report has millions of them.
// Each field is what "{:>N}" or "{:<N}" of fmt gives.
void pad_to(std::string& out, std::size_t width, std::size_t size) {
    if (size < width) out.append(width - size, ' ');
}
void right(std::string& out, std::string_view text, std::size_t width) {
    pad_to(out, width, text.size());
    out.append(text);
}
void right(std::string& out, std::uint64_t number, std::size_t width) {
    const fmt::format_int digits(number);
    right(out, {digits.data(), digits.size()}, width);
}
void left(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    pad_to(out, width, text.size());
}

// Printable ASCII: the terminal escape leaves it unchanged and its width is its size.
bool plain(std::string_view text) noexcept {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The width of a step's operation or kernel as shown.
std::size_t shown_width(std::string_view text) { return !text.empty() && plain(text) ? text.size() : shown(text).size(); }

// A step's operation or kernel as shown, left-aligned in `width` columns.
void left_shown(std::string& out, std::string_view text, std::size_t width) {
    if (!text.empty() && plain(text)) {
        left(out, text, width);
    } else {  // escaped or beyond ASCII: fmt's padding counts columns, not bytes
        fmt::format_to(std::back_inserter(out), "{:<{}}", shown(text), width);
    }
}

// What write_report_summary takes from a tile in one pass before its lines: its cycles by
// kind, its latest end and the widths of its columns.
struct TileSurvey {
    KindCycles kinds{};
    std::uint64_t latest = 0;
    std::size_t operation_width = 9;
    std::size_t kernel_width = 6;
};

template <class Tile>
TileSurvey survey(const Tile& tile) {
    TileSurvey survey{.latest = latest_end(tile)};
    for (const auto& sample : tile.samples) {
        if (const auto kind = static_cast<std::size_t>(sample.step.kind); kind < survey.kinds.size()) {
            survey.kinds[kind] += sample_cycles(sample);
        }
        survey.operation_width = std::max(survey.operation_width, shown_width(sample.step.operation));
        survey.kernel_width = std::max(survey.kernel_width, shown_width(sample.step.kernel));
    }
    survey.operation_width = std::min<std::size_t>(survey.operation_width, 40);
    survey.kernel_width = std::min<std::size_t>(survey.kernel_width, 40);
    return survey;
}

template <class Sample>
void step_line(std::string& out, const Sample& sample, const TileSurvey& survey, std::uint64_t clock_hz) {
    const std::uint32_t cycles = sample_cycles(sample);
    out.append("  ");
    right(out, sample.step.local_index, 5);
    out.append("  ");
    left(out, enumerant_name(sample.step.kind), 15);
    out.append("  ");
    left_shown(out, sample.step.operation, survey.operation_width);
    out.append("  ");
    left_shown(out, sample.step.kernel, survey.kernel_width);
    out.append("  ");
    right(out, sample.start_cycle, 10);
    out.append("  ");
    right(out, sample.end_cycle, 10);
    out.append("  ");
    right(out, cycles, 10);
    out.append("  ");
    if (const auto ns = cycles_to_ns(cycles, clock_hz)) {
        char us[24];
        right(out, {us, format_us(*ns, us)}, 12);
    } else {
        right(out, "-", 12);
    }
    if (sample.end_cycle < sample.start_cycle) out.append("  (counter wrapped)");
    out.push_back('\n');
}

}  // namespace

template <ProfileReportForm Report>
void write_report_summary(const Report& report, std::span<const std::uint32_t> positions, ByteSink& out,
                          unsigned jobs) {
    // The tiles' lines are made a part of a tile at a time, on several threads when there are
    // jobs, and handed over in order: a report can hold millions of steps, all on one tile.
    constexpr std::size_t part_samples = 2048;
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
    hand_over();

    // A tile's survey is made once, by the thread of whichever of its parts comes first; the
    // thread of another part waits for it.
    std::vector<TileSurvey> surveys(positions.size());
    const std::unique_ptr<std::once_flag[]> surveyed(new std::once_flag[positions.size()]);
    KindCycles all{};
    std::uint64_t latest = 0;
    for_each_tile_part<std::string>(
        report, positions, jobs, part_samples,
        [&](const TilePart& part, const auto& tile, std::string& lines) {
            lines.clear();
            TileSurvey& tile_survey = surveys[part.ordinal];
            std::call_once(surveyed[part.ordinal], [&] { tile_survey = survey(tile); });
            const auto lines_to = std::back_inserter(lines);
            if (part.first) {
                const std::uint64_t tile_cycles = total(tile_survey.kinds);
                fmt::format_to(lines_to, "\ntile {}: {} steps, {} cycles ({} us)\n", tile.physical_tile,
                               tile.samples.size(), tile_cycles, microseconds(tile_cycles, clock_hz));
                if (!tile.samples.empty()) {
                    fmt::format_to(lines_to, "  {:>5}  {:<15}  {:<{}}  {:<{}}  {:>10}  {:>10}  {:>10}  {:>12}\n", "step",
                                   "kind", "operation", tile_survey.operation_width, "kernel",
                                   tile_survey.kernel_width, "start", "end", "cycles", "us");
                }
            }
            for (std::size_t i = part.begin; i < part.end; ++i) {
                step_line(lines, tile.samples[i], tile_survey, clock_hz);
            }
            if (part.last) fmt::format_to(lines_to, "  by kind: {}\n", kinds_line(tile_survey.kinds));
        },
        [&](const TilePart& part, const auto& /*tile*/, const std::string& lines) {
            out.append(lines);
            if (!part.last) return;
            const TileSurvey& tile_survey = surveys[part.ordinal];
            latest = std::max(latest, tile_survey.latest);
            for (std::size_t k = 0; k < all.size(); ++k) all[k] += tile_survey.kinds[k];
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
                   microseconds(span, clock_hz), total(all), steps);
    fmt::format_to(to, "  {:<15}  {:>14}  {:>16}  {:>6}\n", "kind", "tile-cycles", "tile-us", "share");
    for (std::size_t k = 0; k < step_kind_count; ++k) {
        fmt::format_to(to, "  {:<15}  {:>14}  {:>16}  {:>6}\n", step_kind_label(k), all[k],
                       microseconds(all[k], clock_hz), percent(all[k], total(all)));
    }
    hand_over();
}

template void write_report_summary(const ProfileReport&, std::span<const std::uint32_t>, ByteSink&, unsigned);
template void write_report_summary(const ProfileReportView&, std::span<const std::uint32_t>, ByteSink&, unsigned);

}  // namespace qor_package
