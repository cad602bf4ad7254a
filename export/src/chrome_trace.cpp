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
#include <qor_package/export/timeline.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/json_writer.hpp>

#include "counting_sink.hpp"

namespace qor_package {

namespace {

constexpr std::uint32_t no_activity = std::numeric_limits<std::uint32_t>::max();

// The times of the trace. Viewers read "ts" and "dur" as binary floating-point numbers and
// add them: in decimal microseconds, 17.204 + 0.388 gives 17.592000000000002, so a step
// that ends where the next begins seems to overlap it, and the viewer leaves one undrawn or
// nests it wrongly. Every time is therefore a whole number of grid steps of 2^-10 us (about
// a nanosecond), printed exactly in decimal: below 2^53 steps such numbers are exact
// doubles, and so are their sums and differences, so ts + dur lands exactly on the end and
// subtracting the first timestamp (as speedscope does) changes nothing. (Begin/end pairs
// would avoid the sums too, but double the events and leave ties between one slice's end
// and the next one's begin to each viewer's sort.) Each end is rounded from its own cycle,
// not from the duration, so the grid keeps the order of the cycles: a slice that ends at or
// before another begins never passes it. Exact cycle counts stay in the events' args.
//
// Times are counted from the earliest reading; without a clock rate one cycle shows as one
// microsecond. A trace so long that 2^53 steps would not reach its end (years at 1 Hz) gets
// a coarser grid, 2^-9 us and so on, as coarse as it needs.
class TimeGrid {
public:
    TimeGrid(std::uint64_t origin, std::uint64_t clock_hz, std::uint64_t latest) : origin_(origin) {
        // Microseconds from the origin are (cycle - origin) * microseconds_per_cycle, or the
        // cycles themselves without a clock rate; grid steps are 2^exponent times that.
        const MicrosecondsPerCycle per_cycle =
            microseconds_per_cycle(clock_hz).value_or(MicrosecondsPerCycle{.numerator = 1, .denominator = 1});
        const std::uint64_t multiplier = per_cycle.numerator;
        const std::uint64_t divisor = per_cycle.denominator;
        for (;; --exponent_) {
            numerator_ = exponent_ >= 0 ? wide{multiplier} << exponent_ : wide{multiplier};
            denominator_ = exponent_ >= 0 ? wide{divisor} : wide{divisor} << -exponent_;
            if (exponent_ == min_exponent || steps(latest) < exact_limit) break;
        }
        // The common case in 64-bit arithmetic: the fraction in lowest terms (128/125 at
        // 1 GHz) keeps products small for all but very long traces.
        if (exponent_ >= 0) {
            const std::uint64_t common = std::gcd(static_cast<std::uint64_t>(numerator_), divisor);
            numerator_ /= common;
            denominator_ /= common;
            narrow_limit_ = (UINT64_MAX - static_cast<std::uint64_t>(denominator_) / 2) /
                            static_cast<std::uint64_t>(numerator_);
            narrow_ = true;
        }
        for (int k = 0; k < exponent_; ++k) decimal_scale_ *= 5;
    }

    // Grid steps from the origin to `cycle`, to the nearest.
    [[nodiscard]] std::uint64_t steps(std::uint64_t cycle) const {
        const std::uint64_t relative = cycle - origin_;
        if (narrow_ && relative <= narrow_limit_) {
            const auto numerator = static_cast<std::uint64_t>(numerator_);
            const auto denominator = static_cast<std::uint64_t>(denominator_);
            return (relative * numerator + denominator / 2) / denominator;
        }
        const wide rounded = (relative * numerator_ + denominator_ / 2) / denominator_;
        return rounded > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
    }

    // `steps` as exact decimal microseconds, without trailing zeros ("17.5", "0.0009765625",
    // "12"). Writes into `out` (at least 48 bytes) and returns the length; no allocation.
    [[nodiscard]] std::size_t format(std::uint64_t steps, char* out) const {
        if (exponent_ <= 0) {
            return static_cast<std::size_t>(fmt::format_to(out, "{}", wide{steps} << -exponent_) - out);
        }
        const fmt::format_int whole(steps >> exponent_);
        char* end = std::copy_n(whole.data(), whole.size(), out);
        const std::uint64_t fraction = steps & ((std::uint64_t{1} << exponent_) - 1);
        if (fraction == 0) return static_cast<std::size_t>(end - out);
        // fraction / 2^e = fraction * 5^e / 10^e: exactly e decimals, zeros in front included.
        const fmt::format_int decimals(fraction * decimal_scale_);
        *end++ = '.';
        end = std::fill_n(end, exponent_ - static_cast<int>(decimals.size()), '0');
        end = std::copy_n(decimals.data(), decimals.size(), end);
        while (end[-1] == '0') --end;
        return static_cast<std::size_t>(end - out);
    }

    // One grid step in microseconds, as text.
    [[nodiscard]] std::string step_text() const {
        char text[48];
        return {text, format(1, text)};
    }

private:
    __extension__ using wide = unsigned __int128;
    static constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    static constexpr int min_exponent = -44;  // 2^44 us: enough for 2^64 cycles at 1 Hz

    std::uint64_t origin_;
    int exponent_ = 10;  // one grid step is 2^-exponent us
    // Grid steps from the origin: (cycle - origin) * numerator_ / denominator_, to the nearest.
    wide numerator_ = 0;
    wide denominator_ = 1;
    bool narrow_ = false;              // whether the fraction fits 64 bits,
    std::uint64_t narrow_limit_ = 0;   // and up to how many cycles 64-bit arithmetic is exact
    std::uint64_t decimal_scale_ = 1;  // 5^exponent
};

// One complete event: its time in grid steps and its exact length in cycles. Output order
// follows the grid times, so that rounding cannot show events out of order.
struct Event {
    std::uint64_t ts;
    std::uint64_t dur;
    std::uint64_t cycles;
    std::uint32_t rank;      // the tile's position in tile order
    std::uint32_t sample;
    std::uint32_t activity;  // no_activity for the step itself
};

// Whether a sample's events go into the trace: those of the selected epochs (all without a
// selection). The others still advance their tile's timeline.
template <class Sample>
bool in_window(const Sample& sample, const TileSelection* epochs) {
    return epochs == nullptr || epochs->contains(sample.step.epoch);
}

// Output order: by start, longer first, then tile, then list order with each step before
// its activities. As a heap comparator: true when `a` is written after `b`.
struct Later {
    static std::uint64_t position(std::uint32_t activity) noexcept {
        return activity == no_activity ? 0 : std::uint64_t{activity} + 1;
    }
    bool operator()(const Event& a, const Event& b) const noexcept {
        if (a.ts != b.ts) return a.ts > b.ts;
        if (a.dur != b.dur) return a.dur < b.dur;
        if (a.rank != b.rank) return a.rank > b.rank;
        if (a.sample != b.sample) return a.sample > b.sample;
        return position(a.activity) > position(b.activity);
    }
};

// The samples of a tile as its cursor reads them: in list order, each one until the events of
// it are written. Those of an owned tile are its own.
template <ProfileReportForm Report>
class TileSamples;

template <>
class TileSamples<ProfileReport> {
public:
    using Sample = CycleSample;

    TileSamples(const ProfileReport& /*report*/, const TileProfile& tile) noexcept : samples_(tile.samples) {}
    [[nodiscard]] std::size_t size() const noexcept { return samples_.size(); }
    [[nodiscard]] const Sample& operator[](std::size_t index) const noexcept { return samples_[index]; }
    void drop_before(std::size_t /*index*/) const noexcept {}

private:
    std::span<const CycleSample> samples_;
};

// The form of the samples a cursor copies from a view: texts and lists point into the copy's
// own storage.
struct Copied {
    using Text = std::string_view;
    template <class T>
    using List = std::span<const T>;
};

// A batch of consecutive samples of a tile, copied out of a view: their records, and one block
// each for their texts, metadata and activities, sized before anything is copied so that
// nothing moves once a record points into it.
class SampleBatch {
public:
    using Sample = BasicCycleSample<Copied>;
    using Metadata = BasicProfileMetadata<Copied>;

    SampleBatch(const WireList<CycleSampleView>& samples, std::size_t begin, std::size_t end) : first_(begin) {
        std::size_t text_bytes = 0;
        std::size_t metadata = 0;
        std::size_t activities = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const CycleSampleView sample = samples[i];
            text_bytes += sample.step.operation.size() + sample.step.kernel.size();
            for (const ProfileMetadataView entry : sample.step.metadata) text_bytes += entry.name.size() + entry.value.size();
            metadata += sample.step.metadata.size();
            activities += sample.step.exchange_activities.size();
        }
        texts_.reserve(text_bytes);
        metadata_.reserve(metadata);
        activities_.reserve(activities);
        samples_.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) samples_.push_back(copy(samples[i]));
    }

    [[nodiscard]] std::size_t first() const noexcept { return first_; }
    [[nodiscard]] std::size_t end() const noexcept { return first_ + samples_.size(); }
    [[nodiscard]] const Sample& operator[](std::size_t index) const noexcept { return samples_[index - first_]; }

private:
    std::string_view keep(std::string_view text) {
        const std::size_t at = texts_.size();
        texts_.append(text);
        return std::string_view(texts_).substr(at, text.size());
    }

    Sample copy(const CycleSampleView& sample) {
        const ProfileStepView& step = sample.step;
        const std::size_t first_entry = metadata_.size();
        for (const ProfileMetadataView entry : step.metadata) metadata_.push_back({keep(entry.name), keep(entry.value)});
        const std::size_t first_activity = activities_.size();
        activities_.insert(activities_.end(), step.exchange_activities.begin(), step.exchange_activities.end());
        return {.step = {.local_index = step.local_index,
                         .phase = step.phase,
                         .epoch = step.epoch,
                         .operation = keep(step.operation),
                         .kind = step.kind,
                         .kernel = keep(step.kernel),
                         .metadata = std::span(metadata_).subspan(first_entry),
                         .exchange_activities = std::span(activities_).subspan(first_activity),
                         .exchange_event_cycles = step.exchange_event_cycles},
                .start_cycle = sample.start_cycle,
                .end_cycle = sample.end_cycle};
    }

    std::size_t first_;
    std::string texts_;
    std::vector<Metadata> metadata_;
    std::vector<ProfileExchangeActivity> activities_;
    std::vector<Sample> samples_;
};

// Those of a tile read in place come through a copy of the few samples the cursor is at, made
// a batch at a time. The merge advances every tile together through time: reading the mapped
// file directly, each of a full device's 1472 tiles would keep resident the pages the kernel
// maps around its last fault (64 KiB, or a whole large folio of the page cache), some 200 MiB
// together, and giving back pages behind each cursor does not help with those ahead of it. So
// each batch is copied and its pages given back at once, whole 2 MiB blocks
// (release_samples): between batches the file stays all but unmapped, at the cost of a fault
// or two per batch, served from the page cache.
template <>
class TileSamples<ProfileReportView> {
public:
    using Sample = SampleBatch::Sample;

    TileSamples(const ProfileReportView& report, TileProfileView tile) noexcept : report_(report), tile_(tile) {}
    [[nodiscard]] std::size_t size() const noexcept { return tile_.samples.size(); }
    // `index` at or after the last drop_before and below size(). The reference stays valid
    // until a drop_before passes it.
    [[nodiscard]] const Sample& operator[](std::size_t index) {
        while (batches_.empty() || index >= batches_.back().end()) copy_batch();
        for (const SampleBatch& batch : batches_) {
            if (index < batch.end()) return batch[index];
        }
        return batches_.back()[index];  // not reached: the batches hold every index since the last drop
    }
    // Forgets the samples before `index`.
    void drop_before(std::size_t index) {
        while (!batches_.empty() && batches_.front().end() <= index) batches_.pop_front();
    }

private:
    // Some 40 KiB of a typical tile's samples and steps in the file, some 30 KiB as copies: a
    // full device's copies take about 45 MiB. Smaller batches give back pages more often, and
    // each time the next batch faults them in again.
    static constexpr std::size_t batch_size = 256;

    void copy_batch() {
        const std::size_t begin = batches_.empty() ? 0 : batches_.back().end();
        const std::size_t end = std::min(begin + batch_size, size());
        batches_.emplace_back(tile_.samples, begin, end);
        report_.release_samples(tile_, begin, end);
    }

    const ProfileReportView& report_;
    TileProfileView tile_;
    std::deque<SampleBatch> batches_;  // consecutive, from the first sample not dropped
};

// A tile as the merge takes it from its report: a reference to an owned tile, or a view.
template <ProfileReportForm Report>
using TileOf = std::conditional_t<std::same_as<Report, ProfileReportView>, TileProfileView, const TileProfile&>;

// Yields the events of one tile in output order. Step starts never go back on the unwrapped
// timeline, so the next unread step's start bounds everything not read yet; only events
// that start before it wait in a small heap.
template <ProfileReportForm Report>
class TileCursor {
public:
    TileCursor(const Report& report, TileOf<Report> tile, std::uint32_t rank, const TimeGrid& grid,
               const TileSelection* epochs)
        : samples_(report, tile), rank_(rank), grid_(grid), epochs_(epochs) {}

    bool next(Event& event) {
        // The event given last is written: keep the samples of those still waiting.
        std::size_t needed = next_sample_;
        for (const Event& waiting : pending_) needed = std::min<std::size_t>(needed, waiting.sample);
        samples_.drop_before(needed);
        while (next_sample_ < samples_.size()) {
            if (!pending_.empty() && pending_.front().ts < grid_.steps(next_start_)) break;
            push_sample();
        }
        if (pending_.empty()) return false;
        std::ranges::pop_heap(pending_, Later{});
        event = pending_.back();
        pending_.pop_back();
        return true;
    }

    // The sample of the event given last.
    [[nodiscard]] const auto& sample(std::uint32_t index) { return samples_[index]; }

private:
    void push_sample() {
        const std::uint64_t start = next_start_;
        const auto index = static_cast<std::uint32_t>(next_sample_);
        const auto& sample = samples_[next_sample_];
        if (in_window(sample, epochs_)) {
            push(event(start, counter_cycles(sample.start_cycle, sample.end_cycle), index, no_activity));
            const auto& activities = sample.step.exchange_activities;
            for (std::size_t k = 0; k < activities.size(); ++k) {
                push(event(start + activities[k].start_cycle,
                           counter_cycles(activities[k].start_cycle, activities[k].end_cycle), index,
                           static_cast<std::uint32_t>(k)));
            }
        }
        if (++next_sample_ < samples_.size()) next_start_ = timeline_.next(samples_[next_sample_].start_cycle);
    }

    void push(const Event& event) {
        pending_.push_back(event);
        std::ranges::push_heap(pending_, Later{});
    }

    Event event(std::uint64_t start, std::uint64_t cycles, std::uint32_t sample, std::uint32_t activity) const {
        const std::uint64_t ts = grid_.steps(start);
        return {ts, grid_.steps(start + cycles) - ts, cycles, rank_, sample, activity};
    }

    TileSamples<Report> samples_;
    std::uint32_t rank_;
    const TimeGrid& grid_;
    const TileSelection* epochs_;
    CounterTimeline timeline_;
    std::size_t next_sample_ = 0;
    std::uint64_t next_start_ = samples_.size() == 0 ? 0 : timeline_.next(samples_[0].start_cycle);
    std::vector<Event> pending_;  // a heap in Later's order: front() is written first
};

// A tile: its steps' thread, and the lanes of its exchange thread. Activities that overlap
// go to separate lanes ("tile N exchange", "tile N exchange 2", ...), so that no track holds
// slices that overlap without nesting; most tiles need one lane.
struct Thread {
    std::uint32_t position;  // in the report's tile list
    std::uint32_t physical_tile;
    bool has_activities;
    std::vector<std::uint64_t> lane_ends;  // end (grid steps) of the last activity on each lane
};

// Thread numbers: each tile owns a block of ids, its steps first, then its exchange lanes.
constexpr std::uint64_t ids_per_tile = 1024;
constexpr std::size_t max_lanes = ids_per_tile - 1;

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

    // The first lane free at the activity's start (events arrive in start order, so this
    // greedy choice uses as few lanes as the overlaps need); a new lane when none is free.
    std::uint64_t lane_tid(const Event& event, Thread& thread) {
        std::size_t lane = 0;
        while (lane < thread.lane_ends.size() && thread.lane_ends[lane] > event.ts) ++lane;
        if (lane == thread.lane_ends.size()) {
            if (lane == max_lanes) {
                lane = max_lanes - 1;  // beyond a thousand overlapping activities, share the last lane
            } else {
                thread.lane_ends.push_back(0);
                if (lane > 0) lane_metadata(thread, event.rank, lane);
            }
        }
        thread.lane_ends[lane] = std::max(thread.lane_ends[lane], event.ts + event.dur);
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
        threads.push_back({tile.position, tile.physical_tile, tile.has_activities, {}});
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
