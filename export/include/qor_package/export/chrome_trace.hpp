// Export of a profile report in the Trace Event format that Perfetto (ui.perfetto.dev),
// chrome://tracing, Chromium's DevTools and speedscope open.
//
// One process; per tile, in tile order, a thread named "tile N" with one complete event
// ("ph":"X") per step, and a thread "tile N exchange" with the exchange activities of its
// steps (kept apart so that activities never have to nest inside steps they overlap; when
// activities overlap each other, the overflow goes to "tile N exchange 2" and so on).
// thread_sort_index keeps the tiles in order where a viewer honours it (Perfetto). Times are
// microseconds from the earliest counter reading, on a binary grid that viewers add exactly
// (see TimeGrid in the source); a 32-bit counter that went down has wrapped. Each event's
// args hold the step's fields and the exact cycle readings. Events are sorted by start,
// longer first at equal starts. The events are merged tile by tile and written as they
// come, so memory stays small whatever the size of the report.
//
// A window of the run: with `epochs`, only the steps of those epochs (and their activities)
// become events, on the same time axis as the whole report's trace, so that a window opens
// at the times the whole trace and the HTML page show.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <qor_package/files.hpp>
#include <qor_package/model.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

struct ChromeTraceStats {
    std::uint64_t events = 0;  // complete events written (steps and activities)
    std::uint64_t bytes = 0;   // of JSON, before any compression
};

// What the trace must know of its tiles before it merges them, found in one pass over them:
// as a view is read (a ReportWalk visiting each tile), or by write_chrome_trace itself.
class TraceSurvey {
public:
    struct Tile {
        std::uint32_t position;  // in the report's tile list
        std::uint32_t physical_tile;
        bool has_activities;  // in the window
    };

    explicit TraceSurvey(const TileSelection* epochs) : epochs_(epochs) {}

    // The tile at `position`; tiles come in the order of the positions the trace takes.
    template <class TileRecord>
    void add(std::uint32_t position, const TileRecord& tile);

    [[nodiscard]] const std::vector<Tile>& tiles() const noexcept { return tiles_; }
    [[nodiscard]] std::uint64_t events() const noexcept { return events_; }
    // The latest end of a step or an activity on the tiles' unwound timelines, in cycles.
    [[nodiscard]] std::uint64_t latest() const noexcept { return latest_; }
    [[nodiscard]] const TileSelection* epochs() const noexcept { return epochs_; }

private:
    const TileSelection* epochs_;
    std::vector<Tile> tiles_;
    std::uint64_t events_ = 0;
    std::uint64_t latest_ = 0;
};

// How the trace is written: as it is, or as one gzip stream; on the calling thread, or by
// batches of events formatted (and deflated) on `jobs` threads and written in order. The JSON
// is the same whatever the number of threads; the gzip stream of several threads is made of
// parts deflated apart (GzipParts), whose decompressed bytes are the same JSON.
struct TraceOutput {
    bool gzip = false;
    unsigned jobs = 1;
};

// The trace of the tiles at `positions` (positions in the report's tile list, such as
// analysed_tiles gives), owned or read in place. A view of a mapped file gives back the pages
// of each tile as the merge passes them, so that the whole device's trace keeps a few pages
// per tile resident. `progress` hears of the events written, of the trace's events.
template <ProfileReportForm Report>
ChromeTraceStats write_chrome_trace(const Report& report, std::span<const std::uint32_t> positions, ByteSink& sink,
                                    const TileSelection* epochs = nullptr, const ProgressCallback& progress = {});
// The same from a survey of those tiles, the window's.
template <ProfileReportForm Report>
ChromeTraceStats write_chrome_trace(const Report& report, const TraceSurvey& survey, ByteSink& sink,
                                    const ProgressCallback& progress = {}, const TraceOutput& output = {});

// The trace of every tile of the report.
ChromeTraceStats write_chrome_trace(const ProfileReport& report, ByteSink& sink,
                                    const TileSelection* epochs = nullptr);

}  // namespace qor_package
