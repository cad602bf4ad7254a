#include <qor_package/export/chrome_trace.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <span>
#include <thread>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <qor_package/ordered_jobs.hpp>

#include <qor_package/export/gzip_sink.hpp>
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

// Where an event goes on its tile's threads: its thread id, and whether it opens a new lane
// of the exchange thread (which announces itself before the event). Placing takes the events in
// output order; writing them may happen elsewhere.
struct Placed {
    std::uint64_t tid;
    std::size_t new_lane;  // 0: none (lane 0 is announced with the tile)
};

std::uint64_t steps_tid(std::size_t rank) { return rank * ids_per_tile + 1; }

Placed place(const Event& event, Thread& thread) {
    if (event.activity == no_activity) return {steps_tid(event.rank), 0};
    // The activity's lane (events arrive in start order).
    const std::size_t opened = thread.lanes.count();
    const std::size_t lane = thread.lanes.place(event.ts, event.ts + event.dur);
    return {steps_tid(event.rank) + 1 + lane, thread.lanes.count() > opened ? lane : 0};
}

class TraceWriter {
public:
    TraceWriter(ByteSink& sink, const TimeGrid& grid) : json_(sink, JsonWriter::Style::compact), grid_(grid) {}
    // A writer of the events that follow `written` events (metadata included) into `text`,
    // which it never flushes: exactly what the writer of the whole trace writes for them.
    TraceWriter(std::string& text, const TimeGrid& grid, std::uint64_t written)
        : json_(text, JsonWriter::Style::compact, 0), grid_(grid), count_(written) {}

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
            if (threads[rank].has_activities) lane_metadata(threads[rank].physical_tile, rank, 0);
        }
    }

    // `sample` is the event's sample.
    template <class Sample>
    void event(const Event& event, const Placed& placed, std::uint32_t physical_tile, const Sample& sample) {
        const auto& step = sample.step;
        const bool is_step = event.activity == no_activity;
        if (placed.new_lane > 0) lane_metadata(physical_tile, event.rank, placed.new_lane);
        const std::uint64_t tid = placed.tid;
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
        json_.member("tile", physical_tile);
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
    // The events and metadata written so far.
    [[nodiscard]] std::uint64_t written() const noexcept { return count_; }

private:
    static std::uint64_t sort_index(std::uint64_t tid) { return tid - 1; }

    void lane_metadata(std::uint32_t tile, std::size_t rank, std::size_t lane) {
        const std::uint64_t tid = steps_tid(rank) + 1 + lane;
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

// The merge of the tiles' events into output order: one cursor per tile (of the ranks from
// `first` to `end`), a heap of each tile's next event.
template <ProfileReportForm Report>
class Merge {
public:
    Merge(const Report& report, const std::vector<Thread>& threads, const TimeGrid& grid, const TileSelection* epochs,
          std::size_t first, std::size_t end)
        : first_(first) {
        const auto tiles = report_tiles(report);
        cursors_.reserve(end - first);
        for (std::size_t rank = first; rank < end; ++rank) {
            cursors_.emplace_back(report, tiles[threads[rank].position], static_cast<std::uint32_t>(rank), grid, epochs);
        }
        for (TileCursor<Report>& cursor : cursors_) {
            Event event{};
            if (cursor.next(event)) heads_.push(event);
        }
    }
    Merge(const Report& report, const std::vector<Thread>& threads, const TimeGrid& grid, const TileSelection* epochs)
        : Merge(report, threads, grid, epochs, 0, threads.size()) {}

    // The next event, or false after the last. The cursor of the event given before moves on:
    // its sample stays readable only if held (TileCursor::hold).
    bool next(Event& event) {
        if (last_ < cursors_.size()) {
            Event following{};
            if (cursors_[last_].next(following)) heads_.push(following);
        }
        if (heads_.empty()) return false;
        event = heads_.top();
        heads_.pop();
        last_ = event.rank - first_;
        return true;
    }
    [[nodiscard]] TileCursor<Report>& cursor(std::uint32_t rank) { return cursors_[rank - first_]; }

private:
    std::size_t first_;
    std::vector<TileCursor<Report>> cursors_;
    std::priority_queue<Event, std::vector<Event>, Later> heads_;
    std::size_t last_ = std::numeric_limits<std::size_t>::max();
};

// An event as the formatting threads take it: placed, with its sample.
template <class Sample>
struct Planned {
    Event event;
    Placed placed;
    const Sample* sample;
};

// Events placed in output order, with what keeps their samples alive.
template <class Sample>
struct Chunk {
    std::vector<Planned<Sample>> events;
    std::vector<std::shared_ptr<const void>> keep;
    std::size_t round = 0;  // the last batch that holds it, plus one
};

// The merge on several threads: each of a few groups of tiles is merged and placed on a thread
// of its own (the cursors' work: copying samples, unwinding timelines, lanes), and hands chunks
// of its events to the final merge of the groups' streams, which is all that stays in one place.
// A group keeps a few chunks ready, so that memory stays bounded whatever the shape of the run.
template <ProfileReportForm Report>
class GroupMerge {
public:
    using Sample = std::remove_cvref_t<decltype(std::declval<TileCursor<Report>&>().sample(0))>;

    GroupMerge(const Report& report, std::vector<Thread>& threads, const TimeGrid& grid, const TileSelection* epochs,
               std::size_t groups)
        : groups_(std::max<std::size_t>(1, std::min(groups, threads.size()))) {
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            Group& group = groups_[g];
            const std::size_t first = threads.size() * g / groups_.size();
            const std::size_t end = threads.size() * (g + 1) / groups_.size();
            group.thread = std::jthread(
                [&group, &report, &threads, &grid, epochs, first, end] { run(group, report, threads, grid, epochs, first, end); });
        }
    }
    GroupMerge(const GroupMerge&) = delete;
    GroupMerge& operator=(const GroupMerge&) = delete;
    ~GroupMerge() {
        for (Group& group : groups_) {
            const std::lock_guard lock(group.mutex);
            group.stop = true;
            group.changed.notify_all();
        }
    }  // the groups' threads are joined as they are destroyed

    // The next event in output order into `batch` (whose `round` it is), false after the last.
    bool next(Planned<Sample>& planned, std::size_t round, std::vector<std::shared_ptr<const void>>& keep) {
        Group* best = nullptr;
        for (Group& group : groups_) {
            if (!head(group)) continue;
            if (best == nullptr || Later{}(best->chunk->events[best->at].event, group.chunk->events[group.at].event)) {
                best = &group;
            }
        }
        if (best == nullptr) return false;
        Chunk<Sample>& chunk = *best->chunk;
        planned = chunk.events[best->at++];
        if (chunk.round != round + 1) {
            chunk.round = round + 1;
            keep.push_back(best->chunk);
        }
        return true;
    }

private:
    static constexpr std::size_t chunk_events = 1024;
    static constexpr std::size_t chunks_ahead = 4;

    struct Group {
        std::mutex mutex;
        std::condition_variable changed;  // a chunk came or went, or the work ended
        std::deque<std::shared_ptr<Chunk<Sample>>> ready;
        bool done = false;
        bool stop = false;
        std::exception_ptr failure;
        std::shared_ptr<Chunk<Sample>> chunk;  // the final merge's, at `at`
        std::size_t at = 0;
        std::jthread thread;  // last: joined before the rest goes
    };

    static void run(Group& group, const Report& report, std::vector<Thread>& threads, const TimeGrid& grid,
                    const TileSelection* epochs, std::size_t first, std::size_t end) {
        try {
            Merge<Report> merge(report, threads, grid, epochs, first, end);
            for (std::size_t round = 0, more = 1; more != 0; ++round) {
                auto chunk = std::make_shared<Chunk<Sample>>();
                chunk->events.reserve(chunk_events);
                Event event{};
                while (chunk->events.size() < chunk_events && (more = merge.next(event) ? 1 : 0) != 0) {
                    const Sample& sample = merge.cursor(event.rank).hold(event.sample, round, chunk->keep);
                    chunk->events.push_back({event, place(event, threads[event.rank]), &sample});
                }
                std::unique_lock lock(group.mutex);
                group.changed.wait(lock, [&] { return group.stop || group.ready.size() < chunks_ahead; });
                if (group.stop) return;
                if (!chunk->events.empty()) group.ready.push_back(std::move(chunk));
                group.changed.notify_all();
            }
        } catch (...) {
            const std::lock_guard lock(group.mutex);
            group.failure = std::current_exception();
        }
        const std::lock_guard lock(group.mutex);
        group.done = true;
        group.changed.notify_all();
    }

    // Whether the group has an event left, its chunk at it; throws what its thread threw.
    bool head(Group& group) {
        if (group.chunk && group.at < group.chunk->events.size()) return true;
        group.chunk.reset();
        std::unique_lock lock(group.mutex);
        group.changed.wait(lock, [&] { return !group.ready.empty() || group.done; });
        if (group.failure) std::rethrow_exception(group.failure);
        if (group.ready.empty()) return false;
        group.chunk = std::move(group.ready.front());
        group.ready.pop_front();
        group.at = 0;
        group.changed.notify_all();
        return true;
    }

    std::vector<Group> groups_;
};

// The trace's events written by batches on `jobs` threads: the merge (GroupMerge) fills a ring
// of plans, batches of events in output order, on a thread of its own; the formatting threads
// take a plan each and format its batch (and deflate it, for a gzip stream) beside the others;
// the batches go out in order. The bytes are those of the single thread's writer, whatever the
// number of threads.
template <ProfileReportForm Report>
ChromeTraceStats write_batches(const Report& report, std::vector<Thread>& threads, const TimeGrid& grid,
                               const TileSelection* epochs, const std::string& head, std::uint64_t head_events,
                               std::uint64_t total_events, ByteSink& sink, const TraceOutput& output,
                               const ProgressCallback& progress) {
    using Sample = typename GroupMerge<Report>::Sample;
    struct Batch {
        std::vector<Planned<Sample>> events;
        std::vector<std::shared_ptr<const void>> keep;  // the samples of the events
        std::string text;
        GzipPart part;
    };
    // Some 1.2 MiB of JSON a batch: large enough that deflating it apart costs next to nothing
    // in size, small enough that the batches in flight (two per thread) stay a few dozen MiB.
    constexpr std::size_t batch_events = 4096;
    const std::size_t count = std::max<std::size_t>(1, (total_events + batch_events - 1) / batch_events);

    std::optional<GzipParts> gzip;
    if (output.gzip) gzip.emplace(sink);
    GzipPart part;
    const auto put = [&](const std::string& text, const GzipPart& deflated) {
        if (gzip) {
            gzip->append(deflated);
        } else {
            sink.append(text);
        }
    };
    if (gzip) deflate_part(head, part);
    put(head, part);
    ChromeTraceStats stats{.events = 0, .bytes = head.size()};

    struct Plan {
        std::vector<Planned<Sample>> events;
        std::vector<std::shared_ptr<const void>> keep;
        std::size_t index = 0;
        bool full = false;
    };
    std::vector<Plan> plans(2 * std::size_t{output.jobs} + 2);
    std::mutex mutex;
    std::condition_variable planned;  // a plan was filled (or the merge failed)
    std::condition_variable freed;    // a plan was taken (or the work stopped)
    bool stop = false;
    std::exception_ptr merge_failure;
    // The cursors' work (copying samples, page faults) is about half the formatting's: a group
    // per three threads.
    const std::size_t groups = std::clamp<std::size_t>(output.jobs / 3, 1, 8);
    std::jthread merger([&] {
        try {
            GroupMerge<Report> merge(report, threads, grid, epochs, groups);
            for (std::size_t index = 0; index < count; ++index) {
                Plan& plan = plans[index % plans.size()];
                {
                    std::unique_lock lock(mutex);
                    freed.wait(lock, [&] { return stop || !plan.full; });
                    if (stop) return;
                }
                plan.events.clear();
                plan.keep.clear();
                const bool last = index + 1 == count;
                Planned<Sample> event{};
                while ((last || plan.events.size() < batch_events) && merge.next(event, index, plan.keep)) {
                    plan.events.push_back(event);
                }
                const std::lock_guard lock(mutex);
                plan.index = index;
                plan.full = true;
                planned.notify_all();
            }
        } catch (...) {
            const std::lock_guard lock(mutex);
            merge_failure = std::current_exception();
            planned.notify_all();
        }
    });
    const auto halt = [&] {
        const std::lock_guard lock(mutex);
        stop = true;
        freed.notify_all();
    };
    try {
        ordered_jobs<Batch>(
            count, output.jobs,
            [&](std::size_t index, Batch& batch) {
                {
                    Plan& plan = plans[index % plans.size()];
                    std::unique_lock lock(mutex);
                    planned.wait(lock, [&] { return (plan.full && plan.index == index) || merge_failure; });
                    if (merge_failure) std::rethrow_exception(merge_failure);
                    // The plan's storage goes back to the ring, the batch's last plan with it.
                    batch.events.swap(plan.events);
                    batch.keep.swap(plan.keep);
                    plan.full = false;
                    freed.notify_one();
                }
                batch.text.clear();
                {
                    TraceWriter writer(batch.text, grid, head_events + 1);  // every event follows the metadata
                    for (const Planned<Sample>& event : batch.events) {
                        writer.event(event.event, event.placed, threads[event.event.rank].physical_tile,
                                     *event.sample);
                    }
                }
                batch.keep.clear();
                if (gzip) deflate_part(batch.text, batch.part);
            },
            [&](std::size_t /*index*/, Batch& batch) {
                put(batch.text, batch.part);
                stats.events += batch.events.size();
                stats.bytes += batch.text.size();
                if (progress) progress(stats.events, total_events);
            },
            2 * std::size_t{output.jobs});
    } catch (...) {
        halt();
        throw;
    }
    halt();
    merger.join();

    constexpr std::string_view tail = "\n]}\n";
    stats.bytes += tail.size();
    if (gzip) {
        deflate_part(tail, part);
        gzip->append(part);
        gzip->finish();
    } else {
        sink.append(tail);
    }
    return stats;
}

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
                                    const ProgressCallback& progress, const TraceOutput& output) {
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
    const auto [origin, latest] = report_timeline(report, positions, survey.latest());

    const TimeGrid grid(origin, report_clock_hz(report), latest);
    if (output.jobs > 1) {
        std::string head;
        std::uint64_t head_events = 0;
        {
            TraceWriter writer(head, grid, 0);
            writer.begin(report_clock_hz(report), threads, epochs);
            head_events = writer.written();
        }
        return write_batches(report, threads, grid, epochs, head, head_events, total_events, sink, output, progress);
    }
    Merge<Report> merge(report, threads, grid, epochs);

    std::optional<GzipSink> gzip;
    if (output.gzip) gzip.emplace(sink);
    CountingSink counted(gzip ? static_cast<ByteSink&>(*gzip) : sink);
    ChromeTraceStats stats;
    {
        TraceWriter writer(counted, grid);
        writer.begin(report_clock_hz(report), threads, epochs);
        Event event{};
        while (merge.next(event)) {
            Thread& thread = threads[event.rank];
            writer.event(event, place(event, thread), thread.physical_tile, merge.cursor(event.rank).sample(event.sample));
            ++stats.events;
            if (progress) progress(stats.events, total_events);
        }
        writer.end();
    }
    if (gzip) gzip->finish();
    stats.bytes = counted.count();
    return stats;
}

template ChromeTraceStats write_chrome_trace(const ProfileReport&, std::span<const std::uint32_t>, ByteSink&,
                                             const TileSelection*, const ProgressCallback&);
template ChromeTraceStats write_chrome_trace(const ProfileReportView&, std::span<const std::uint32_t>, ByteSink&,
                                             const TileSelection*, const ProgressCallback&);
template ChromeTraceStats write_chrome_trace(const ProfileReport&, const TraceSurvey&, ByteSink&,
                                             const ProgressCallback&, const TraceOutput&);
template ChromeTraceStats write_chrome_trace(const ProfileReportView&, const TraceSurvey&, ByteSink&,
                                             const ProgressCallback&, const TraceOutput&);

ChromeTraceStats write_chrome_trace(const ProfileReport& report, ByteSink& sink, const TileSelection* epochs) {
    return write_chrome_trace(report, every_position(report), sink, epochs);
}

}  // namespace qor_package
