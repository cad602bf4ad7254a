// What the trace writers (chrome_trace.cpp, perfetto_trace.cpp) share: the time grid that
// places every step and activity, and the cursors that read a tile's events in output order,
// from an owned report or a view of one; the lanes that keep overlapping slices apart.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/model.hpp>
#include <qor_package/profile_report_view.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/step_timeline.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/time_format.hpp>

namespace qor_package::trace_events {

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

    // `steps` in nanoseconds from the origin, to the nearest (half up), at most 2^63 - 1: the
    // grid's times in the unit of Perfetto's own format, each rounded once from the grid, so
    // that times equal on the grid stay equal.
    [[nodiscard]] std::uint64_t nanoseconds(std::uint64_t steps) const {
        const wide scaled = wide{steps} * 1000;
        const wide ns = exponent_ >= 0 ? (scaled + ((wide{1} << exponent_) >> 1)) >> exponent_ : scaled << -exponent_;
        constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();
        return ns > most ? most : static_cast<std::uint64_t>(ns);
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
    // The report's own samples outlive the trace: nothing to keep.
    const Sample& hold(std::size_t index, std::size_t /*round*/, std::vector<std::shared_ptr<const void>>& /*keep*/) const noexcept {
        return samples_[index];
    }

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
    // until a drop_before passes it, or while hold() keeps it.
    [[nodiscard]] const Sample& operator[](std::size_t index) { return (*batch_of(index).batch)[index]; }
    // Forgets the samples before `index`.
    void drop_before(std::size_t index) {
        while (head_ < batches_.size() && batches_[head_].batch->end() <= index) batches_[head_++].batch.reset();
        if (head_ == batches_.size() || (head_ >= 16 && 2 * head_ >= batches_.size())) {
            batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    // Sample `index`, its batch kept alive in `keep` once for each `round` (events written on
    // another thread, after the cursor has moved on).
    const Sample& hold(std::size_t index, std::size_t round, std::vector<std::shared_ptr<const void>>& keep) {
        Held& held = batch_of(index);
        if (held.round != round + 1) {
            held.round = round + 1;
            keep.push_back(held.batch);
        }
        return (*held.batch)[index];
    }

private:
    // Some 40 KiB of a typical tile's samples and steps in the file, some 30 KiB as copies: a
    // full device's copies take about 45 MiB. Smaller batches give back pages more often, and
    // each time the next batch faults them in again.
    static constexpr std::size_t batch_size = 256;

    struct Held {
        std::shared_ptr<const SampleBatch> batch;
        std::size_t round = 0;  // the last round that holds it, plus one
    };

    // Found by arithmetic: every batch but the last holds batch_size samples, and a tile whose
    // steps all start at one reading keeps them all.
    Held& batch_of(std::size_t index) {
        while (head_ == batches_.size() || index >= batches_.back().batch->end()) copy_batch();
        return batches_[head_ + (index - batches_[head_].batch->first()) / batch_size];
    }

    void copy_batch() {
        const std::size_t begin = batches_.empty() ? 0 : batches_.back().batch->end();
        const std::size_t end = std::min(begin + batch_size, size());
        batches_.push_back({std::make_shared<const SampleBatch>(tile_.samples, begin, end)});
        report_.release_samples(tile_, begin, end);
    }

    const ProfileReportView& report_;
    TileProfileView tile_;
    // Consecutive from [head_], the first not dropped: nothing allocated for a tile until its
    // first batch (a report of a million tiles holds a million cursors), and a batch stays
    // where it is (its records point into it; a batch of events being written elsewhere may
    // hold it after it is dropped here).
    std::vector<Held> batches_;
    std::size_t head_ = 0;
};

// A tile as the merge takes it from its report: a reference to an owned tile, or a view.
template <ProfileReportForm Report>
using TileOf = std::conditional_t<std::same_as<Report, ProfileReportView>, TileProfileView, const TileProfile&>;

// How many events of each sample wait to be written, from the first sample with one: the
// samples before it are done with. Samples come in increasing order; each costs a constant
// however many wait (every step of a tile may start at one reading, or a step hold a hundred
// thousand activities).
class WaitingSamples {
public:
    void add(std::size_t sample) {
        if (head_ == counts_.size()) {
            counts_.clear();
            head_ = 0;
            first_ = sample;
        }
        while (first_ + (counts_.size() - head_) <= sample) counts_.push_back(0);
        ++counts_[head_ + (sample - first_)];
    }
    void remove(std::size_t sample) {
        --counts_[head_ + (sample - first_)];
        while (head_ < counts_.size() && counts_[head_] == 0) {
            ++head_;
            ++first_;
        }
        if (head_ >= 64 && 2 * head_ >= counts_.size()) {
            counts_.erase(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    // The first sample with an event waiting, or `otherwise` when none waits.
    [[nodiscard]] std::size_t first(std::size_t otherwise) const noexcept {
        return head_ < counts_.size() ? first_ : otherwise;
    }

private:
    std::vector<std::uint32_t> counts_;  // from [head_], of samples first_, first_ + 1, ...
    std::size_t head_ = 0;
    std::size_t first_ = 0;
};

// Yields the events of one tile in output order. Step starts never go back on the unwrapped
// timeline, so the next unread step's start bounds everything not read yet; only events
// that start before it wait in a heap (a small one, but for steps that start together, all of
// which must be seen before the longest goes first).
template <ProfileReportForm Report>
class TileCursor {
public:
    TileCursor(const Report& report, TileOf<Report> tile, std::uint32_t rank, const TimeGrid& grid,
               const TileSelection* epochs)
        : samples_(report, tile), rank_(rank), grid_(grid), epochs_(epochs) {}

    bool next(Event& event) {
        // The event given last is written: keep the samples of those still waiting.
        samples_.drop_before(waiting_.first(next_sample_));
        while (next_sample_ < samples_.size()) {
            if (!pending_.empty() && pending_.front().ts < grid_.steps(next_start_)) break;
            push_sample();
        }
        if (pending_.empty()) return false;
        std::ranges::pop_heap(pending_, Later{});
        event = pending_.back();
        pending_.pop_back();
        waiting_.remove(event.sample);
        return true;
    }

    // The sample of the event given last.
    [[nodiscard]] const auto& sample(std::uint32_t index) { return samples_[index]; }
    // The same, kept alive in `keep` past the cursor's next move (TileSamples::hold).
    const auto& hold(std::uint32_t index, std::size_t round, std::vector<std::shared_ptr<const void>>& keep) {
        return samples_.hold(index, round, keep);
    }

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
        waiting_.add(event.sample);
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
    WaitingSamples waiting_;      // the samples of pending_'s events
};
// The lanes of a track whose slices may overlap: each slice, taken in start order, goes to the
// lowest lane free at its start (its last slice ended at or before it), a new lane when none
// is, so that no lane holds slices that overlap and as few lanes open as the overlaps need.
// Beyond `max` lanes the last one is shared. Each placement costs a logarithm of the lanes.
class Lanes {
public:
    explicit Lanes(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

    // The lane of a slice from `start` to `end`; starts come in increasing order.
    std::size_t place(std::uint64_t start, std::uint64_t end) {
        while (!busy_.empty() && busy_.top().first <= start) {
            const auto [busy_end, lane] = busy_.top();
            busy_.pop();
            if (ends_[lane] == busy_end) free_.push(lane);  // not a stale entry of a shared lane
        }
        std::size_t lane = 0;
        if (!free_.empty()) {
            lane = free_.top();
            free_.pop();
        } else if (ends_.size() < max_) {
            lane = ends_.size();
            ends_.push_back(0);
        } else {
            lane = max_ - 1;  // busy: it was not free
            if (end <= ends_[lane]) return lane;
        }
        // One entry per busy lane is current: the one with the lane's end.
        ends_[lane] = std::max(ends_[lane], end);
        busy_.emplace(ends_[lane], lane);
        return lane;
    }
    // The lanes opened so far.
    [[nodiscard]] std::size_t count() const noexcept { return ends_.size(); }

private:
    using Busy = std::pair<std::uint64_t, std::size_t>;  // a lane's end, the lane
    std::size_t max_;
    std::vector<std::uint64_t> ends_;  // the end of each lane's last slice
    std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy_;
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free_;
};

}  // namespace qor_package::trace_events
