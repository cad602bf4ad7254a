/*
 * Reduces the steps of tiles to numbered descriptions, shared sequences of those numbers and
 * strings of packed times, then writes them as a JSON object and a compressed base64 stream.
 * number_of and plan_of_row serve add_tile while tiles come in; write and write_planes belong
 * after the last tile. The JSON states the id width and plane sizes by which the stream is read,
 * so no tile may be added between the two. Both take their rows from tile_order, which keeps
 * counts and times in step.
 */
#include "page_steps.hpp"

#include "page_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include <zlib.h>

#include <qor_package/export/gzip_sink.hpp>

namespace qor_package {

namespace {

// Whether the fastest level shrinks a sample of `plane` by a quarter or more. Steps of random
// lengths hardly repeat, and looking for repeats in them costs several times storing them.
bool repeats(std::string_view plane) {
    const std::string_view sample = plane.substr(0, 64 * 1024);
    if (sample.empty()) return true;
    uLongf size = compressBound(static_cast<uLong>(sample.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(sample.data()), static_cast<uLong>(sample.size()),
                  Z_BEST_SPEED) != Z_OK) {
        // A failed trial counts as repeating, which merely leaves compression on.
        return true;
    }
    // A full sample of 65536 bytes has to come down to 49152 or fewer.
    return size <= sample.size() * 3 / 4;
}

}  // namespace

std::uint64_t PageSteps::hash_of(const Description& d) noexcept {
    // splitmix64's finalizer over the four numbers: epochs that count up spread over the slots.
    std::uint64_t x = (std::uint64_t{d.operation} << 32 | d.kernel) ^
                      (std::uint64_t{d.epoch} << 8 | static_cast<std::uint64_t>(d.kind)) * 0x9E3779B97F4A7C15;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
    return x ^ (x >> 31);
}

std::uint32_t PageSteps::number_of(const Description& found) {
    // The size of descriptions_ is offered as the number of a new entry, so the push below has to
    // follow before anything else is numbered. Slots hold only numbers, hence the callbacks that
    // compare and hash the kept description.
    const auto [number, added] = detail::find_or_add_number(
        description_slots_, static_cast<std::uint32_t>(descriptions_.size()), hash_of(found),
        [&](std::uint32_t kept) { return descriptions_[kept] == found; },
        [&](std::uint32_t kept) { return hash_of(descriptions_[kept]); });
    if (added) {
        descriptions_.push_back(found);
        // successor_ is indexed by the same numbers and must grow along; no_id makes
        // description_id look up whatever follows this step first.
        successor_.push_back(no_id);
    }
    return number;
}

std::uint32_t PageSteps::plan_of_row() {
    const std::uint64_t hash =
        std::hash<std::string_view>{}({reinterpret_cast<const char*>(row_ids_.data()), row_ids_.size() * sizeof(std::uint32_t)});
    for (auto [at, end] = plan_index_.equal_range(hash); at != end; ++at) {
        // Equal hashes do not prove equal sequences, so the ids are compared in full, and the
        // multimap can keep several plans under one hash. A tile without steps gets a plan too,
        // the empty one.
        if (plans_[at->second] == row_ids_) return at->second;
    }
    const auto number = static_cast<std::uint32_t>(plans_.size());
    plans_.push_back(row_ids_);
    plan_index_.emplace(hash, number);
    // Counts a shared sequence once, as write_planes writes it once.
    plan_ids_ += row_ids_.size();
    return number;
}

// The pointers lead into rows_ and hold only until another row is added. Rows with the same tile
// number keep the order in which they were added.
std::vector<const PageSteps::Row*> PageSteps::tile_order() const {
    std::vector<const Row*> order(rows_.size());
    std::ranges::transform(rows_, order.begin(), [](const Row& row) { return &row; });
    std::ranges::stable_sort(order, {}, &Row::tile);
    return order;
}

// 0x10000 descriptions have indices up to 0xFFFF, which still fit two bytes; one more needs four.
std::size_t PageSteps::id_bytes() const noexcept { return descriptions_.size() <= 0x10000 ? 2 : 4; }

void PageSteps::write(JsonWriter& json, std::uint64_t origin) const {
    const std::vector<const Row*> order = tile_order();
    json.begin_object();
    json.key("descriptions");
    json.begin_array(true);
    for (const Description& d : descriptions_) {
        json.begin_array(true);
        json.value(texts_.text(d.operation));
        json.value(texts_.text(d.kernel));
        json.value(enumerant_name(d.kind));
        json.value(d.epoch);
        json.end_array();
    }
    json.end_array();
    const auto row_numbers = [&](std::string_view name, auto number) {
        json.key(name);
        json.begin_array(true);
        for (const Row* row : order) json.value(number(*row));
        json.end_array();
    };
    row_numbers("tiles", [](const Row& row) { return row.tile; });
    row_numbers("counts", [](const Row& row) { return row.count; });
    // A row without steps has first_reading 0, and subtracting the origin from that could wrap.
    row_numbers("firsts", [&](const Row& row) { return row.count == 0 ? 0 : row.first_reading - origin; });
    row_numbers("plans", [](const Row& row) { return row.plan; });
    json.member("id_bytes", id_bytes());
    json.key("plane_bytes");
    json.begin_array(true);
    // Sizes before compression: 1000 ids of 2 bytes give 2000, which is also where the times begin
    // in the inflated stream.
    json.value(id_bytes() * plan_ids_);
    json.value(time_bytes_);
    json.end_array();
    json.end_object();
}

void PageSteps::write_planes(ByteSink& sink) const {
    page_encoding::Base64Sink text(sink);
    GzipSink gzip(text);
    const std::size_t width = id_bytes();
    std::string ids;
    for (const std::vector<std::uint32_t>& plan : plans_) {
        ids.clear();
        for (const std::uint32_t id : plan) {
            // Lowest byte first: id 300 (0x012C) at width 2 becomes 2C 01.
            for (std::size_t k = 0; k < width; ++k) ids += static_cast<char>(id >> (8 * k));
        }
        gzip.append(ids);
    }
    const std::vector<const Row*> order = tile_order();
    // A sample of the times, from the first rows.
    std::string sample;
    for (std::size_t r = 0; r < order.size() && sample.size() < 64 * 1024; ++r) sample += order[r]->times;
    // The ids are already appended, so this choice rests on the times alone. Without any times the
    // sample is empty and store() is not called.
    if (!repeats(sample)) gzip.store();
    for (const Row* row : order) gzip.append(row->times);
    // gzip ends first because its last bytes still have to pass through the base64 sink, which
    // then writes its padding.
    gzip.finish();
    text.finish();
}

}  // namespace qor_package
