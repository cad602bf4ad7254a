// Every step of a report's tiles, packed for the HTML page, which draws any window of the run
// from them down to single steps. A full device's three million steps take a few bytes each:
//
//   PageSteps steps;
//   for each tile (owned or viewed, any order): steps.add_tile(tile);
//   steps.write(json, timeline.origin);   // the page's "steps" member
//   steps.write_planes(sink);             // the packed steps, gzip in base64
//
// What the page receives ("steps"):
//   "descriptions": [[operation, kernel, kind name, epoch], ...]  the distinct steps
//   "tiles", "counts", "firsts", "plans": per row, in ascending tile order: the physical tile,
//                      its number of steps, the cycles from the origin to its first start, and
//                      which sequence of descriptions its steps follow (tiles that run the same
//                      plan share one)
//   "id_bytes": 2 or 4, "plane_bytes": [ids, times]: the sizes of the two planes
// and, in the page's <script type="application/octet-stream" id="qor-report-steps"> (out of the
// JSON, so that its megabytes are neither escaped nor parsed), the planes one after the other,
// gzip, base64 (the page inflates them with the browser's DecompressionStream):
//     ids     the sequences, in the order of their numbers, each as long as the rows that
//             follow it: per step, its index in "descriptions", little-endian, id_bytes each;
//     times   per step of each row: LEB128 of 2c + 1 for a step of c cycles ((end - start)
//             modulo 2^32) that does not start where the step before it on its tile ended (the
//             first step: where the row's first start is), followed by LEB128 of 2g when it
//             starts g cycles after that end or of 2g - 1 when g cycles before it (steps that
//             overlap); of 2c for one that starts right there, the common case.
// Rows follow the tiles' order, steps each tile's sample order: a step's position is its index
// in its row, as in the report, SQLite and the trace. Starts are on the report's timeline
// (run_span.hpp): counters unwound, so the starts of a row never go down.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/detail/text_numbers.hpp>
#include <qor_package/model.hpp>
#include <qor_package/run_span.hpp>
#include <qor_package/step_timeline.hpp>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/json_writer.hpp>

namespace qor_package {

class PageSteps {
public:
    // Adds a tile's steps (a ProfileTile or a TileProfileView, whose texts must outlive this)
    // and returns its latest end, as latest_end (run_span.hpp) does.
    template <class Tile>
    std::uint64_t add_tile(const Tile& tile) {
        Row& row = rows_.emplace_back();
        row.tile = tile.physical_tile;
        row.count = tile.samples.size();
        row.first_reading = tile.samples.empty() ? 0 : tile.samples[0].start_cycle;
        row_ids_.clear();
        // The row's times are made in a buffer of a fixed size and go into the row a buffer at a
        // time: appending a few bytes at a time to a string costs more than making them.
        char* const buffer = row_times_.data();
        char* times = buffer;
        CounterTimeline unwound;
        std::uint64_t end = row.first_reading;
        std::uint64_t latest = 0;
        for (const auto& sample : tile.samples) {
            const std::uint64_t start = unwound.next(sample.start_cycle);
            const std::uint32_t cycles = sample_cycles(sample);
            row_ids_.push_back(description_id(sample.step));
            times = put_time(times, start, end, cycles);
            if (times > buffer + row_times_.size() - max_time_bytes) {
                row.times.append(buffer, times);
                times = buffer;
            }
            end = start + cycles;
            latest = std::max(latest, sample_end(sample, start));
        }
        row.times.append(buffer, times);
        row.plan = plan_of_row();
        time_bytes_ += row.times.size();
        return latest;
    }

    // The page's "steps" object, on the timeline that starts at `origin` (the earliest first
    // reading of the tiles added).
    void write(JsonWriter& json, std::uint64_t origin) const;
    // The planes, gzip, in base64.
    void write_planes(ByteSink& sink) const;

private:
    struct TextHash {
        std::uint64_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    struct Description {
        // The numbers first: they tell most steps apart before the texts are compared.
        ProfileStepKind kind;
        std::uint32_t epoch;
        std::uint32_t operation;  // numbers in texts_
        std::uint32_t kernel;
        friend bool operator==(const Description&, const Description&) = default;
    };
    // Texts of steps are short: up to 16 bytes they are compared with two loads each, not a
    // call (a step is compared with its guess on every visit).
    static bool same_text(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size()) return false;
        if (a.size() < 8 || a.size() > 16) return a == b;
        const auto load = [](const char* at) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            return word;
        };
        return load(a.data()) == load(b.data()) && load(a.data() + a.size() - 8) == load(b.data() + b.size() - 8);
    }
    template <class Step>
    [[nodiscard]] bool describes(const Description& d, const Step& step) const noexcept {
        return d.kind == step.kind && d.epoch == step.epoch && same_text(texts_.text(d.operation), step.operation) &&
               same_text(texts_.text(d.kernel), step.kernel);
    }
    [[nodiscard]] static std::uint64_t hash_of(const Description& d) noexcept;
    // The number of `found`, a new one when no description before was the same.
    [[nodiscard]] std::uint32_t number_of(const Description& found);
    // Each row's times and each plan's ids are kept apart: a full device's megabytes are never
    // one buffer that grows by copying itself.
    struct Row {
        std::uint32_t tile = 0;
        std::size_t count = 0;
        std::uint32_t first_reading = 0;
        std::uint32_t plan = 0;
        std::string times;
    };
    static constexpr std::uint32_t no_id = 0xFFFFFFFF;

    // A plan's steps come round in the order of the loops that ran them, and tiles mostly run
    // the same plan: a step is first compared with the one that followed the step before it
    // the last time, and only looked up when it is another.
    template <class Step>
    std::uint32_t description_id(const Step& step) {
        std::uint32_t id = previous_id_ == no_id ? no_id : successor_[previous_id_];
        if (id == no_id || !describes(descriptions_[id], step)) {
            id = number_of({step.kind, step.epoch, texts_.number(step.operation), texts_.number(step.kernel)});
            if (previous_id_ != no_id) successor_[previous_id_] = id;
        }
        previous_id_ = id;
        return id;
    }

    // The number of the sequence of ids of the row just added (row_ids_): an earlier tile's
    // when it had the same.
    std::uint32_t plan_of_row();

    // A step's time (the format above) at `to`, at most max_time_bytes; the end of what it wrote.
    static constexpr std::size_t max_time_bytes = 5 + 10;
    static char* put_time(char* to, std::uint64_t start, std::uint64_t end, std::uint32_t cycles) {
        to = put_varint(to, std::uint64_t{cycles} << 1 | (start == end ? 0 : 1));
        if (start > end) return put_varint(to, start - end, false);
        if (start < end) return put_varint(to, end - start - 1, true);
        return to;
    }
    // LEB128 of value at `to`; the end of what it wrote.
    static char* put_varint(char* to, std::uint64_t value) {
        for (; value >= 0x80; value >>= 7) *to++ = static_cast<char>((value & 0x7F) | 0x80);
        *to++ = static_cast<char>(value);
        return to;
    }
    // LEB128 of value * 2 + low (65 bits at most, so a gap of any 64-bit length fits).
    static char* put_varint(char* to, std::uint64_t value, bool low) {
        // The first byte takes the low bit and six bits of the value, the rest seven at a time.
        const auto first = static_cast<char>((value & 0x3F) << 1 | (low ? 1 : 0));
        if (value < 0x40) {
            *to++ = first;
            return to;
        }
        *to++ = static_cast<char>(first | 0x80);
        return put_varint(to, value >> 6);
    }

    // A description is 16 bytes (its texts by number: written at the end, views would fault the
    // report's pages in again) and its slot 4 (at most three quarters of the slots used): a
    // report whose every step is its own epoch has a description per step.
    detail::TextNumbers<TextHash> texts_;
    std::vector<Description> descriptions_;
    std::vector<std::uint32_t> description_slots_;  // open addressing: numbers, or no_id
    std::vector<std::uint32_t> successor_;  // per description, the one that followed it last
    std::uint32_t previous_id_ = no_id;
    [[nodiscard]] std::vector<const Row*> tile_order() const;
    [[nodiscard]] std::size_t id_bytes() const noexcept;

    std::vector<Row> rows_;
    std::vector<std::uint32_t> row_ids_;  // of the row being added
    std::vector<char> row_times_ = std::vector<char>(64 * 1024);  // and its times, a part at a time
    std::vector<std::vector<std::uint32_t>> plans_;  // each a sequence of description ids
    std::unordered_multimap<std::uint64_t, std::uint32_t> plan_index_;  // by the hash of its ids
    std::size_t plan_ids_ = 0;    // in all plans
    std::size_t time_bytes_ = 0;  // of all rows
};

}  // namespace qor_package
