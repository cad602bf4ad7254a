// Every step of a report's tiles, packed for the HTML page, which draws any window of the run
// from them down to single steps. A full device's three million steps take a few bytes each:
//
//   PageSteps steps;
//   for each tile (owned or viewed, any order): steps.add_tile(tile);
//   steps.write(json, timeline.origin);   // the page's "steps" member
//
// What the page receives ("steps"):
//   "descriptions": [[operation, kernel, kind name, epoch], ...]  the distinct steps
//   "tiles", "counts", "firsts": per row, in ascending tile order: the physical tile, its
//                      number of steps, and the cycles from the origin to its first start
//   "id_bytes": 2 or 4, "plane_bytes": [ids, gaps, cycles]: the sizes of the three planes
//   "packed": the planes one after the other, gzip, base64 (the page inflates them with the
//             browser's DecompressionStream):
//     ids     per step, its index in "descriptions", little-endian, id_bytes each;
//     gaps    per step, LEB128 of 2g when it starts g cycles after the end of the step before
//             it on its tile (the first step: after the row's first start, so 0), of 2g - 1
//             when it starts g cycles before that end (steps that overlap);
//     cycles  per step, LEB128 of its cycles ((end - start) modulo 2^32).
// Rows follow the tiles' order, steps each tile's sample order: a step's position is its index
// in its row, as in the report, SQLite and the trace. Starts are on the report's timeline
// (timeline.hpp): counters unwound, so the starts of a row never go down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/model.hpp>
#include <qor_package/step_timeline.hpp>

#include "json_writer.hpp"

namespace qor_package::cli {

class PageSteps {
public:
    // Adds a tile's steps (a ProfileTile or a TileProfileView, whose texts must outlive this).
    template <class Tile>
    void add_tile(const Tile& tile) {
        Row row{.tile = tile.physical_tile,
                .first_id = ids_.size(),
                .first_gap = gaps_.size(),
                .first_cycles = cycles_.size(),
                .count = tile.samples.size(),
                .first_reading = tile.samples.empty() ? 0 : tile.samples[0].start_cycle};
        CounterTimeline unwound;
        std::uint64_t end = row.first_reading;
        std::size_t index = 0;
        for (const auto& sample : tile.samples) {
            const std::uint64_t start = unwound.next(sample.start_cycle);
            const std::uint32_t cycles = sample_cycles(sample);
            ids_.push_back(description_id(sample.step, index++));
            put_gap(start, end);
            put_varint(cycles_, cycles);
            end = start + cycles;
        }
        previous_first_ = row.first_id;
        previous_count_ = row.count;
        rows_.push_back(row);
    }

    // The page's "steps" object, on the timeline that starts at `origin` (the earliest first
    // reading of the tiles added).
    void write(JsonWriter& json, std::uint64_t origin) const;

    [[nodiscard]] std::size_t steps() const noexcept { return ids_.size(); }

private:
    struct Description {
        std::string_view operation;
        std::string_view kernel;
        ProfileStepKind kind;
        std::uint32_t epoch;
        friend bool operator==(const Description&, const Description&) = default;
    };
    struct DescriptionHash {
        std::size_t operator()(const Description& d) const noexcept;
    };
    struct Row {
        std::uint32_t tile;
        std::size_t first_id;
        std::size_t first_gap;
        std::size_t first_cycles;
        std::size_t count;
        std::uint32_t first_reading;
    };

    // Tiles mostly run the same plan: a step is first compared with the one at its position
    // on the tile added before, and only looked up when it differs.
    template <class Step>
    std::uint32_t description_id(const Step& step, std::size_t index) {
        const Description found{step.operation, step.kernel, step.kind, step.epoch};
        if (index < previous_count_) {
            const std::uint32_t guess = ids_[previous_first_ + index];
            if (descriptions_[guess] == found) return guess;
        }
        const auto [at, inserted] = index_.try_emplace(found, static_cast<std::uint32_t>(descriptions_.size()));
        if (inserted) descriptions_.push_back(found);
        return at->second;
    }

    // LEB128 of value * 2 + low (65 bits at most, so a gap of any 64-bit length fits).
    static void put_varint(std::string& plane, std::uint64_t value, bool low);
    static void put_varint(std::string& plane, std::uint32_t value);
    void put_gap(std::uint64_t start, std::uint64_t end) {
        if (start >= end) put_varint(gaps_, start - end, false);
        else put_varint(gaps_, end - start - 1, true);
    }

    std::vector<Description> descriptions_;
    std::unordered_map<Description, std::uint32_t, DescriptionHash> index_;
    std::vector<Row> rows_;
    std::vector<std::uint32_t> ids_;
    std::string gaps_;
    std::string cycles_;
    std::size_t previous_first_ = 0;  // of the row added before, in ids_
    std::size_t previous_count_ = 0;
};

}  // namespace qor_package::cli
