// The Perfetto trace decoded back field by field (a reader of the protobuf wire format of its
// own, so that these tests run where Perfetto's trace processor is not installed; the checks
// with the trace processor itself are tests/perfetto/check_trace.py): the sequence's state and
// interning as the format requires them, slices that open and close in time order on every
// track, at the JSON trace's times; the deflated bundles, a mapped view and a window.
#include <qor_package/export/perfetto_trace.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/export/chrome_trace.hpp>
#include <qor_package/run_span.hpp>

#include "support/memory_file.hpp"

namespace {

using namespace qor_package;

// ---------------------------------------------------------------------------------------
// A reader of the wire format: a message as its fields, in order.

struct Field {
    // A field fills either value or bytes, as its wire type says, and leaves the other at its
    // default. bytes points into the buffer being read, so that buffer must outlive every Field
    // taken from it.
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    std::uint64_t value = 0;  // varint or fixed64
    std::string_view bytes;   // length-delimited
};

// Takes one varint off the front of `in`, seven bits a byte with the lowest group first, until a
// byte has its top bit clear. The bytes 0xac 0x02 give 0x2c + (2 << 7) = 44 + 256 = 300. The
// caller's view moves past what was read, so calls follow one another through a message.
std::uint64_t read_varint(std::string_view& in) {
    std::uint64_t value = 0;
    // The shifts run 0, 7, ... 63, which is ten bytes, enough for 64 bits. A tenth byte that still
    // has its top bit set leaves the loop and throws below.
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) throw std::runtime_error("varint runs past the end");
        const auto byte = static_cast<std::uint8_t>(in.front());
        in.remove_prefix(1);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return value;
    }
    throw std::runtime_error("varint longer than ten bytes");
}

// Splits one level of a message. A nested message comes out as bytes, and the caller passes those
// to this function again. Malformed input throws, which GoogleTest reports as a failure of the
// running test.
std::vector<Field> fields(std::string_view in) {
    std::vector<Field> out;
    while (!in.empty()) {
        const std::uint64_t tag = read_varint(in);
        // The low three bits of a tag are the wire type and the rest is the field number: 0x0a is
        // 10, so number 1 and type 2, length-delimited.
        Field field{.number = static_cast<std::uint32_t>(tag >> 3), .wire_type = static_cast<std::uint32_t>(tag & 7)};
        if (field.wire_type == 0) {
            field.value = read_varint(in);
        } else if (field.wire_type == 1) {
            if (in.size() < 8) throw std::runtime_error("fixed64 runs past the end");
            // The lowest byte comes first. The cast to an unsigned byte precedes the widening,
            // because a plain char of 0x80 or more may be negative and would fill the upper bits
            // with ones.
            for (int i = 0; i < 8; ++i) field.value |= std::uint64_t{static_cast<std::uint8_t>(in[i])} << (8 * i);
            in.remove_prefix(8);
        } else if (field.wire_type == 2) {
            const std::uint64_t size = read_varint(in);
            // This has to come before the two lines below: substr would quietly return a shorter
            // field, and remove_prefix beyond the end is undefined.
            if (size > in.size()) throw std::runtime_error("length runs past the end");
            field.bytes = in.substr(0, size);
            in.remove_prefix(size);
        } else {
            throw std::runtime_error(fmt::format("wire type {}", field.wire_type));
        }
        out.push_back(field);
    }
    return out;
}

// Fields that may be absent are tested by the caller. Required ones are read as
// first(...).value(), which throws when the field is missing and so fails the test; the second
// .value after it is the number inside the Field. Repeated fields need a loop over the message
// instead.
std::optional<Field> first(const std::vector<Field>& message, std::uint32_t number) {
    for (const Field& field : message) {
        if (field.number == number) return field;
    }
    return std::nullopt;
}

// Unpacks one zlib stream of any length through a fixed buffer. The call with two arguments below
// is zlib's own function: this overload hides that name, but the type of &stream lets the compiler
// find it in the global namespace.
std::string inflate(std::string_view compressed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit(&stream), Z_OK);
    // The const_cast is there for zlib's pointer type; inflate reads its input and does not write
    // to it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buffer[1 << 16];
    int status = Z_OK;
    // Z_OK means there is more to do. Input that stops early ends the loop as well, since zlib
    // returns Z_BUF_ERROR once it can make no progress, and the check for Z_STREAM_END then fails.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // Keeps just the part of the buffer this call filled: with 65000 of the 65536 bytes still
        // free, 536 are appended.
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&stream);
    return out;
}

// ---------------------------------------------------------------------------------------
// The trace as the checks read it.

struct Slice {
    std::string track;
    std::string name;
    std::string category;
    // Both times are nanoseconds from the start of the trace. end stays 0 until decode meets the
    // event that closes the slice.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Entries nested in an annotation are flattened with a dot, so the metadata key note is found
    // under "metadata.note".
    std::map<std::string, std::string> annotations;  // values as text
    std::vector<std::uint64_t> flows;

    // A numeric field of a step: a field at its default (0) has no annotation.
    [[nodiscard]] std::string number(const std::string& field) const {
        // A misspelt field name gives "0" too, so a comparison with "0" does not prove that the
        // field exists.
        const auto found = annotations.find(field);
        return found == annotations.end() ? "0" : found->second;
    }
    // Steps have their kind as category, such as "Idle", so they are recognised by exclusion. A
    // new category for something other than a step must be added here.
    [[nodiscard]] bool is_step() const { return category != "epoch" && category != "ExchangeActivity"; }
};

struct DecodedTrace {
    std::vector<Slice> slices;  // in the order they begin
    std::map<std::uint64_t, std::string> tracks;                  // uuid -> name
    // A track whose descriptor names no parent has no entry here, though it has one in tracks.
    std::map<std::uint64_t, std::pair<std::uint64_t, int>> tree;  // uuid -> parent, rank
    // The key is the name and not the uuid, so counter tracks of equal name would share one list.
    std::map<std::string, std::vector<std::pair<std::uint64_t, double>>> counters;  // by track name
};

// Decodes plain packets, checking what the format requires as it goes: one sequence, its state
// cleared by the first packet, every interned id defined before (or in) the packet that uses it
// and that packet marked as needing the state, packets in time order, slices on each track
// closed before the next one opens there unless the next one has no length (it nests).
DecodedTrace decode(std::string_view trace) {
    // Mismatches are recorded with EXPECT and decoding goes on, so one run can show several of
    // them; a missing required field throws and ends the test. The result owns its strings, so the
    // trace may be a temporary.
    DecodedTrace out;
    std::map<std::uint32_t, std::map<std::uint64_t, std::string>> interned;  // InternedData field -> iid -> text
    // Holds indices into out.slices rather than pointers, because adding a slice can move the
    // vector's elements.
    std::map<std::uint64_t, std::vector<std::size_t>> open;                   // track -> slices, innermost last
    std::map<std::uint64_t, bool> counter_tracks;
    std::uint64_t last_time = 0;
    bool first_packet = true;
    for (const Field& packet_field : fields(trace)) {
        EXPECT_EQ(packet_field.number, 1u);
        const auto packet = fields(packet_field.bytes);
        EXPECT_EQ(first(packet, 10).value().value, 1u) << "trusted_packet_sequence_id";
        // A missing flags field counts as 0. The checks compare the whole value with 1 or 2
        // instead of testing a bit, so a packet that both clears the state and uses interned data
        // (3) would fail.
        const std::uint64_t flags = first(packet, 13) ? first(packet, 13)->value : 0;
        if (first_packet) {
            EXPECT_EQ(flags, 1u) << "the first packet clears the state";
        }
        first_packet = false;
        // Interned entries are stored before the event is looked at, since a packet may define an
        // id and use it itself. Moving this below the event would report such ids as undefined.
        if (const auto data = first(packet, 12)) {
            for (const Field& entry : fields(data->bytes)) {
                const auto parts = fields(entry.bytes);
                const std::uint64_t iid = first(parts, 1).value().value;
                // Ids are separate for each kind, so iid 1 may stand for a category and for a name
                // at once. Within a kind a second definition fails, even with the same text.
                EXPECT_TRUE(interned[entry.number].emplace(iid, std::string(first(parts, 2).value().bytes)).second)
                    << "iid " << iid << " twice";
            }
        }
        // Looks up interned text by kind: below, 1 is used for categories, 2 for slice names, 3
        // for annotation names and 29 for the string values of annotations. An unknown id fails
        // the check and gives an empty string, so decoding can continue.
        const auto text = [&](std::uint32_t kind, std::uint64_t iid) {
            EXPECT_EQ(flags, 2u) << "a packet that uses interned data says so";
            const auto found = interned[kind].find(iid);
            EXPECT_NE(found, interned[kind].end()) << "iid " << iid << " of kind " << kind << " not defined";
            return found == interned[kind].end() ? std::string() : found->second;
        };
        if (const auto descriptor = first(packet, 60)) {
            const auto track = fields(descriptor->bytes);
            const std::uint64_t uuid = first(track, 1).value().value;
            const auto name = first(track, 2);
            const auto process = first(track, 3);
            // A track without a name of its own must describe a process, whose name is taken
            // instead; if it has neither, value() throws.
            out.tracks[uuid] = name ? std::string(name->bytes)
                                    : std::string(first(fields(process.value().bytes), 6).value().bytes);
            // A child track must also carry its rank among its siblings, or value() throws here.
            if (const auto parent = first(track, 5)) {
                out.tree[uuid] = {parent->value, static_cast<int>(first(track, 12).value().value)};
            }
            // Field 8 matters by its presence alone: it marks a counter track, and counter events
            // are checked against this mark below.
            counter_tracks[uuid] = first(track, 8).has_value();
        }
        const auto event_field = first(packet, 11);
        // Packets without an event end here, so they need no timestamp and take no part in the
        // check of time order.
        if (!event_field) continue;
        const std::uint64_t time = first(packet, 8).value().value;
        EXPECT_GE(time, last_time) << "packets in time order";
        last_time = time;
        const auto event = fields(event_field->bytes);
        const std::uint64_t track = first(event, 11).value().value;
        EXPECT_TRUE(out.tracks.contains(track)) << "track " << track << " described before its events";
        const std::uint64_t type = first(event, 9).value().value;
        // Three event types are accepted: 4 is a counter value, 2 ends a slice and 1 begins one.
        // Any other value fails the check in the last branch.
        if (type == 4) {
            EXPECT_TRUE(counter_tracks[track]);
            const auto integer = first(event, 30);
            double value = 0;
            if (integer) {
                // The varint holds the 64 bits of a signed number, so -1 arrives as 2^64 - 1 and
                // the cast turns it back. A value written as a double has its bits copied below
                // instead.
                value = static_cast<double>(static_cast<std::int64_t>(integer->value));
            } else {
                const std::uint64_t bits = first(event, 44).value().value;
                std::memcpy(&value, &bits, sizeof value);
            }
            out.counters[out.tracks[track]].emplace_back(time, value);
        } else if (type == 2) {
            auto& stack = open[track];
            EXPECT_FALSE(stack.empty()) << "an end on track " << out.tracks[track] << " without a slice";
            if (stack.empty()) continue;
            // An end event is matched by its track alone and closes the slice opened there last,
            // which is what lets a slice of no length nest in another.
            out.slices[stack.back()].end = time;
            stack.pop_back();
            // Removing the empty stack makes open.empty() at the end mean that every slice was
            // closed. The reference `stack` is dead after this line.
            if (stack.empty()) open.erase(track);
        } else {
            EXPECT_EQ(type, 1u);
            Slice slice{.track = out.tracks[track], .start = time};
            // The name is either interned or written in the event itself. With both present, the
            // one in the event would win.
            if (const auto name = first(event, 10)) slice.name = text(2, name->value);
            if (const auto name = first(event, 23)) slice.name = std::string(name->bytes);
            slice.category = text(1, first(event, 3).value().value);
            for (const Field& field : event) {
                // A slice may belong to several flows, so this field repeats and each occurrence
                // is kept.
                if (field.number == 47) slice.flows.push_back(field.value);
                if (field.number != 4) continue;
                const auto annotation = fields(field.bytes);
                // The annotation's name is interned, and its value sits in a field chosen by type:
                // 3 for an integer, 17 for an interned string, 5 for the bits of a double, 11 for
                // each nested entry.
                const std::string name = text(3, first(annotation, 1).value().value);
                if (const auto number = first(annotation, 3)) slice.annotations[name] = std::to_string(number->value);
                if (const auto string = first(annotation, 17)) slice.annotations[name] = text(29, string->value);
                if (const auto real = first(annotation, 5)) {
                    double value = 0;
                    std::memcpy(&value, &real->value, sizeof value);
                    // fmt prints the shortest text that reads back as the same double, so 0.25
                    // becomes "0.25".
                    slice.annotations[name] = fmt::format("{}", value);
                }
                for (const Field& entry : annotation) {
                    if (entry.number != 11) continue;
                    const auto parts = fields(entry.bytes);
                    slice.annotations[name + "." + text(3, first(parts, 1).value().value)] =
                        text(29, first(parts, 17).value().value);
                }
            }
            // The size before the push is the index the slice is about to get, so this line must
            // stay ahead of the next.
            open[track].push_back(out.slices.size());
            out.slices.push_back(std::move(slice));
        }
    }
    EXPECT_TRUE(open.empty()) << open.size() << " tracks with slices never closed";
    // Compares each pair of slices, so the work grows with the square of their number. That suits
    // the small fixture; the 38,400 steps of large_report would make over a billion pairs, and no
    // test decodes them.
    for (const Slice& slice : out.slices) {
        if (slice.end == slice.start) continue;
        for (const Slice& other : out.slices) {
            // Both comparisons are strict, so slices that touch pass: for 0-10 and 10-20, 10 < 10
            // is false. A slice of no length passes at another's edge but fails strictly inside
            // it.
            const bool overlap = &other != &slice && other.track == slice.track && other.start < slice.end &&
                                 slice.start < other.end;
            EXPECT_FALSE(overlap) << slice.track << ": " << slice.name << " overlaps " << other.name;
        }
    }
    return out;
}

std::string zstd_decompress(std::string_view compressed) {
    // zstd reports an unknown size or a bad frame as values near 2^64, so the limit of 1 MiB
    // catches those as well. The string is then left empty instead of being allocated at that
    // size.
    const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    EXPECT_LT(size, std::uint64_t{1} << 20) << "a bundle of a known size, under a MiB";
    std::string out(size < (std::uint64_t{1} << 20) ? size : 0, '\0');
    // On failure zstd returns an error code that is a huge size, which cannot equal out.size().
    EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size()), out.size());
    return out;
}

// The plain packets of a trace written in compressed bundles, each a packet that holds
// nothing else, its bundle in the codec's field.
std::string decompress_bundles(std::string_view trace, PerfettoPackets packets) {
    // Anything but zstd is looked up in the deflated field, so callers pass one of the two bundled
    // forms and not plain.
    const std::uint32_t field = packets == PerfettoPackets::zstd ? 133 : 50;
    std::string plain;
    for (const Field& packet : fields(trace)) {
        const std::vector<Field> inside = fields(packet.bytes);
        EXPECT_EQ(inside.size(), 1u) << "a bundle's packet holds the bundle alone";
        const auto bundle = first(inside, field);
        EXPECT_TRUE(bundle) << "a packet outside a bundle";
        // Each bundle unpacks to whole packets with their tags, so joining them in order gives
        // bytes that compare directly with a plain trace.
        if (bundle) plain += packets == PerfettoPackets::zstd ? zstd_decompress(bundle->bytes) : inflate(bundle->bytes);
    }
    return plain;
}

std::string plain_trace(const ProfileReport& report, const TileSelection* epochs = nullptr) {
    StringSink sink;
    const auto written = write_perfetto_trace(report, every_position(report), sink, epochs, {.packets = PerfettoPackets::plain});
    // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(written) << written.error();
    return sink.text;
}

// ---------------------------------------------------------------------------------------
// Fixtures.

CycleSample sample(std::uint32_t index, ProfileStepKind kind, std::string operation, std::uint32_t epoch,
                   std::uint32_t start, std::uint32_t end, std::vector<ProfileMetadata> metadata = {},
                   std::vector<ProfileExchangeActivity> activities = {}) {
    CycleSample s;
    s.step.local_index = index;
    // Epoch 1 gets phase 2, the value the annotation test expects.
    s.step.phase = epoch * 2;
    s.step.epoch = epoch;
    s.step.kind = kind;
    s.step.operation = std::move(operation);
    s.step.kernel = kind == ProfileStepKind::Compute ? "k_conv" : "";
    s.step.metadata = std::move(metadata);
    s.step.exchange_activities = std::move(activities);
    // Counts the activities already stored in the step, because the parameter has been moved from
    // by now. Three activities give 3; none gives the default 0, which the trace leaves out.
    s.step.exchange_event_cycles = static_cast<std::uint32_t>(s.step.exchange_activities.size());
    s.start_cycle = start;
    s.end_cycle = end;
    return s;
}

// Three tiles over two epochs at 1.33 GHz (times off the nanosecond grid). Tile 65 (listed
// first, in a group of its own) wraps its counter; tile 3 has a zero-length step and activities
// that overlap; each tile's halo names the next tile as its partner (tile 9's names tile 40,
// which the report lacks); a metadata value long enough for two-byte lengths.
ProfileReport report_fixture() {
    using K = ProfileStepKind;
    // Receive starts at 40 while Send runs until 300, so they need two tracks. PartnerBusy starts
    // at 310, after Send and during Receive, so it fits on the first track again and no third is
    // needed.
    const std::vector<ProfileExchangeActivity> overlapping = {
        {.kind = ProfileExchangeActivityKind::Send, .start_cycle = 5, .end_cycle = 300},
        {.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 40, .end_cycle = 420},
        {.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 310, .end_cycle = 380}};
    const auto partner = [](std::uint32_t tile) { return std::vector<ProfileMetadata>{{"partner", std::to_string(tile)}}; };
    ProfileReport report;
    report.clock_hz = 1'330'000'000;
    // The first step runs from 0xfffffc00 through the wrap to 0x100: 1024 cycles before it and 256
    // after, 1280 in all.
    report.tiles.push_back({.physical_tile = 65,
                            .samples = {sample(0, K::Compute, "conv", 0, 0xfffffc00u, 0x100),
                                        sample(1, K::Exchange, "halo", 0, 0x100, 0x500, partner(3), overlapping),
                                        sample(2, K::Synchronization, "sync", 0, 0x500, 0x700),
                                        sample(3, K::Compute, "conv", 1, 0x700, 0x1700)}});
    // This tile holds the earliest reading, 0xfffffb00, which becomes time 0 of the trace. The
    // note of 300 bytes exceeds 127, the most a one-byte varint can hold.
    report.tiles.push_back(
        {.physical_tile = 3,
         .samples = {sample(0, K::Compute, "conv", 0, 0xfffffb00u, 0xfffffb00u,
                            {{"note", std::string(300, 'n')}}),
                     sample(1, K::Compute, "conv", 0, 0xfffffb00u, 0x80),
                     sample(2, K::Exchange, "halo", 0, 0x80, 0x600, partner(9), overlapping),
                     sample(3, K::Synchronization, "sync", 0, 0x600, 0x700),
                     sample(4, K::Idle, "", 1, 0x700, 0x900)}});
    report.tiles.push_back({.physical_tile = 9,
                            .samples = {sample(0, K::Exchange, "halo", 0, 0xfffffd00u, 0x200, partner(40)),
                                        sample(1, K::Synchronization, "sync", 0, 0x200, 0x700),
                                        sample(2, K::Compute, "conv", 1, 0x700, 0x800)}});
    return report;
}

// ---------------------------------------------------------------------------------------

TEST(PerfettoTrace, TracksGroupTilesInOrderUnderTheDevice) {
    const DecodedTrace trace = decode(plain_trace(report_fixture()));
    // Children of each track, by rank.
    std::map<std::string, std::map<int, std::string>> children;
    for (const auto& [uuid, place] : trace.tree) {
        // Ranks must differ among siblings; emplace keeps the first child and returns false for a
        // second one of the same rank.
        EXPECT_TRUE(children[trace.tracks.at(place.first)].emplace(place.second, trace.tracks.at(uuid)).second)
            << "two children of one rank";
    }
    // The inner map is sorted by rank, so the names come out in display order. A track without
    // children gives an empty list, as tile 9 needs.
    const auto names = [&](const std::string& parent) {
        std::vector<std::string> out;
        for (const auto& [rank, name] : children[parent]) out.push_back(name);
        return out;
    };
    // Tile 65 comes first in the report, yet its group is expected last: the order follows tile
    // numbers and not positions in the report.
    EXPECT_THAT(names("device"),
                testing::ElementsAre("epochs", "tiles busy", "epoch efficiency", "tiles 0-63", "tiles 64-127"));
    EXPECT_THAT(names("tiles 0-63"), testing::ElementsAre("tile 3", "tile 9"));
    EXPECT_THAT(names("tiles 64-127"), testing::ElementsAre("tile 65"));
    EXPECT_THAT(names("tile 3"), testing::ElementsAre("tile 3 exchange", "tile 3 exchange 2"));
    EXPECT_THAT(names("tile 9"), testing::ElementsAre());  // its exchange step has no activities
}

TEST(PerfettoTrace, SlicesAreTheJsonTraceEventsAtItsTimesInNanoseconds) {
    const ProfileReport report = report_fixture();
    const DecodedTrace trace = decode(plain_trace(report));
    StringSink json;
    write_chrome_trace(report, json);
    // The JSON trace's complete events by (thread, name, start): times in nanoseconds as
    // Perfetto rounds the JSON's microseconds, and the fields shown as args.
    std::map<std::uint64_t, std::string> threads;
    // A multiset counts equal events instead of merging them, and its sorting lets both sides be
    // walked in step whatever order they were written in.
    std::multiset<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>> expected;
    const auto events = nlohmann::json::parse(json.text)["traceEvents"];
    for (const auto& event : events) {
        // Thread names are gathered in a pass of their own, so the events below can look them up
        // wherever the names stand in the JSON.
        if (event["ph"] == "M" && event["name"] == "thread_name") threads[event["tid"]] = event["args"]["name"];
    }
    for (const auto& event : events) {
        if (event["ph"] != "X") continue;
        const auto ns = [](double us) { return std::llround(us * 1000); };
        expected.emplace(threads.at(event["tid"]), event["name"], event["cat"], ns(event["ts"]), ns(event["dur"]));
    }
    std::multiset<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>> written;
    for (const Slice& slice : trace.slices) {
        if (slice.category == "epoch") continue;
        written.emplace(slice.track, slice.name, slice.category, slice.start, slice.end - slice.start);
    }
    // The same slices; a duration may differ by the nanosecond the JSON's rounds away.
    ASSERT_EQ(written.size(), expected.size());
    // Both iterators advance together, which relies on the equal sizes asserted above. Duration is
    // the last part of the key, so a difference of one nanosecond does not change the pairing
    // while the other parts tell the slices apart.
    for (auto w = written.begin(), e = expected.begin(); w != written.end(); ++w, ++e) {
        EXPECT_EQ(std::get<0>(*w), std::get<0>(*e));
        EXPECT_EQ(std::get<1>(*w), std::get<1>(*e));
        EXPECT_EQ(std::get<2>(*w), std::get<2>(*e));
        EXPECT_EQ(std::get<3>(*w), std::get<3>(*e));
        // Rounding both ends and rounding the length can disagree: 0.4 and 1.6 round to 0 and 2, a
        // length of 2, while the length 1.2 rounds to 1.
        EXPECT_LE(std::abs(std::get<4>(*w) - std::get<4>(*e)), 1) << std::get<1>(*w);
    }
    // Steps that touch on the counter touch in the trace; the earliest reading is the origin.
    std::map<std::pair<std::string, std::string>, const Slice*> steps;  // by track and local index
    for (const Slice& slice : trace.slices) {
        if (slice.is_step()) steps[{slice.track, slice.number("local_index")}] = &slice;
    }
    // Both are cycle 0x500, so the same reading must give the same nanosecond, with neither gap
    // nor overlap.
    EXPECT_EQ(steps.at({"tile 65", "1"})->end, steps.at({"tile 65", "2"})->start);
    EXPECT_EQ(steps.at({"tile 3", "0"})->start, 0u);
    // 0xfffffc00 lies 256 cycles after tile 3's 0xfffffb00, and 256 / 1.33 = 192.48 rounds to 192.
    EXPECT_EQ(steps.at({"tile 65", "0"})->start, 192u);  // 256 cycles at 1.33 GHz
}

TEST(PerfettoTrace, AnnotationsHoldTheFieldsAndExactCycles) {
    const DecodedTrace trace = decode(plain_trace(report_fixture()));
    // The first slice of that name on the track, of that step.
    const auto find = [&](std::string_view track, std::string_view name, std::string_view index = "0") -> const Slice& {
        for (const Slice& slice : trace.slices) {
            // The default index "0" also matches slices that have no local_index annotation, which
            // is how step 0 is found.
            if (slice.track == track && slice.name == name && slice.number("local_index") == index) return slice;
        }
        throw std::runtime_error("no slice");
    };
    // The whole map is compared, so an annotation too many fails as well as a missing one. The
    // cycles are the raw counter readings: 4294966272 is 0xfffffc00.
    EXPECT_THAT(find("tile 65", "conv").annotations,
                testing::ContainerEq(std::map<std::string, std::string>{
                    {"kernel", "k_conv"}, {"start_cycle", "4294966272"}, {"end_cycle", "256"}, {"cycles", "1280"}}))
        << "the fields at their default (local index, phase, epoch 0, no exchange cycles) are left out";
    EXPECT_THAT(find("tile 65", "conv", "3").annotations,
                testing::ContainerEq(std::map<std::string, std::string>{
                    {"local_index", "3"}, {"phase", "2"}, {"epoch", "1"}, {"kernel", "k_conv"},
                    {"start_cycle", "1792"}, {"end_cycle", "5888"}, {"cycles", "4096"}}));
    EXPECT_EQ(find("tile 65", "halo", "1").annotations.at("exchange_event_cycles"), "3");
    EXPECT_EQ(find("tile 3", "conv").annotations.at("metadata.note"), std::string(300, 'n'));
    EXPECT_EQ(find("tile 65", "halo", "1").annotations.at("metadata.partner"), "3");
    EXPECT_EQ(find("tile 3", "Idle", "4").category, "Idle") << "a step without an operation is named by its kind";
    EXPECT_THAT(find("tile 3 exchange 2", "Receive", "2").annotations,
                testing::ContainerEq(std::map<std::string, std::string>{
                    {"operation", "halo"}, {"local_index", "2"}, {"start_cycle", "40"}, {"end_cycle", "420"},
                    {"cycles", "380"}}));
    EXPECT_EQ(find("tile 3 exchange 2", "Receive", "2").category, "ExchangeActivity");
}

TEST(PerfettoTrace, EpochsCountersAndFlows) {
    const DecodedTrace trace = decode(plain_trace(report_fixture()));
    std::vector<const Slice*> epochs;
    std::map<std::uint64_t, std::vector<std::string>> flows;  // id -> tracks of its steps
    std::uint64_t last_end = 0;
    for (const Slice& slice : trace.slices) {
        if (slice.category == "epoch") epochs.push_back(&slice);
        // Tile 65 names tile 3 and tile 3 names tile 9, so two ids are expected, and tile 3's halo
        // carries both.
        for (const std::uint64_t id : slice.flows) flows[id].push_back(slice.track);
        // is_step has to be tested too: slices without an epoch annotation read as epoch "0", and
        // the epoch's own slice must not supply the end it is checked against.
        if (slice.is_step() && slice.number("epoch") == "0") {
            last_end = std::max(last_end, slice.end);
        }
    }
    // Asserted rather than expected, because the lines below index both elements.
    ASSERT_EQ(epochs.size(), 2u);
    EXPECT_EQ(epochs[0]->track, "epochs");
    EXPECT_EQ(epochs[0]->start, 0u);
    EXPECT_EQ(epochs[0]->end, last_end) << "epoch 0 ends with its last step";
    EXPECT_THAT(epochs[0]->name, testing::MatchesRegex("epoch 0: slowest tile [0-9]+, efficiency [0-9.]+%"));
    // Each flow joins a halo to its partner's halo; tile 9's partner is not in the report.
    EXPECT_THAT(flows, testing::UnorderedElementsAre(
                           testing::Pair(testing::_, testing::UnorderedElementsAre("tile 65", "tile 3")),
                           testing::Pair(testing::_, testing::UnorderedElementsAre("tile 3", "tile 9"))));
    // Tiles busy: 0 after the last step; the efficiency of each epoch at its start.
    ASSERT_FALSE(trace.counters.at("tiles busy").empty());
    EXPECT_EQ(trace.counters.at("tiles busy").back().second, 0);
    EXPECT_EQ(trace.counters.at("epoch efficiency").size(), 2u);
    EXPECT_EQ(trace.counters.at("epoch efficiency")[1].first, epochs[1]->start);
}

// A report whose packets fill several bundles: 64 tiles of 600 steps each.
ProfileReport large_report() {
    using K = ProfileStepKind;
    ProfileReport report;
    report.clock_hz = 1'000'000'000;
    for (std::uint32_t tile = 0; tile < 64; ++tile) {
        TileProfile& profile = report.tiles.emplace_back();
        profile.physical_tile = tile;
        for (std::uint32_t k = 0; k < 600; ++k) {
            // Steps last 90 cycles and start 100 apart, so they leave gaps of 10, and each tile is
            // shifted by its number. At 1 GHz a cycle is one nanosecond.
            const auto start = 100 * k + tile;
            profile.samples.push_back(sample(k, k % 2 == 0 ? K::Compute : K::Exchange, "op" + std::to_string(k % 7),
                                             k / 300, start, start + 90));
        }
    }
    return report;
}

TEST(PerfettoTrace, BundlesDecompressToThePlainPacketsOnAnyNumberOfThreads) {
    for (const ProfileReport& report : {report_fixture(), large_report()}) {
        const std::string plain = plain_trace(report);
        for (const PerfettoPackets packets : {PerfettoPackets::zstd, PerfettoPackets::deflated}) {
            StringSink one_thread;
            ASSERT_TRUE(write_perfetto_trace(report, every_position(report), one_thread, nullptr, {.packets = packets}));
            EXPECT_EQ(decompress_bundles(one_thread.text, packets), plain);
            for (const unsigned jobs : {2u, 8u}) {
                StringSink threads;
                ASSERT_TRUE(write_perfetto_trace(report, every_position(report), threads, nullptr,
                                                 {.packets = packets, .jobs = jobs}));
                // The bytes must match exactly, so neither the order of the bundles nor where they
                // are cut may depend on the number of threads.
                EXPECT_EQ(threads.text, one_thread.text) << jobs << " jobs";
            }
        }
        StringSink threads;
        ASSERT_TRUE(write_perfetto_trace(report, every_position(report), threads, nullptr,
                                         {.packets = PerfettoPackets::plain, .jobs = 8}));
        EXPECT_EQ(threads.text, plain);
    }
    // Guards the fixture: 3 << 19 is 1,572,864 bytes. With a much smaller report the comparison
    // across threads could pass on a single bundle.
    EXPECT_GT(plain_trace(large_report()).size(), std::size_t{3} << 19) << "more than three bundles";
}

TEST(PerfettoTrace, AViewWritesTheOwnedTrace) {
    const ProfileReport report = report_fixture();
    const std::string plain = plain_trace(report);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(report.write(bytes));
    // Declared before the view, so it is destroyed after it.
    const test::MemoryFile file(bytes);
    const auto view = ProfileReportView::map_file(file.path());
    ASSERT_TRUE(view);
    const auto epochs = TileSelection::parse("1").value();
    // The cast gives both list elements one type, which the loop needs to deduce; a bare nullptr
    // would not compile. The null entry stands for the whole trace.
    for (const TileSelection* window : {static_cast<const TileSelection*>(nullptr), &epochs}) {
        StringSink viewed;
        ASSERT_TRUE(write_perfetto_trace(*view, every_position(report), viewed, window, {.packets = PerfettoPackets::plain}));
        EXPECT_EQ(viewed.text, plain_trace(report, window));
    }
}

TEST(PerfettoTrace, AWindowHoldsItsEpochsAtTheTimesOfTheWholeTrace) {
    const ProfileReport report = report_fixture();
    const auto epochs = TileSelection::parse("1").value();
    const DecodedTrace whole = decode(plain_trace(report));
    const DecodedTrace window = decode(plain_trace(report, &epochs));
    std::multiset<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> expected;
    for (const Slice& slice : whole.slices) {
        const auto epoch = slice.annotations.find("epoch");
        // Epoch 0 is a default and has no annotation, so find must be checked before its value is
        // read. Exchange activities carry no epoch either, but the fixture has none in epoch 1.
        if (epoch != slice.annotations.end() && epoch->second == "1") expected.emplace(slice.track, slice.name, slice.start, slice.end);
    }
    std::multiset<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> written;
    for (const Slice& slice : window.slices) written.emplace(slice.track, slice.name, slice.start, slice.end);
    EXPECT_EQ(written, expected);
    // Keeps the comparison from passing on two empty sets.
    EXPECT_EQ(expected.size(), 4u);  // a step of each tile, and the epoch's slice
}

TEST(PerfettoTrace, RefusesATileTwice) {
    ProfileReport report = report_fixture();
    // tiles[1] is physical tile 3. Pushing a vector's own element is allowed even when the vector
    // has to grow.
    report.tiles.push_back(report.tiles[1]);
    StringSink sink;
    const auto written = write_perfetto_trace(report, every_position(report), sink);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "duplicate physical tile 3 in profile report");
}

}  // namespace
