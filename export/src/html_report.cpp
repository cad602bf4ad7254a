#include <qor_package/export/html_report.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>

#include <qor_package/export/gzip_sink.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/json_writer.hpp>
#include <qor_package/export/timeline.hpp>

#include "counting_sink.hpp"
#include "page_assets.hpp"

namespace qor_package {

namespace {

// Passes JSON on with '<', '>' and '&' as \u escapes. They only occur inside JSON strings,
// where the escape means the same character, and without them no text of the report can
// close the script element ("</script>") or open a comment in it.
class ScriptSafeSink final : public ByteSink {
public:
    explicit ScriptSafeSink(ByteSink& inner) : inner_(inner) {}
    void append(std::string_view bytes) override {
        std::size_t done = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char* escape = bytes[i] == '<' ? "\\u003c" : bytes[i] == '>' ? "\\u003e" : bytes[i] == '&' ? "\\u0026" : nullptr;
            if (escape == nullptr) continue;
            inner_.append(bytes.substr(done, i - done));
            inner_.append(escape);
            done = i + 1;
        }
        inner_.append(bytes.substr(done));
    }

private:
    ByteSink& inner_;
};

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(group >> shift) & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

// Bytes per label number in the packed cells: two while they fit, as they nearly always do.
std::size_t label_bytes(const HeatMap& map) { return map.labels.size() < 0xFFFF ? 2 : 4; }

// The planes of the heat map one after the other (label numbers little-endian, label_bytes
// each, then busy shares, kinds and step counts), gzip-compressed, in base64: the page
// inflates them with the browser's own DecompressionStream.
std::string packed_cells(const HeatMap& map) {
    StringSink compressed;
    {
        GzipSink gzip(compressed);
        const std::size_t width = label_bytes(map);
        std::string labels(width * map.label.size(), '\0');
        for (std::size_t i = 0; i < map.label.size(); ++i) {
            for (std::size_t k = 0; k < width; ++k) {
                labels[width * i + k] = static_cast<char>((map.label[i] >> (8 * k)) & 0xFF);
            }
        }
        gzip.append(labels);
        for (const auto* plane : {&map.busy, &map.kind, &map.steps}) {
            gzip.append({reinterpret_cast<const char*>(plane->data()), plane->size()});
        }
        gzip.finish();
    }
    return base64(compressed.text);
}

void write_heat_map(JsonWriter& json, const HeatMap& map) {
    json.begin_object();
    json.key("tiles");
    json.begin_array(true);
    for (std::uint32_t tile : map.tiles) json.value(tile);
    json.end_array();
    json.member("bins", map.bins);
    json.member("origin_cycle", map.origin);
    json.member("span_cycles", map.span_cycles);
    json.key("labels");
    json.begin_array(true);
    for (const auto& [operation, kernel] : map.labels) {
        json.begin_array(true);
        json.value(operation);
        json.value(kernel);
        json.end_array();
    }
    json.end_array();
    json.key("epochs");
    json.begin_array(true);
    for (const HeatMap::EpochExtent& epoch : map.epochs) {
        json.begin_array(true);
        json.value(epoch.key);
        json.value(epoch.first);
        json.value(epoch.end);
        json.end_array();
    }
    json.end_array();
    json.member("label_bytes", label_bytes(map));
    json.member("cells", packed_cells(map));
    json.end_object();
}

struct PageData {
    ProfileStatistics by_operation;
    ProfileStatistics by_kernel;
    ProfileStatistics by_kind;
    ProfileBalance balance;
    HeatMap heat_map;
};

// Everything the page shows, before anything is written: the analyses may refuse the report.
template <ProfileReportForm Report>
std::expected<PageData, PackageError> analyse(const Report& report, const TileSelection* tiles,
                                              std::span<const std::uint32_t> positions, std::uint64_t heat_map_cells) {
    auto balance_by_epoch = tiles ? balance(report, BalanceBy::epoch, *tiles) : balance(report, BalanceBy::epoch);
    if (!balance_by_epoch) return std::unexpected(std::move(balance_by_epoch.error()));
    PageData data{.balance = std::move(*balance_by_epoch),
                  .heat_map = bin_heat_map(report, positions, heat_map_cells)};
    for (const auto& [by, into] : {std::pair{GroupBy::operation, &data.by_operation},
                                   std::pair{GroupBy::kernel, &data.by_kernel}, std::pair{GroupBy::kind, &data.by_kind}}) {
        auto statistics = tiles ? summarize(report, by, *tiles) : summarize(report, by);
        if (!statistics) return std::unexpected(std::move(statistics.error()));
        *into = std::move(*statistics);
    }
    return data;
}

// The page's data from what a walk gathered, and a pass of the view to bin the heat map.
std::expected<PageData, PackageError> analyse(const ProfileReportView& report, std::span<const std::uint32_t> positions,
                                              std::uint64_t heat_map_cells, StatisticsWalk& by_operation,
                                              StatisticsWalk& by_kernel, StatisticsWalk& by_kind,
                                              BalanceWalk& balance, std::uint64_t latest) {
    auto balance_by_epoch = balance.balance(report);
    if (!balance_by_epoch) return std::unexpected(std::move(balance_by_epoch.error()));
    PageData data{.balance = std::move(*balance_by_epoch),
                  .heat_map = bin_heat_map(report, positions, heat_map_cells,
                                           report_timeline(report, positions, latest))};
    for (const auto& [walked, into] : {std::pair{&by_operation, &data.by_operation},
                                       std::pair{&by_kernel, &data.by_kernel}, std::pair{&by_kind, &data.by_kind}}) {
        auto statistics = walked->statistics(report);
        if (!statistics) return std::unexpected(std::move(statistics.error()));
        *into = std::move(*statistics);
    }
    return data;
}

template <ProfileReportForm Report>
void write_data(const Report& report, std::span<const std::uint32_t> positions, std::string_view file,
                const PageData& data, ByteSink& sink) {
    ScriptSafeSink safe(sink);
    JsonWriter json(safe, JsonWriter::Style::compact);
    json.begin_object();
    json.member("generator", "qor-package");
    json.key("report");
    json.begin_object();
    json.member("file", file);
    json.member("tiles", positions.size());
    json.member("steps", sample_count(report, positions));
    json.member("clock_hz", report_clock_hz(report));
    json.member("span_cycles", data.heat_map.span_cycles);
    json.end_object();
    json.key("stats");
    write_json(json, data.by_operation);
    json.key("stats_by_kernel");
    write_json(json, data.by_kernel);
    json.key("stats_by_kind");
    write_json(json, data.by_kind);
    json.key("balance");
    write_json(json, data.balance);
    json.key("heat_map");
    write_heat_map(json, data.heat_map);
    json.end_object();
    json.flush();
}

std::string html_escaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// The page of the tiles at `positions`, from its data.
template <ProfileReportForm Report>
HtmlReportStats write_page(const Report& report, std::span<const std::uint32_t> positions, const PageData& data,
                           std::string_view file, ByteSink& sink) {
    CountingSink out(sink);
    // The template, with each marker replaced as it comes.
    std::string_view rest = page_assets::html_template();
    for (std::size_t at = rest.find("@QOR_"); at != std::string_view::npos; at = rest.find("@QOR_")) {
        out.append(rest.substr(0, at));
        const std::size_t end = rest.find('@', at + 1);
        if (end == std::string_view::npos) {
            rest.remove_prefix(at);
            break;
        }
        const std::string_view marker = rest.substr(at, end + 1 - at);
        if (marker == "@QOR_TITLE@") {
            out.append(html_escaped(fmt::format("{} - qor-package profile report", file)));
        } else if (marker == "@QOR_STYLE@") {
            out.append(page_assets::style());
        } else if (marker == "@QOR_SCRIPT@") {
            out.append(page_assets::script());
        } else if (marker == "@QOR_DATA@") {
            write_data(report, positions, file, data, out);
        } else {
            out.append(marker);
        }
        rest.remove_prefix(at + marker.size());
    }
    out.append(rest);
    return HtmlReportStats{.bytes = out.count()};
}

}  // namespace

template <ProfileReportForm Report>
std::expected<HtmlReportStats, PackageError> write_html_report(const Report& report, const TileSelection* tiles,
                                                               std::string_view file, ByteSink& sink,
                                                               std::uint64_t heat_map_cells) {
    const auto positions = analysed_tiles(report, tiles);
    if (!positions) return std::unexpected(positions.error());
    auto analysed = analyse(report, tiles, *positions, heat_map_cells);
    if (!analysed) return std::unexpected(std::move(analysed.error()));
    return write_page(report, *positions, *analysed, file, sink);
}

PageWalk::PageWalk(const TileSelection* tiles)
    : tiles_(tiles),
      by_operation_(GroupBy::operation, tiles),
      by_kernel_(GroupBy::kernel, tiles),
      by_kind_(GroupBy::kind, tiles),
      balance_(BalanceBy::epoch, tiles) {}

ReportWalk PageWalk::walk() {
    std::array walks{by_operation_.walk(), by_kernel_.walk(), by_kind_.walk(), balance_.walk()};
    return {.choose =
                [walks](std::span<const std::uint32_t> physical_tiles) {
                    // Each analysis notes the tiles, or their refusal, for itself.
                    std::vector<std::uint32_t> positions;
                    for (const ReportWalk& walk : walks) positions = walk.choose(physical_tiles);
                    return positions;
                },
            .visit =
                [this, walks](const TileProfileView& tile) {
                    for (const ReportWalk& walk : walks) walk.visit(tile);
                    latest_ = std::max(latest_, latest_end(tile));
                }};
}

std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReportView& report, PageWalk& walked,
                                                               std::string_view file, ByteSink& sink,
                                                               std::uint64_t heat_map_cells) {
    const auto positions = analysed_tiles(report, walked.tiles_);
    if (!positions) return std::unexpected(positions.error());
    auto analysed = analyse(report, *positions, heat_map_cells, walked.by_operation_, walked.by_kernel_,
                            walked.by_kind_, walked.balance_, walked.latest_);
    if (!analysed) return std::unexpected(std::move(analysed.error()));
    return write_page(report, *positions, *analysed, file, sink);
}

template std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReport&, const TileSelection*,
                                                                        std::string_view, ByteSink&, std::uint64_t);
template std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReportView&,
                                                                        const TileSelection*, std::string_view,
                                                                        ByteSink&, std::uint64_t);

std::expected<HtmlReportStats, PackageError> write_html_report(const ProfileReport& report, std::string_view file,
                                                               ByteSink& sink, std::uint64_t heat_map_cells) {
    return write_html_report(report, nullptr, file, sink, heat_map_cells);
}

}  // namespace qor_package
