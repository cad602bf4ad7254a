#include "chrome_trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <queue>
#include <vector>

#include "cycles.hpp"
#include "json_codec.hpp"
#include "json_writer.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

constexpr std::uint32_t no_activity = std::numeric_limits<std::uint32_t>::max();

// Times of the trace: cycles since the earliest reading, in nanoseconds. Without a clock
// rate, one cycle shows as one microsecond.
struct Timebase {
    std::uint64_t origin;
    std::uint64_t clock_hz;
    std::uint64_t ns(std::uint64_t cycle) const {
        const std::uint64_t relative = cycle - origin;
        if (clock_hz == 0) return relative > UINT64_MAX / 1000 ? UINT64_MAX : relative * 1000;
        return *cycles_to_ns(relative, clock_hz);
    }
};

// One complete event. Its cycles lie on the tile's unwrapped timeline; the order is that of
// the times written, so that rounding to nanoseconds cannot show events out of order.
struct Event {
    std::uint64_t ts_ns;
    std::uint64_t dur_ns;
    std::uint64_t cycles;
    std::uint32_t rank;      // the tile's position in tile order
    std::uint32_t sample;
    std::uint32_t activity;  // no_activity for the step itself
};

// Output order: by start, longer first, then tile, then list order with each step before
// its activities. As a heap comparator: true when `a` is written after `b`.
struct Later {
    static std::uint64_t position(std::uint32_t activity) noexcept {
        return activity == no_activity ? 0 : std::uint64_t{activity} + 1;
    }
    bool operator()(const Event& a, const Event& b) const noexcept {
        if (a.ts_ns != b.ts_ns) return a.ts_ns > b.ts_ns;
        if (a.dur_ns != b.dur_ns) return a.dur_ns < b.dur_ns;
        if (a.rank != b.rank) return a.rank > b.rank;
        if (a.sample != b.sample) return a.sample > b.sample;
        return position(a.activity) > position(b.activity);
    }
};

// Yields the events of one tile in output order. Step starts never go back on the unwrapped
// timeline, so the next unread step's start bounds everything not read yet; only events
// that start before it wait in a small heap.
class TileCursor {
public:
    TileCursor(const TileProfile& tile, std::uint32_t rank, Timebase timebase)
        : tile_(tile), rank_(rank), timebase_(timebase) {}

    bool next(Event& event) {
        while (next_sample_ < tile_.samples.size()) {
            const std::uint64_t start = unwrapped_start(next_sample_);
            if (!pending_.empty() && pending_.top().ts_ns < timebase_.ns(start)) break;
            push_sample(start);
        }
        if (pending_.empty()) return false;
        event = pending_.top();
        pending_.pop();
        return true;
    }

private:
    std::uint64_t unwrapped_start(std::size_t index) const {
        const std::uint32_t raw = tile_.samples[index].start_cycle;
        if (index == 0) return raw;
        return previous_start_ + counter_cycles(previous_raw_, raw);
    }

    void push_sample(std::uint64_t start) {
        const auto index = static_cast<std::uint32_t>(next_sample_);
        const CycleSample& sample = tile_.samples[next_sample_];
        pending_.push(event(start, counter_cycles(sample.start_cycle, sample.end_cycle), index, no_activity));
        const auto& activities = sample.step.exchange_activities;
        for (std::size_t k = 0; k < activities.size(); ++k) {
            pending_.push(event(start + activities[k].start_cycle,
                                counter_cycles(activities[k].start_cycle, activities[k].end_cycle), index,
                                static_cast<std::uint32_t>(k)));
        }
        previous_start_ = start;
        previous_raw_ = sample.start_cycle;
        ++next_sample_;
    }

    Event event(std::uint64_t start, std::uint64_t cycles, std::uint32_t sample, std::uint32_t activity) const {
        const std::uint64_t ts = timebase_.ns(start);
        return {ts, timebase_.ns(start + cycles) - ts, cycles, rank_, sample, activity};
    }

    const TileProfile& tile_;
    std::uint32_t rank_;
    Timebase timebase_;
    std::size_t next_sample_ = 0;
    std::uint64_t previous_start_ = 0;
    std::uint32_t previous_raw_ = 0;
    std::priority_queue<Event, std::vector<Event>, Later> pending_;
};

// A tile: its steps' thread, and the lanes of its exchange thread. Activities that overlap
// go to separate lanes ("tile N exchange", "tile N exchange 2", ...), so that no track holds
// slices that overlap without nesting; most tiles need one lane.
struct Thread {
    const TileProfile* tile;
    bool has_activities;
    std::vector<std::uint64_t> lane_ends;  // end (ns) of the last activity on each lane
};

// Thread numbers: each tile owns a block of ids, its steps first, then its exchange lanes.
constexpr std::uint64_t ids_per_tile = 1024;
constexpr std::size_t max_lanes = ids_per_tile - 1;

class TraceWriter {
public:
    TraceWriter(ByteSink& sink, std::uint64_t clock_hz) : json_(sink, JsonWriter::Style::compact), clock_hz_(clock_hz) {}

    void begin(const ProfileReport& report, const std::vector<Thread>& threads) {
        json_.raw("{\"displayTimeUnit\":\"ns\",\"otherData\":");
        json_.begin_object();
        json_.member("generator", "qor-package");
        json_.member("clock_hz", report.clock_hz);
        json_.member("time_unit", clock_hz_ == 0 ? "cycles (the report has no clock rate)" : "microseconds");
        json_.end_object();
        json_.raw(",\"traceEvents\":[\n");
        metadata("process_name", 0, "name", fmt::format("qor-package profile ({} tiles, {})", report.tiles.size(),
                                                        format_clock(report.clock_hz)));
        metadata("process_sort_index", 0, "sort_index", 0);
        for (std::size_t rank = 0; rank < threads.size(); ++rank) {
            const std::uint32_t tile = threads[rank].tile->physical_tile;
            metadata("thread_name", steps_tid(rank), "name", fmt::format("tile {}", tile));
            metadata("thread_sort_index", steps_tid(rank), "sort_index", sort_index(steps_tid(rank)));
            if (threads[rank].has_activities) lane_metadata(threads[rank], rank, 0);
        }
    }

    void event(const Event& event, Thread& thread) {
        const CycleSample& sample = thread.tile->samples[event.sample];
        const ProfileStep& step = sample.step;
        const bool is_step = event.activity == no_activity;
        // (A new lane announces itself before the event.)
        const std::uint64_t tid = is_step ? steps_tid(event.rank) : lane_tid(event, thread);
        if (is_step) {
            begin_event(step.operation.empty() ? std::string_view(to_string(step.kind)) : step.operation,
                        to_string(step.kind), "X", tid);
        } else {
            begin_event(to_string(step.exchange_activities[event.activity].kind), "ExchangeActivity", "X", tid);
        }
        char time[24];
        json_.key("ts");
        json_.raw_number({time, format_us(event.ts_ns, time)});
        json_.key("dur");
        json_.raw_number({time, format_us(event.dur_ns, time)});
        json_.key("args");
        json_.begin_object();
        json_.member("tile", thread.tile->physical_tile);
        if (is_step) {
            json_.member("local_index", step.local_index);
            json_.member("kernel", step.kernel);
            json_.member("phase", step.phase);
            json_.member("epoch", step.epoch);
            json_.key("metadata");
            json_.begin_object();
            for (const ProfileMetadata& entry : step.metadata) json_.member(entry.name, entry.value);
            json_.end_object();
            cycle_members(sample.start_cycle, sample.end_cycle, event.cycles);
            json_.member("exchange_event_cycles", step.exchange_event_cycles);
        } else {
            const ProfileExchangeActivity& activity = step.exchange_activities[event.activity];
            json_.member("operation", step.operation);
            json_.member("local_index", step.local_index);
            cycle_members(activity.start_cycle, activity.end_cycle, event.cycles);
        }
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

    // The first lane free at the activity's start (events arrive in start order, so this
    // greedy choice uses as few lanes as the overlaps need); a new lane when none is free.
    std::uint64_t lane_tid(const Event& event, Thread& thread) {
        std::size_t lane = 0;
        while (lane < thread.lane_ends.size() && thread.lane_ends[lane] > event.ts_ns) ++lane;
        if (lane == thread.lane_ends.size()) {
            if (lane == max_lanes) {
                lane = max_lanes - 1;  // beyond a thousand overlapping activities, share the last lane
            } else {
                thread.lane_ends.push_back(0);
                if (lane > 0) lane_metadata(thread, event.rank, lane);
            }
        }
        thread.lane_ends[lane] = std::max(thread.lane_ends[lane], event.ts_ns + event.dur_ns);
        return steps_tid(event.rank) + 1 + lane;
    }

    void lane_metadata(const Thread& thread, std::size_t rank, std::size_t lane) {
        const std::uint64_t tid = steps_tid(rank) + 1 + lane;
        const std::uint32_t tile = thread.tile->physical_tile;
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

    void cycle_members(std::uint32_t start, std::uint32_t end, std::uint64_t cycles) {
        json_.member("start_cycle", start);
        json_.member("end_cycle", end);
        json_.member("cycles", cycles);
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
    std::uint64_t clock_hz_;
    std::uint64_t count_ = 0;
};

}  // namespace

ChromeTraceStats write_chrome_trace(const ProfileReport& report, ByteSink& sink) {
    std::vector<Thread> threads;
    threads.reserve(report.tiles.size());
    std::uint64_t total_events = 0;
    std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
    for (const TileProfile& tile : report.tiles) {
        bool has_activities = false;
        for (const CycleSample& sample : tile.samples) {
            total_events += 1 + sample.step.exchange_activities.size();
            has_activities = has_activities || !sample.step.exchange_activities.empty();
        }
        if (!tile.samples.empty()) origin = std::min<std::uint64_t>(origin, tile.samples.front().start_cycle);
        threads.push_back({&tile, has_activities, {}});
    }
    std::stable_sort(threads.begin(), threads.end(),
                     [](const Thread& a, const Thread& b) { return a.tile->physical_tile < b.tile->physical_tile; });
    if (origin == std::numeric_limits<std::uint64_t>::max()) origin = 0;

    TraceWriter writer(sink, report.clock_hz);
    const Timebase timebase{origin, report.clock_hz};
    writer.begin(report, threads);

    // Merge the tiles: one cursor per tile, the heap holds each tile's next event.
    std::vector<TileCursor> cursors;
    cursors.reserve(threads.size());
    for (std::size_t rank = 0; rank < threads.size(); ++rank) {
        cursors.emplace_back(*threads[rank].tile, static_cast<std::uint32_t>(rank), timebase);
    }
    std::priority_queue<Event, std::vector<Event>, Later> heads;
    for (TileCursor& cursor : cursors) {
        Event event{};
        if (cursor.next(event)) heads.push(event);
    }
    Progress progress("writing trace events", total_events, false);
    ChromeTraceStats stats;
    while (!heads.empty()) {
        const Event event = heads.top();
        heads.pop();
        writer.event(event, threads[event.rank]);
        progress.update(++stats.events);
        Event following{};
        if (cursors[event.rank].next(following)) heads.push(following);
    }
    writer.end();
    return stats;
}

}  // namespace qor_package::cli
