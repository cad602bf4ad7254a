// The steps the HTML report page carries: decoded here as the page's script decodes them (the
// format written in export/src/page_steps.hpp), every step of every tile must come back with
// its start on the report's timeline, its cycles and its description, whatever its counter,
// gaps and overlaps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <string>
#include <vector>

#include <qor_package/export/html_report.hpp>
#include <qor_package/qor_package.hpp>

namespace {

using namespace qor_package;
using Json = nlohmann::json;

// The common form of both sides of the comparison: decode() builds it from the page, expected()
// from the report. The kind is text because the page carries the enumerant's name.
struct Step {
    std::uint64_t start;  // cycles from the origin
    std::uint64_t cycles;
    std::string operation;
    std::string kernel;
    std::string kind;
    std::uint32_t epoch;
    friend bool operator==(const Step&, const Step&) = default;
};

// Takes six bits per character and emits a byte once eight are held. "AQI=" gives 0, 16, 8: twelve
// bits yield byte 1 with four left over, the next six yield byte 2, and '=' ends the loop with the
// two padding bits dropped.
std::vector<std::uint8_t> from_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        // The group is never cleared: bits already emitted move up and the cast to a byte drops
        // them.
        group = group << 6 | static_cast<std::uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(group >> bits));
        }
    }
    return bytes;
}

// The buffer has one byte more than expected, so a stream that is too long shows up as a wrong
// size or a failed Z_STREAM_END. Z_FINISH inflates everything in a single call, which needs the
// whole output to fit.
std::vector<std::uint8_t> gunzip(const std::vector<std::uint8_t>& packed, std::size_t expected) {
    std::vector<std::uint8_t> out(expected + 1);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// The page's "steps" and its packed planes, decoded: per row, its tile and steps.
std::vector<std::pair<std::uint32_t, std::vector<Step>>> decode(const Json& steps, const std::string& packed) {
    // The inflated bytes are two planes end to end: first the step ids, id_bytes each, then the
    // times as numbers of varying length.
    const std::size_t id_bytes = steps["id_bytes"];
    const std::size_t id_length = steps["plane_bytes"][0];
    const std::size_t time_length = steps["plane_bytes"][1];
    const std::vector<std::uint8_t> planes = gunzip(from_base64(packed), id_length + time_length);
    EXPECT_EQ(planes.size(), id_length + time_length);
    // The plans' sequences of ids, in the order of their numbers.
    std::vector<std::size_t> plan_length;
    // Rows with the same plan have the same count, so writing it again changes nothing. Plan
    // numbers may come in any order, hence the resize.
    for (std::size_t r = 0; r < steps["plans"].size(); ++r) {
        const std::size_t plan = steps["plans"][r];
        if (plan >= plan_length.size()) plan_length.resize(plan + 1);
        plan_length[plan] = steps["counts"][r];
    }
    // Running sums, counted in ids and not bytes: lengths 5, 0 and 1 give 0, 5, 5, 6. The last is
    // the total, which must fill the id plane exactly.
    std::vector<std::size_t> plan_first{0};
    for (const std::size_t length : plan_length) plan_first.push_back(plan_first.back() + length);
    EXPECT_EQ(plan_first.back() * id_bytes, id_length);

    // One position runs through the time plane across all rows, so rows and steps must be read in
    // order.
    std::size_t at = id_length;
    // Seven bits per byte, lowest first; a set high bit means another byte follows. 0xC8 0x01 is
    // 72 + (1 << 7) = 200.
    const auto number = [&] {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t byte = planes.at(at++);
            value |= std::uint64_t{byte & 0x7Fu} << shift;
            if (byte < 0x80) return value;
        }
    };
    std::vector<std::pair<std::uint32_t, std::vector<Step>>> rows;
    for (std::size_t r = 0; r < steps["tiles"].size(); ++r) {
        auto& [tile, decoded] = rows.emplace_back(steps["tiles"][r], std::vector<Step>{});
        // Holds the end of the previous step, or the row's first start before there is one. A step
        // that begins right there needs no gap number.
        std::uint64_t end = steps["firsts"][r];
        const std::size_t first_id = plan_first[steps["plans"][r]];
        for (std::size_t i = 0; i < steps["counts"][r]; ++i) {
            std::uint32_t id = 0;
            // Ids are stored low byte first: with two bytes, 0x02 0x01 is 258.
            for (std::size_t k = 0; k < id_bytes; ++k) id |= std::uint32_t{planes[(first_id + i) * id_bytes + k]} << (8 * k);
            const Json& d = steps["descriptions"].at(id);
            const std::uint64_t length = number();
            std::uint64_t start = end;
            // The low bit says that a gap number follows; the other bits are the cycles. 156
            // cycles after a gap come as 313.
            if (length & 1) {
                const std::uint64_t gap = number();
                // Even numbers move forward, odd ones back: 200 is a gap of 100 cycles, 95 an
                // overlap of 48.
                start = gap % 2 == 0 ? end + gap / 2 : end - (gap + 1) / 2;
            }
            decoded.push_back({start, length >> 1, d[0], d[1], d[2], d[3]});
            end = start + (length >> 1);
        }
    }
    // Bytes left over mean that the counts and the time plane disagree.
    EXPECT_EQ(at, planes.size());
    return rows;
}

// The text of the page's script element `id`.
std::string script(const std::string& page, const std::string& id) {
    // The match includes the closing bracket, so id must be the tag's last attribute.
    const std::size_t open = page.find(R"(id=")" + id + R"(">)");
    EXPECT_NE(open, std::string::npos) << id;
    const std::size_t begin = page.find('>', open) + 1;
    return page.substr(begin, page.find("</script>", begin) - begin);
}

// The steps of the page of `report`, decoded.
std::vector<std::pair<std::uint32_t, std::vector<Step>>> page_steps(const ProfileReport& report, Json& steps) {
    StringSink page;
    EXPECT_TRUE(write_html_report(report, "run.qprof", page));
    // Also left in the caller's variable, so that a test can check the raw fields beside the
    // decoded rows.
    steps = Json::parse(script(page.text, "qor-report-data"))["steps"];
    return decode(steps, script(page.text, "qor-report-steps"));
}

// The kernel is the same for every sample, so descriptions differ only by operation, kind and
// epoch.
CycleSample sample(std::uint32_t start, std::uint32_t end, std::string operation, ProfileStepKind kind,
                   std::uint32_t epoch) {
    return {.step = {.epoch = epoch, .operation = std::move(operation), .kind = kind, .kernel = "k"},
            .start_cycle = start,
            .end_cycle = end};
}

// What the page must give for `report`: each tile's steps on the timeline of the trace.
std::vector<std::pair<std::uint32_t, std::vector<Step>>> expected(const ProfileReport& report) {
    // The earliest first start of any tile, as a raw counter value. Starting from the largest
    // value lets the first tile with samples replace it; tiles without samples have no say.
    std::uint64_t origin = ~std::uint64_t{0};
    for (const TileProfile& tile : report.tiles) {
        if (!tile.samples.empty()) origin = std::min<std::uint64_t>(origin, tile.samples[0].start_cycle);
    }
    std::vector<std::pair<std::uint32_t, std::vector<Step>>> rows;
    for (const TileProfile& tile : report.tiles) {
        auto& [physical, steps] = rows.emplace_back(tile.physical_tile, std::vector<Step>{});
        // A new one for each tile, fed its samples in order, since it carries the counter's wraps
        // from one start to the next. Tile 9's start 0x164, after the wrap, becomes 0x100000164,
        // which is 612 cycles from the origin 0xFFFFFF00.
        CounterTimeline unwound;
        for (const CycleSample& s : tile.samples) {
            steps.push_back({unwound.next(s.start_cycle) - origin, sample_cycles(s), s.step.operation, s.step.kernel,
                             std::string(enumerant_name(s.step.kind)), s.step.epoch});
        }
    }
    // The page's rows go by tile number whatever the report's order, and rows are compared by
    // position.
    std::ranges::sort(rows, {}, [](const auto& row) { return row.first; });
    return rows;
}

TEST(PageSteps, EveryStepComesBackOnTheTimeline) {
    using enum ProfileStepKind;
    ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
    // Listed out of tile order; its counter wraps; a gap, an overlap, a step of no length.
    report.tiles.push_back({.physical_tile = 9,
                            .samples = {sample(0xFFFFFF00, 0xFFFFFFF0, "load", Exchange, 0),
                                        sample(0xFFFFFFF0, 0x00000100, "mul", Compute, 0),
                                        sample(0x00000164, 0x00000200, "mul", Compute, 1),
                                        sample(0x000001D0, 0x00000300, "sync", Synchronization, 1),
                                        sample(0x00000300, 0x00000300, "idle", Idle, 1)}});
    // A tile without samples must still get its row, with no steps.
    report.tiles.push_back({.physical_tile = 5, .samples = {}});
    // The same plan at other times: it shares tile 9's sequence of descriptions.
    report.tiles.push_back({.physical_tile = 2,
                            .samples = {sample(0xFFFFFF10, 0xFFFFFFF0, "load", Exchange, 0),
                                        sample(0xFFFFFFF8, 0x00000010, "mul", Compute, 0),
                                        sample(0x00000010, 0x00000020, "mul", Compute, 1),
                                        sample(0x00000020, 0x00000400, "sync", Synchronization, 1),
                                        sample(0x00000400, 0x00000400, "idle", Idle, 1)}});
    // Starts 128 cycles after the origin, so its row's first start is not zero.
    report.tiles.push_back({.physical_tile = 7, .samples = {sample(0xFFFFFF80, 0xFFFFFF90, "other", Compute, 3)}});

    Json steps;
    // This call fills `steps`, so the checks below must come after it.
    EXPECT_EQ(page_steps(report, steps), expected(report));
    EXPECT_EQ(steps["tiles"], Json::parse("[2, 5, 7, 9]"));
    // Rows 0 and 3 are tiles 2 and 9, whose descriptions match step by step though their times
    // differ.
    EXPECT_EQ(steps["plans"][0], steps["plans"][3]);
    EXPECT_EQ(steps["id_bytes"], 2);
}

// The epoch makes all 70,000 descriptions distinct, more than the 65,536 that two bytes can
// number.
TEST(PageSteps, ManyDistinctStepsTakeFourBytesEach) {
    ProfileReport report{.clock_hz = 0, .tiles = {{.physical_tile = 0, .samples = {}}}};
    for (std::uint32_t k = 0; k < 70'000; ++k) {
        // Two cycles long and three apart, so every step after the first follows a gap of one
        // cycle.
        report.tiles[0].samples.push_back(sample(3 * k, 3 * k + 2, "step", ProfileStepKind::Compute, k));
    }
    Json steps;
    EXPECT_EQ(page_steps(report, steps), expected(report));
    EXPECT_EQ(steps["id_bytes"], 4);
}

}  // namespace
