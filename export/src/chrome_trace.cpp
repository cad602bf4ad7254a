#include <qor_package/export/chrome_trace.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <qor_package/export/time_format.hpp>
#include <qor_package/run_span.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/json_writer.hpp>

#include "counting_sink.hpp"
#include "trace_events.hpp"

namespace qor_package {

namespace {

using namespace trace_events;

// A tile: its steps' thread, and the lanes of its exchange thread. Activities that overlap
// go to separate lanes ("tile N exchange", "tile N exchange 2", ...), so that no track holds
// slices that overlap without nesting; most tiles need one lane.
struct Thread {
    std::uint32_t position;  // in the report's tile list
    std::uint32_t physical_tile;
    bool has_activities;
    Lanes lanes;  // in grid steps
};

// Thread numbers: each tile owns a block of ids, its steps first, then its exchange lanes.
constexpr std::uint64_t ids_per_tile = 1024;
constexpr std::size_t max_lanes = ids_per_tile - 1;  // beyond a thousand overlapping activities, share the last lane

// Writes the fields of a record into the open "args" object of an event, through the
// record's field declarations, leaving out those the event shows elsewhere (its name, its
// category). Records and lists of records have events of their own.
class ArgsWriter {
public:
    ArgsWriter(JsonWriter& json, std::initializer_list<std::string_view> shown_elsewhere)
        : json_(json), shown_elsewhere_(shown_elsewhere) {}

    template <class T>
    void operator()(std::string_view name, const T& value) {
        if (std::find(shown_elsewhere_.begin(), shown_elsewhere_.end(), name) != shown_elsewhere_.end()) return;
        if constexpr (std::is_same_v<T, std::vector<ProfileMetadata>> ||
                      std::is_same_v<T, std::span<const SampleBatch::Metadata>>) {
            json_.key(name);
            json_.begin_object();
            for (const auto& entry : value) json_.member(entry.name, entry.value);
            json_.end_object();
        } else if constexpr (Enumeration<T>) {
            json_.member(name, enumerant_name(value));
        } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, std::string> ||
                             std::is_same_v<T, std::string_view>) {
            json_.member(name, value);
        }
    }

private:
    JsonWriter& json_;
    std::initializer_list<std::string_view> shown_elsewhere_;
};

class TraceWriter {
public:
    TraceWriter(ByteSink& sink, const TimeGrid& grid) : json_(sink, JsonWriter::Style::compact), grid_(grid) {}

    void begin(std::uint64_t clock_hz, const std::vector<Thread>& threads, const TileSelection* epochs) {
        json_.raw("{\"displayTimeUnit\":\"ns\",\"otherData\":");
        json_.begin_object();
        json_.member("generator", "qor-package");
        json_.member("clock_hz", clock_hz);
        json_.member("time_unit", clock_hz == 0 ? "cycles (the report has no clock rate)" : "microseconds");
        json_.member("time_step", grid_.step_text());
        json_.end_object();
        json_.raw(",\"traceEvents\":[\n");
        const std::string window = epochs == nullptr ? std::string() : ", epochs " + epochs->to_string(16);
        metadata("process_name", 0, "name",
                 fmt::format("qor-package profile ({} tiles, {}{})", threads.size(), format_clock(clock_hz), window));
        metadata("process_sort_index", 0, "sort_index", 0);
        for (std::size_t rank = 0; rank < threads.size(); ++rank) {
            metadata("thread_name", steps_tid(rank), "name", fmt::format("tile {}", threads[rank].physical_tile));
            metadata("thread_sort_index", steps_tid(rank), "sort_index", sort_index(steps_tid(rank)));
            if (threads[rank].has_activities) lane_metadata(threads[rank], rank, 0);
        }
    }

    // `sample` is the event's sample.
    template <class Sample>
    void event(const Event& event, Thread& thread, const Sample& sample) {
        const auto& step = sample.step;
        const bool is_step = event.activity == no_activity;
        // (A new lane announces itself before the event.)
        const std::uint64_t tid = is_step ? steps_tid(event.rank) : lane_tid(event, thread);
        if (is_step) {
            begin_event(step.operation.empty() ? std::string_view(to_string(step.kind)) : step.operation,
                        to_string(step.kind), "X", tid);
        } else {
            begin_event(to_string(step.exchange_activities[event.activity].kind), "ExchangeActivity", "X", tid);
        }
        time_member("ts", event.ts);
        time_member("dur", event.dur);
        json_.key("args");
        json_.begin_object();
        json_.member("tile", thread.physical_tile);
        if (is_step) {
            for_each_field(step, ArgsWriter(json_, {"operation", "kind"}));
            for_each_field(sample, ArgsWriter(json_, {}));
        } else {
            json_.member("operation", step.operation);
            json_.member("local_index", step.local_index);
            for_each_field(step.exchange_activities[event.activity], ArgsWriter(json_, {"kind"}));
        }
        json_.member("cycles", event.cycles);
        json_.end_object();
        json_.end_object();
    }

    void end() {
        json_.raw("\n]}\n");
        json_.flush();
    }

private:
    static std::uint64_t steps_tid(std::size_t rank) { return rank * ids_per_tile + 1; }
    static std::uint64_t sort_index(std::uint64_t tid) { return tid - 1; }

    // The activity's lane (events arrive in start order); a new lane announces itself.
    std::uint64_t lane_tid(const Event& event, Thread& thread) {
        const std::size_t opened = thread.lanes.count();
        const std::size_t lane = thread.lanes.place(event.ts, event.ts + event.dur);
        if (thread.lanes.count() > opened && lane > 0) lane_metadata(thread, event.rank, lane);
        return steps_tid(event.rank) + 1 + lane;
    }

    void lane_metadata(const Thread& thread, std::size_t rank, std::size_t lane) {
        const std::uint64_t tid = steps_tid(rank) + 1 + lane;
        const std::uint32_t tile = thread.physical_tile;
        metadata("thread_name", tid, "name",
                 lane == 0 ? fmt::format("tile {} exchange", tile) : fmt::format("tile {} exchange {}", tile, lane + 1));
        metadata("thread_sort_index", tid, "sort_index", sort_index(tid));
    }

    // Opens an event object with the members every event has.
    void begin_event(std::string_view name, std::string_view category, std::string_view phase, std::uint64_t tid) {
        if (count_++ > 0) json_.raw(",\n");
        json_.begin_object();
        json_.member("name", name);
        if (!category.empty()) json_.member("cat", category);
        json_.member("ph", phase);
        json_.member("pid", 1);
        json_.member("tid", tid);
    }

    void time_member(std::string_view name, std::uint64_t steps) {
        char text[48];
        json_.key(name);
        json_.raw_number({text, grid_.format(steps, text)});
    }

    template <class V>
    void metadata(std::string_view name, std::uint64_t tid, std::string_view arg, const V& value) {
        begin_event(name, {}, "M", tid);
        json_.key("args");
        json_.begin_object();
        json_.member(arg, value);
        json_.end_object();
        json_.end_object();
    }

    JsonWriter json_;
    const TimeGrid& grid_;
    std::uint64_t count_ = 0;
};

}  // namespace

template <class TileRecord>
void TraceSurvey::add(std::uint32_t position, const TileRecord& tile) {
    latest_ = std::max(latest_, latest_end(tile));  // the time axis is the whole report's, whatever the window
    bool has_activities = false;
    for (const auto& sample : tile.samples) {
        if (!in_window(sample, epochs_)) continue;
        events_ += 1 + sample.step.exchange_activities.size();
        has_activities = has_activities || !sample.step.exchange_activities.empty();
    }
    tiles_.push_back({position, tile.physical_tile, has_activities});
}

template void TraceSurvey::add(std::uint32_t, const TileProfile&);
template void TraceSurvey::add(std::uint32_t, const TileProfileView&);

template <ProfileReportForm Report>
ChromeTraceStats write_chrome_trace(const Report& report, std::span<const std::uint32_t> positions, ByteSink& sink,
                                    const TileSelection* epochs, const ProgressCallback& progress) {
    TraceSurvey survey(epochs);
    std::size_t visited = 0;
    for_each_tile(report, positions, [&](const auto& tile) { survey.add(positions[visited++], tile); });
    return write_chrome_trace(report, survey, sink, progress);
}

template <ProfileReportForm Report>
ChromeTraceStats write_chrome_trace(const Report& report, const TraceSurvey& survey, ByteSink& sink,
                                    const ProgressCallback& progress) {
    const TileSelection* epochs = survey.epochs();
    // The threads in tile order.
    std::vector<Thread> threads;
    threads.reserve(survey.tiles().size());
    std::vector<std::uint32_t> positions;
    positions.reserve(survey.tiles().size());
    for (const TraceSurvey::Tile& tile : survey.tiles()) {
        threads.push_back({tile.position, tile.physical_tile, tile.has_activities, Lanes(max_lanes)});
        positions.push_back(tile.position);
    }
    std::ranges::stable_sort(threads, {}, &Thread::physical_tile);
    const std::uint64_t total_events = survey.events();
    const auto tiles = report_tiles(report);
    const auto [origin, latest] = report_timeline(report, positions, survey.latest());

    CountingSink counted(sink);
    const TimeGrid grid(origin, report_clock_hz(report), latest);
    TraceWriter writer(counted, grid);
    writer.begin(report_clock_hz(report), threads, epochs);

    // Merge the tiles: one cursor per tile, the heap holds each tile's next event.
    std::vector<TileCursor<Report>> cursors;
    cursors.reserve(threads.size());
    for (std::size_t rank = 0; rank < threads.size(); ++rank) {
        cursors.emplace_back(report, tiles[threads[rank].position], static_cast<std::uint32_t>(rank), grid, epochs);
    }
    std::priority_queue<Event, std::vector<Event>, Later> heads;
    for (TileCursor<Report>& cursor : cursors) {
        Event event{};
        if (cursor.next(event)) heads.push(event);
    }
    ChromeTraceStats stats;
    while (!heads.empty()) {
        const Event event = heads.top();
        heads.pop();
        TileCursor<Report>& cursor = cursors[event.rank];
        writer.event(event, threads[event.rank], cursor.sample(event.sample));
        ++stats.events;
        if (progress) progress(stats.events, total_events);
        Event following{};
        if (cursor.next(following)) heads.push(following);
    }
    writer.end();
    stats.bytes = counted.count();
    return stats;
}

template ChromeTraceStats write_chrome_trace(const ProfileReport&, std::span<const std::uint32_t>, ByteSink&,
                                             const TileSelection*, const ProgressCallback&);
template ChromeTraceStats write_chrome_trace(const ProfileReportView&, std::span<const std::uint32_t>, ByteSink&,
                                             const TileSelection*, const ProgressCallback&);
template ChromeTraceStats write_chrome_trace(const ProfileReportView&, const TraceSurvey&, ByteSink&,
                                             const ProgressCallback&);

ChromeTraceStats write_chrome_trace(const ProfileReport& report, ByteSink& sink, const TileSelection* epochs) {
    return write_chrome_trace(report, every_position(report), sink, epochs);
}

}  // namespace qor_package
