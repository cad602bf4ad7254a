// Fuzz target for a ProfileReportView whose bytes are rewritten after its check: another
// program writing into a mapped report while a command reads it (cp of another report onto
// it, bytes written over its middle).
//
// The input is two halves: the first a report, checked by making a view of it; the second
// then written over the first's bytes, as the rewrite. Every walk of the rewritten view must
// stay within what the check found: each text no longer than its longest text, each step list
// no longer than its longest list, each kind an enumerant; and the analyses (statistics by every
// grouping, balance, the owned copy) and the Chrome trace over it end, with output bounded by
// those limits. libFuzzer's timeout and memory limit catch a walk that runs away.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/chrome_trace.hpp>
#include <qor_package/model.hpp>
#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_report_view.hpp>
#include <qor_package/profile_stats.hpp>
#include <qor_package/run_span.hpp>

#include "fuzz_check.hpp"

using namespace qor_package;
using qor_package::fuzz::require;

namespace {

// The most a walk finds: the longest text and step list, the samples.
struct Extent {
    std::uint64_t text = 0;
    std::uint64_t list = 0;
    std::uint64_t samples = 0;
    std::uint64_t work = 0;  // text bytes, list elements and samples, added up
};

Extent extent_of(const ProfileReportView& view) {
    Extent found;
    const auto text = [&](std::string_view seen) {
        found.text = std::max<std::uint64_t>(found.text, seen.size());
        found.work += seen.size();
    };
    const auto list = [&](std::size_t count) {
        found.list = std::max<std::uint64_t>(found.list, count);
        found.work += count;
    };
    for (const TileProfileView tile : view.tiles()) {
        for (const CycleSampleView sample : tile.samples) {
            ++found.samples;
            ++found.work;
            require(static_cast<std::size_t>(sample.step.kind) < Enumerants<ProfileStepKind>::names.size(),
                    "a step kind that is no enumerant");
            detail::visit_step_sizes(sample.step, text, list);
            for (const ProfileExchangeActivity activity : sample.step.exchange_activities) {
                require(static_cast<std::size_t>(activity.kind) < Enumerants<ProfileExchangeActivityKind>::names.size(),
                        "an activity kind that is no enumerant");
            }
        }
    }
    return found;
}

// Counts the bytes of the trace rather than keeping them.
class CountingSink final : public ByteSink {
public:
    void append(std::string_view bytes) override { size += bytes.size(); }
    std::uint64_t size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t half = size / 2;
    std::vector<std::uint64_t> words(half / 8 + 1);
    auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
    std::memcpy(bytes, data, half);
    auto view = ProfileReportView::read(std::span<const std::uint8_t>(bytes, half));
    if (!view) return 0;
    const Extent checked = extent_of(*view);

    std::memcpy(bytes, data + half, std::min(half, size - half));  // the rewrite

    const Extent rewritten = extent_of(*view);
    require(rewritten.samples == checked.samples, "the samples' count changed");
    require(rewritten.text <= checked.text, "a text longer than the check found");
    require(rewritten.list <= checked.list, "a step list longer than the check found");
    // Per sample: two texts, two lists, and two texts per metadata entry.
    const std::uint64_t per_sample = 1 + 2 * checked.text + 2 * checked.list + 2 * checked.list * checked.text;
    require(rewritten.work <= checked.samples * per_sample, "a walk past what the check allowed");

    for (std::size_t by = 0; by < Enumerants<GroupBy>::names.size(); ++by) {
        (void)summarize(*view, static_cast<GroupBy>(by));
    }
    (void)balance(*view, BalanceBy::epoch);
    (void)balance(*view, BalanceBy::phase);
    const ProfileReport owned = view->to_report();
    require(owned.tiles.size() == view->tiles().size(), "the owned copy lost tiles");

    const std::vector<std::uint32_t> positions = every_position(*view);
    const bool distinct_tiles = [&] {
        std::vector<std::uint32_t> tiles;
        for (const TileProfileView tile : view->tiles()) tiles.push_back(tile.physical_tile);
        std::ranges::sort(tiles);
        return std::ranges::adjacent_find(tiles) == tiles.end();
    }();
    if (distinct_tiles) {
        CountingSink trace;
        (void)write_chrome_trace(*view, positions, trace);
        // Each event a few hundred bytes besides its texts, each text byte at most six
        // (\u00XX), each step a slice and its activities slices.
        const std::uint64_t events = checked.samples * (1 + checked.list);
        require(trace.size <= 4096 + 1024 * (events + view->tiles().size()) + 6 * rewritten.work,
                "a trace larger than the check allowed");
    }
    return 0;
}
