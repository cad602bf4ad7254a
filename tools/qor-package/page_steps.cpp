/*
 * Turns the steps gathered by add_tile() into the JSON object that the page unpacks. While tiles
 * are added, the varint writers append to byte planes shared by all rows, and each row remembers
 * where its part begins. write() then visits the rows in tile order, emits the descriptions and
 * per-row numbers, and copies the row's part of each plane through gzip into base64 text. It
 * changes nothing in the object, and relies on the rows still standing in the order they were
 * added.
 */
#include "page_steps.hpp"

#include <algorithm>
#include <functional>

#include "gzip_sink.hpp"

namespace qor_package::cli {

namespace {

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over its
    // neighbours in the group.
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(group >> shift) & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // One or two bytes are left and the missing ones count as zero. The single byte 0x4D gives
        // the group 0x4D0000, so the digits 19 and 16, "TQ", then "==".
        const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

}  // namespace

std::size_t PageSteps::DescriptionHash::operator()(const Description& d) const noexcept {
    const std::hash<std::string_view> hash;
    return ((hash(d.operation) * 31 + hash(d.kernel)) * 31 + static_cast<std::size_t>(d.kind)) * 31 + d.epoch;
}

// Equals the LEB128 of 2 * value + low without computing that sum, which could overflow 64 bits.
// For value 100 and low false the first byte is 0x48 with the continuation bit, 0xC8, and the
// remaining 1 follows: C8 01, the LEB128 of 200.
void PageSteps::put_varint(std::string& plane, std::uint64_t value, bool low) {
    // The first byte takes the low bit and six bits of the value, the rest seven at a time.
    std::uint8_t first = static_cast<std::uint8_t>((value & 0x3F) << 1 | (low ? 1 : 0));
    value >>= 6;
    if (value == 0) {
        plane += static_cast<char>(first);
        return;
    }
    plane += static_cast<char>(first | 0x80);
    for (; value >= 0x80; value >>= 7) plane += static_cast<char>((value & 0x7F) | 0x80);
    plane += static_cast<char>(value);
}

void PageSteps::put_varint(std::string& plane, std::uint32_t value) {
    for (; value >= 0x80; value >>= 7) plane += static_cast<char>((value & 0x7F) | 0x80);
    plane += static_cast<char>(value);
}

void PageSteps::write(JsonWriter& json, std::uint64_t origin) const {
    std::vector<const Row*> order(rows_.size());
    std::ranges::transform(rows_, order.begin(), [](const Row& row) { return &row; });
    // Pointers are sorted, not rows_ itself, because slice() below finds the end of a row's bytes
    // in the row added after it.
    std::ranges::stable_sort(order, {}, &Row::tile);
    // With 0x10000 descriptions the highest index is 0xFFFF, which still fits two bytes.
    const std::size_t id_bytes = descriptions_.size() <= 0x10000 ? 2 : 4;

    json.begin_object();
    json.key("descriptions");
    json.begin_array(true);
    for (const Description& d : descriptions_) {
        json.begin_array(true);
        json.value(d.operation);
        json.value(d.kernel);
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
    // An empty row has no first start; its stored reading of 0 minus the origin could wrap around,
    // so it reports 0.
    row_numbers("firsts", [&](const Row& row) { return row.count == 0 ? 0 : row.first_reading - origin; });
    json.member("id_bytes", id_bytes);
    json.key("plane_bytes");
    json.begin_array(true);
    // These are sizes before compression, by which the inflated data can be cut into its planes.
    json.value(id_bytes * ids_.size());
    json.value(gaps_.size());
    json.value(cycles_.size());
    json.end_array();

    StringSink compressed;
    {
        GzipSink gzip(compressed);
        std::string ids;
        for (const Row* row : order) {
            ids.resize(id_bytes * row->count);
            for (std::size_t i = 0; i < row->count; ++i) {
                const std::uint32_t id = ids_[row->first_id + i];
                // Lowest byte first: id 0x0102 in two bytes becomes 02 01.
                for (std::size_t k = 0; k < id_bytes; ++k) ids[id_bytes * i + k] = static_cast<char>(id >> (8 * k));
            }
            gzip.append(ids);
        }
        // A row's gaps and cycles end where the next added row's begin.
        const auto slice = [&](const std::string& plane, std::size_t Row::*first, const Row* row) {
            // The neighbour comes from rows_, not from order. If tile 5 was added before tile 3,
            // tile 3 is written first, yet its bytes lie second and run to the end of the plane.
            const std::size_t next = row + 1 == rows_.data() + rows_.size() ? plane.size() : row[1].*first;
            return std::string_view(plane).substr(row->*first, next - row->*first);
        };
        for (const Row* row : order) gzip.append(slice(gaps_, &Row::first_gap, row));
        for (const Row* row : order) gzip.append(slice(cycles_, &Row::first_cycles, row));
        gzip.finish();
    }
    json.member("packed", base64(compressed.text));
    json.end_object();
}

}  // namespace qor_package::cli
