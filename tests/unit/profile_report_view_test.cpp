// ProfileReportView: the same outcome as the message layer's decoder (the reference) for every
// input (records and errors), and so ProfileReport::read, which is the view's reading copied;
// texts left in the input's bytes, every encoding the message layer accepts read the same way,
// files mapped or refused with Io, and walks of the tiles as they are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <qor_package/profile_report_view.hpp>

#include "profile_report_core.hpp"
#include "profile_report_reference.hpp"
#include "support/matchers.hpp"
#include "support/memory_file.hpp"
#include "support/package_capnp_tool.hpp"
#include "support/package_fixture.hpp"
#include "support/random_profile_case.hpp"
#include "support/wire_words.hpp"
#include "support/written.hpp"

using namespace qor_package;
using test::FailsWithError;
using test::Succeeds;
using test::written;
using Bytes = std::vector<std::uint8_t>;
namespace capnp_tool = qor_package::test::package_capnp;

// Builds inputs in several ways (written reports, changed bytes, messages laid out word by word,
// output of the capnp tool) and runs them through expect_same_outcome, which decodes them with
// ProfileReport::read and compares the views with that result. Separate tests look at where the
// view's texts point, since equal records alone would not reveal a copy. The last test covers
// map_file on a regular file and on paths that cannot be mapped. The helpers in the unnamed
// namespace make the reports that the tests share.
static_assert(std::ranges::random_access_range<WireList<CycleSampleView>>);
static_assert(std::ranges::sized_range<WireList<TileProfileView>>);

namespace {

bool points_into(std::string_view text, std::span<const std::uint8_t> bytes) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    // An empty text counts as inside, wherever its pointer leads. The end test allows equality,
    // since a text may stop exactly at the last byte.
    return text.empty() || (text.data() >= begin && text.data() + text.size() <= begin + bytes.size());
}

// The view of `bytes` (and of a file holding them, unless `span_only`) and ProfileReport::read
// of them against the reference decoder: all fail with the same error, or all succeed with
// equal records.
void expect_same_outcome(std::span<const std::uint8_t> bytes, const std::string& what, bool span_only = false) {
    const auto read = read_report_through_message_layer(bytes);
    EXPECT_EQ(ProfileReport::read(bytes), read) << what;
    std::vector<std::pair<Result<ProfileReportView>, const char*>> views;
    views.emplace_back(ProfileReportView::read(bytes), " (span)");
    if (!span_only) views.emplace_back(ProfileReportView::map_file(test::MemoryFile(bytes).path()), " (file)");
    for (const auto& [view, how] : views) {
        ASSERT_EQ(view.has_value(), read.has_value()) << what << how;
        if (!read) {
            EXPECT_EQ(view.error(), read.error()) << what << how;
            continue;
        }
        EXPECT_EQ(view->clock_hz(), read->clock_hz) << what << how;
        EXPECT_EQ(view->to_report(), *read) << what << how;
    }
}

// A report of several message segments: 3 tiles of 200 samples with texts, metadata and
// activities.
ProfileReport large_report() {
    ProfileReport report{.clock_hz = 1'330'000'000, .tiles = {}};
    for (std::uint32_t t = 0; t < 3; ++t) {
        // Physical tiles count down from the largest 32-bit value (4294967295, 4294967294,
        // 4294967293), so the numbers use the full width and are not in ascending order.
        TileProfile& tile = report.tiles.emplace_back(TileProfile{.physical_tile = 0xFFFFFFFF - t, .samples = {}});
        for (std::uint32_t i = 0; i < 200; ++i) {
            // The remainder cycles through kinds 0 to 3, the range that the reader accepts; kind 4
            // is a failing case further down.
            ProfileStep step = test::fixture_detail::full_step(i, static_cast<ProfileStepKind>(i % 4));
            // The two-byte "ü" makes the byte length differ from the character count, and the
            // index makes each text within a tile distinct, so a mixed-up sample shows.
            step.operation = "op ü " + std::to_string(i);
            // From the second sample on the end lies below the start: sample 10 starts at 70 and
            // ends at 10. Both readings must come back as stored, with no ordering imposed on
            // them.
            tile.samples.push_back({.step = std::move(step), .start_cycle = i * 7, .end_cycle = i});
        }
    }
    return report;
}

std::vector<ProfileReport> random_reports() {
    // The generator starts anew from the same seed on each call, so a failing report number means
    // the same report in the next run.
    test::Wyrand rng(test::random_profile_seed);
    std::vector<ProfileReport> reports;
    for (int i = 0; i < 32; ++i) {
        const test::RandomProfileCase generated = test::make_random_profile_case(rng);
        auto report = generated.application.profile_report(generated.runtime_output, rng.next());
        EXPECT_THAT(report, Succeeds());
        // A report that could not be generated has already failed the expectation above; leaving
        // it out lets the others still be tested.
        if (report) reports.push_back(std::move(*report));
    }
    return reports;
}

}  // namespace

TEST(ProfileReportView, GivesTheRecordsOfReadWithTextsInPlace) {
    // The default report has no tiles, so the loops below also meet an empty tile list.
    std::vector<ProfileReport> reports{ProfileReport{}, test::full_report(), large_report()};
    std::ranges::move(random_reports(), std::back_inserter(reports));
    for (std::size_t r = 0; r < reports.size(); ++r) {
        SCOPED_TRACE(testing::Message() << "report " << r);
        const ProfileReport& report = reports[r];
        const Bytes bytes = written(report);
        const auto view = ProfileReportView::read(bytes);
        ASSERT_THAT(view, Succeeds());
        // Equal pointers, not just equal contents: the view of this input refers to the caller's
        // buffer, which therefore has to outlive the view.
        EXPECT_EQ(view->bytes().data(), bytes.data());
        EXPECT_EQ(view->clock_hz(), report.clock_hz);
        EXPECT_EQ(view->to_report(), report);

        // The size must match before the loop, which indexes report.tiles by a running counter
        // with no bounds check of its own. The sample count is asserted for the same reason.
        ASSERT_EQ(view->tiles().size(), report.tiles.size());
        std::size_t t = 0;
        for (const TileProfileView tile : view->tiles()) {
            const TileProfile& expected = report.tiles[t++];
            EXPECT_EQ(tile.physical_tile, expected.physical_tile);
            ASSERT_EQ(tile.samples.size(), expected.samples.size());
            for (std::size_t s = 0; s < expected.samples.size(); ++s) {
                const CycleSampleView sample = tile.samples[s];
                EXPECT_EQ(sample.start_cycle, expected.samples[s].start_cycle);
                EXPECT_EQ(sample.step.operation, expected.samples[s].step.operation);
                EXPECT_TRUE(points_into(sample.step.operation, bytes) && points_into(sample.step.kernel, bytes));
                for (const ProfileMetadataView entry : sample.step.metadata) {
                    EXPECT_TRUE(points_into(entry.name, bytes) && points_into(entry.value, bytes));
                }
            }
        }
    }
}

// Unaligned bytes are copied once, into the view: its texts point there, not into the input.
TEST(ProfileReportView, ReadsAnUnalignedInputFromItsOwnCopy) {
    const ProfileReport report = test::full_report();
    const Bytes bytes = written(report);
    // One spare byte lets the message start at offset 1. The vector's storage is aligned for
    // 8-byte words, so offset 1 is not.
    Bytes shifted(bytes.size() + 1);
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    const std::span<const std::uint8_t> unaligned = std::span<const std::uint8_t>(shifted).subspan(1);
    const auto view = ProfileReportView::read(unaligned);
    ASSERT_THAT(view, Succeeds());
    EXPECT_EQ(view->to_report(), report);
    // bytes() still names the caller's input, although the texts come from the aligned copy.
    EXPECT_EQ(view->bytes().data(), unaligned.data());
    const std::string_view operation = view->tiles()[0].samples[0].step.operation;
    // points_into counts an empty text as inside any buffer, so the check below means something
    // only for a text that has characters.
    ASSERT_FALSE(operation.empty());
    EXPECT_FALSE(points_into(operation, unaligned));
}

// Every prefix of a report, every bit flip of a small one, and messages that fail at each
// stage (framing, version, texts, kinds, traversal limit) or succeed with trailing bytes.
TEST(ProfileReportView, FailsOrSucceedsExactlyAsRead) {
    const Bytes small = written(test::full_report());
    const Bytes large = written(large_report());  // several segments
    for (const auto& [bytes, step] : {std::pair{&small, 8u}, std::pair{&large, 1000u}}) {
        for (std::size_t size = 0; size < bytes->size(); size += step) {
            expect_same_outcome(std::span(*bytes).first(size), "prefix of " + std::to_string(size));
        }
    }
    for (std::size_t bit = 0; bit < 8 * small.size(); ++bit) {
        Bytes flipped = small;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_same_outcome(flipped, "bit " + std::to_string(bit), bit % 16 != 0);
    }

    ProfileReport bad_text = test::full_report();
    bad_text.tiles[0].samples[1].step.metadata[1].value = "\xc0\xaf";
    ProfileReport bad_kind = test::full_report();
    bad_kind.tiles[0].samples[1].step.kind = static_cast<ProfileStepKind>(4);
    ProfileReport bad_activity = test::full_report();
    bad_activity.tiles[0].samples[1].step.exchange_activities[2].kind = static_cast<ProfileExchangeActivityKind>(3);
    Bytes version_6 = small;
    version_6[16] = 6;  // the root's first data byte
    test::WireWords empty_samples;
    const std::size_t tile = empty_samples.new_struct_list(test::report_root(empty_samples) + 2, 1, 1, 1);
    empty_samples.new_struct_list(tile + 1, 1u << 28, 0, 0);
    Bytes trailing = small;
    trailing.insert(trailing.end(), 16, 0xff);
    const struct {
        const char* name;
        Bytes bytes;
        bool reads;
    } cases[] = {
        {"metadata value not UTF-8", written(bad_text), false},
        {"step kind 4", written(bad_kind), false},
        {"activity kind 3", written(bad_activity), false},
        {"version 6", version_6, false},
        {"2^28 empty samples", empty_samples.framed(), false},
        {"64 samples sharing a step", test::report_sharing_one_step(64, std::string(511, 'a')), false},
        {"one sample with that step", test::report_sharing_one_step(1, std::string(511, 'a')), true},
        {"trailing bytes", trailing, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(read_report_through_message_layer(c.bytes).has_value(), c.reads) << c.name;
        expect_same_outcome(c.bytes, c.name);
    }
}

// A report of one tile whose `samples` samples all lead through single-far pointers to one
// landing pad in segment 1, and from there to one step with `operation`: each sample is charged
// the pad, the step and the text again.
Bytes samples_sharing_a_far_step(std::uint32_t samples, std::string_view operation) {
    using test::ListElement;
    std::vector<std::uint64_t> first{test::struct_pointer(0, 1, 2, 1), 5, 0,
                                     test::list_pointer(3, 4, ListElement::composite, 2),
                                     test::composite_tag(1, 1, 1), 0,
                                     test::list_pointer(6, 7, ListElement::composite, 2 * samples),
                                     test::composite_tag(samples, 1, 1)};
    for (std::uint32_t i = 0; i < samples; ++i) {
        first.push_back(i);
        first.push_back(test::far_pointer(1, 0));
    }
    std::vector<std::uint64_t> second{test::struct_pointer(0, 1, 3, 4), 0, 0, 0,
                                      test::list_pointer(4, 8, ListElement::byte,
                                                         static_cast<std::uint32_t>(operation.size() + 1)),
                                      0, 0, 0};
    second.resize(8 + operation.size() / 8 + 1);
    std::memcpy(second.data() + 8, operation.data(), operation.size());
    return test::frame_segments({first, second});
}

// Whether the check that reads the words itself decides `bytes` as a report that read()
// accepts; a message that take_message refuses is not one.
bool quickly_accepted(std::span<const std::uint8_t> bytes) {
    const auto message = wire_io::take_message(bytes);
    return message && quick_check_report(*message);
}

// The check that reads a report's words itself accepts every report a writer makes (a message
// of many segments and far pointers included), so views of them never take the message layer's
// slower pass. It charges each object what the message layer charges it: across the traversal
// limit, samples that share one step (each charged it again, and its landing pad when they
// reach it through far pointers) with texts one word longer at a time fail and succeed exactly
// as read() does, and are decided by that check alone.
TEST(ProfileReportView, QuickCheckDecidesWhatWritersMakeAndChargesAsTheMessageLayer) {
    EXPECT_TRUE(quickly_accepted(written(test::full_report())));
    EXPECT_TRUE(quickly_accepted(written(large_report())));
    EXPECT_TRUE(quickly_accepted(written(ProfileReport{.clock_hz = 7, .tiles = {}})));
    for (const ProfileReport& report : random_reports()) EXPECT_TRUE(quickly_accepted(written(report)));

    bool some_read = false;
    bool some_failed = false;
    for (const bool far : {false, true}) {
        for (std::uint32_t samples = 1; samples <= 4; ++samples) {
            for (std::size_t length = 0; length <= 600; length += 8) {
                const std::string operation(length, 'a');
                const Bytes bytes = far ? samples_sharing_a_far_step(samples, operation)
                                        : test::report_sharing_one_step(samples, operation);
                const std::string name = std::to_string(samples) + (far ? " samples, far" : " samples") +
                                         ", text of " + std::to_string(length);
                const bool reads = read_report_through_message_layer(bytes).has_value();
                (reads ? some_read : some_failed) = true;
                EXPECT_EQ(quickly_accepted(bytes), reads) << name;
                expect_same_outcome(bytes, name, true);
            }
        }
    }
    EXPECT_TRUE(some_read && some_failed);
}

// Messages that no writer of this library makes but the message layer reads: lists of
// numbers, pointers or nothing in place of sample lists, far and double-far pointers, and
// structs shorter or longer than the format's.
TEST(ProfileReportView, ReadsEveryEncodingThatReadAccepts) {
    using test::composite_tag;
    using test::far_pointer;
    using test::list_pointer;
    using test::ListElement;
    using test::struct_pointer;

    std::vector<std::pair<std::string, Bytes>> cases;
    // Samples as lists of 8-byte and 4-byte numbers (readings without steps), of step
    // pointers, and of nothing.
    for (const auto& [name, element, count] : {std::tuple{"eight-byte samples", ListElement::eight_bytes, 2u},
                                               std::tuple{"four-byte samples", ListElement::four_bytes, 4u},
                                               std::tuple{"one-byte samples", ListElement::byte, 16u},
                                               std::tuple{"void samples", ListElement::void_, 3u}}) {
        test::WireWords m;
        const std::size_t tile = m.new_struct_list(test::report_root(m, 5) + 2, 1, 1, 1);
        m.set_u32(tile, 0, 6);
        const std::size_t samples = m.alloc(2);
        m.words[samples] = 0x0000000700000003;
        m.words[samples + 1] = 0x0000000b00000009;
        m.set_list_pointer(tile + 1, samples, element, count);
        cases.emplace_back(name, m.framed());
    }
    {
        test::WireWords m;
        const std::size_t tile = m.new_struct_list(test::report_root(m) + 2, 1, 1, 1);
        const std::size_t samples = m.alloc(2);
        m.set_list_pointer(tile + 1, samples, ListElement::pointer, 2);
        const std::size_t step = m.new_struct(samples + 1, 1, 1);  // local_index and phase, operation
        m.words[step] = 0x0000000500000004;
        m.set_text(step + 1, "short step");
        cases.emplace_back("samples as step pointers", m.framed());
    }
    {
        // Objects of no bytes whose offsets lead far outside the message: the message layer
        // reads them as empty (here three default samples, the second with an empty step).
        test::WireWords m;
        const std::size_t tile = m.new_struct_list(test::report_root(m) + 2, 2, 1, 1);
        const std::size_t outside = std::size_t{1} << 28;
        m.words[tile + 1] = list_pointer(tile + 1, tile + 2 + outside, ListElement::void_, 3);
        const std::size_t sample = m.new_struct_list(tile + 3, 1, 1, 1);
        m.words[sample + 1] = struct_pointer(sample + 1, sample + 2 + outside, 0, 0);
        cases.emplace_back("empty objects outside the message", m.framed());
    }
    // Root in segment 0; its tile list reached through a single-far or a double-far pointer
    // into segment 1, and the tile's samples through a single-far pointer into segment 2.
    for (const bool double_far : {false, true}) {
        std::vector<std::uint64_t> root{struct_pointer(0, 1, 2, 1), 5, 77, far_pointer(1, 0, double_far)};
        std::vector<std::uint64_t> tiles;
        std::vector<std::uint64_t> samples;
        if (double_far) {
            tiles = {far_pointer(2, 0), list_pointer(0, 1, ListElement::composite, 2)};
            samples = {composite_tag(1, 1, 1), 8, far_pointer(3, 0)};
        } else {
            tiles = {list_pointer(0, 1, ListElement::composite, 2), composite_tag(1, 1, 1), 8, far_pointer(3, 0)};
        }
        const std::vector<std::uint64_t> last{list_pointer(0, 1, ListElement::eight_bytes, 1), 0x0000002a00000011};
        cases.emplace_back(double_far ? "double-far tiles" : "far tiles",
                           test::frame_segments({root, tiles, samples, last}));
    }
    // Longer and shorter structs than the format's, from the capnp tool.
    const capnp_tool::SchemaFile schema(R"(@0xd8ae5a58db8f81e3;
struct ShortReport { schemaVersion @0 :UInt32; tiles @1 :List(ShortTile); }
struct ShortTile { samples @0 :List(ShortSample); }
struct ShortSample { step @0 :ShortStep; }
struct ShortStep { localIndex @0 :UInt32; phase @1 :UInt32; operation @2 :Text; }
struct WideReport { schemaVersion @0 :UInt32; clockHz @1 :UInt64; tiles @2 :List(WideTile); note @3 :Text; }
struct WideTile { physicalTile @0 :UInt32; samples @1 :List(WideSample); extra @2 :UInt64; }
struct WideSample { startCycle @0 :UInt32; endCycle @1 :UInt32; step @2 :WideStep; note @3 :Text; }
struct WideStep {
  localIndex @0 :UInt32; phase @1 :UInt32; epoch @2 :UInt32; kind @3 :UInt16; exchangeEventCycles @4 :UInt32;
  operation @5 :Text; kernel @6 :Text; metadata @7 :List(Metadata); exchangeActivities @8 :List(WideActivity);
  more @9 :Text;
}
struct Metadata { name @0 :Text; value @1 :Text; extra @2 :Text; }
struct WideActivity { kind @0 :UInt16; startCycle @1 :UInt32; endCycle @2 :UInt32; extra @3 :UInt64; }
)");
    cases.emplace_back("short structs",
                       capnp_tool::encode(schema.path(), "ShortReport",
                                          R"((schemaVersion = 3, tiles = [(samples = [(step = (localIndex = 4, )"
                                          R"(phase = 6, operation = "mul")), ()])]))"));
    cases.emplace_back(
        "wide structs",
        capnp_tool::encode(schema.path(), "WideReport",
                           R"((schemaVersion = 5, clockHz = 2, note = "n", tiles = [(physicalTile = 1, extra = 9, )"
                           R"(samples = [(startCycle = 3, endCycle = 4, note = "x", step = (localIndex = 1, )"
                           R"(phase = 2, epoch = 3, kind = 3, exchangeEventCycles = 5, operation = "o", )"
                           R"(kernel = "k", more = "m", metadata = [(name = "a", value = "b", extra = "c")], )"
                           R"(exchangeActivities = [(kind = 2, startCycle = 7, endCycle = 8, extra = 1)]))])]))"));

    for (const auto& [name, bytes] : cases) {
        const auto read = read_report_through_message_layer(bytes);
        ASSERT_THAT(read, Succeeds()) << name;
        ASSERT_FALSE(read->tiles.empty()) << name;
        expect_same_outcome(bytes, name);
    }
}

// The tiles a walk of every other tile visits, as owned records, the physical tiles it was
// given, and the view it made.
struct Walked {
    std::vector<std::uint32_t> listed;
    std::vector<TileProfile> visited;
    std::optional<Result<ProfileReportView>> view;
};
Walked walk_every_other_tile(std::span<const std::uint8_t> bytes) {
    Walked walked;
    const ReportWalk walk{.choose =
                              [&](std::span<const std::uint32_t> physical_tiles) {
                                  walked.listed.assign(physical_tiles.begin(), physical_tiles.end());
                                  std::vector<std::uint32_t> chosen;
                                  for (std::uint32_t i = 0; i < physical_tiles.size(); i += 2) chosen.push_back(i);
                                  return chosen;
                              },
                          .visit =
                              [&](const TileProfileView& tile) {
                                  walked.visited.push_back(
                                      {.physical_tile = tile.physical_tile, .samples = {}});
                                  for (const CycleSampleView sample : tile.samples) {
                                      walked.visited.back().samples.push_back(to_owned(sample));
                                  }
                              }};
    walked.view = ProfileReportView::read(bytes, walk);
    return walked;
}

// A walk visits exactly the tiles it chose, in order, with the contents a view gives them:
// for reports the check reading the words decides, for those it gives up on at once or only
// at a later tile (the tiles visited before stay visited, the others follow once the message
// layer has accepted the report), and not at all for an empty choice. A report read() refuses
// gives read()'s error.
TEST(ProfileReportView, WalksTheChosenTilesAsTheCheckPassesThem) {
    using test::ListElement;
    test::WireWords later;  // tile 0 plain, tile 1's samples a list of numbers
    const std::size_t tiles = later.new_struct_list(test::report_root(later) + 2, 3, 1, 1);
    later.set_u32(tiles, 0, 40);
    later.new_struct_list(tiles + 1, 2, 1, 1);
    later.set_u32(tiles + 2, 0, 41);
    const std::size_t numbers = later.alloc(2);
    later.set_list_pointer(tiles + 3, numbers, ListElement::eight_bytes, 2);
    later.set_u32(tiles + 4, 0, 42);
    const Bytes given_up_later = later.framed();
    ASSERT_FALSE(quickly_accepted(given_up_later));

    const Bytes whole = written(large_report());
    const Bytes damaged(whole.begin(), whole.end() - 64);  // cut inside the last tile
    for (const auto& [name, bytes, reads] : {std::tuple{"plain", whole, true},
                                             std::tuple{"given up at a later tile", given_up_later, true},
                                             std::tuple{"damaged", damaged, false}}) {
        const Walked walked = walk_every_other_tile(bytes);
        const Result<ProfileReportView>& view = *walked.view;
        const auto read = read_report_through_message_layer(bytes);
        ASSERT_EQ(read.has_value(), reads) << name;
        ASSERT_EQ(view.has_value(), reads) << name;
        if (!read) {
            EXPECT_EQ(view.error(), read.error()) << name;
            continue;
        }
        std::vector<std::uint32_t> listed;
        std::vector<TileProfile> every_other;
        for (std::size_t i = 0; i < read->tiles.size(); ++i) {
            listed.push_back(read->tiles[i].physical_tile);
            if (i % 2 == 0) every_other.push_back(read->tiles[i]);
        }
        EXPECT_EQ(walked.listed, listed) << name;
        EXPECT_EQ(walked.visited, every_other) << name;
    }

    int visits = 0;
    const ReportWalk none{.choose = [](std::span<const std::uint32_t>) { return std::vector<std::uint32_t>{}; },
                          .visit = [&](const TileProfileView&) { ++visits; }};
    EXPECT_THAT(ProfileReportView::read(written(large_report()), none), Succeeds());
    EXPECT_EQ(visits, 0);
}

TEST(ProfileReportView, MapsAFileOrFailsWithIo) {
    const ProfileReport report = large_report();
    Bytes bytes = written(report);
    bytes.insert(bytes.end(), {0xde, 0xad});  // after the message: mapped, not examined
    const std::filesystem::path directory = QOR_PACKAGE_TEST_TMPDIR;
    const auto path = directory / "profile_report_view.qprof";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    {
        const auto view = ProfileReportView::map_file(path);
        ASSERT_THAT(view, Succeeds());
        EXPECT_EQ(view->bytes().size(), bytes.size());
        EXPECT_TRUE(points_into(view->tiles()[2].samples[199].step.operation, view->bytes()));
        // Walked twice, giving back pages as it goes: the same report both times.
        for (int walk = 0; walk < 2; ++walk) {
            std::size_t t = 0;
            for (const TileProfileView tile : view->tiles()) {
                view->release_before(tile);
                EXPECT_EQ(tile.samples[7].step.operation, report.tiles[t++].samples[7].step.operation);
            }
            EXPECT_EQ(view->to_report(), report);
        }
    }

    const auto io = [](int code, const std::filesystem::path& file) {
        return PackageError::io(std::error_code(code, std::generic_category()), file.native());
    };
    EXPECT_THAT(ProfileReportView::map_file(directory / "no such file"),
                FailsWithError(io(ENOENT, directory / "no such file")));
    EXPECT_THAT(ProfileReportView::map_file(directory), FailsWithError(io(EISDIR, directory)));
    const auto fifo = directory / "profile_report_view.fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THAT(ProfileReportView::map_file(fifo), FailsWithError(io(ENODEV, fifo)));
    const test::MemoryFile empty(std::span<const std::uint8_t>{});
    EXPECT_THAT(ProfileReportView::map_file(empty.path()), FailsWithError(ProfileReportView::read({}).error()));
}

// Bytes rewritten after the check (another program writing into a mapped file) give wrong
// values, but no visit finds a longer text or list than the check did, nor a kind that is no
// enumerant: a rewrite cannot turn each sample's visit into a read of the whole message.
TEST(ProfileReportView, BytesRewrittenAfterTheCheckGiveNoMoreThanItFound) {
    const ProfileReport report = large_report();
    std::uint64_t longest_text = 0;
    std::size_t longest_list = 0;
    for (const TileProfile& tile : report.tiles) {
        for (const CycleSample& sample : tile.samples) {
            for (const std::string& text : {sample.step.operation, sample.step.kernel}) {
                longest_text = std::max<std::uint64_t>(longest_text, text.size());
            }
            for (const ProfileMetadata& entry : sample.step.metadata) {
                longest_text = std::max({longest_text, std::uint64_t{entry.name.size()}, std::uint64_t{entry.value.size()}});
            }
            longest_list = std::max({longest_list, sample.step.metadata.size(), sample.step.exchange_activities.size()});
        }
    }
    const Bytes bytes = written(report);
    // What each word after the first tile's samples becomes: a list of 2^29 - 1 elements of no
    // bytes (which fit anywhere), a text running to the end of the message, every bit set.
    const std::uint64_t huge_void_list = test::list_pointer(0, 1, test::ListElement::void_, (1u << 29) - 1);
    const std::function<std::uint64_t(std::size_t word, std::size_t words)> rewrites[] = {
        [&](std::size_t, std::size_t) { return huge_void_list; },
        [&](std::size_t word, std::size_t words) {
            return test::list_pointer(0, 1, test::ListElement::byte, static_cast<std::uint32_t>(8 * (words - word - 1)));
        },
        [&](std::size_t, std::size_t) { return ~std::uint64_t{0}; },
    };
    for (std::size_t r = 0; r < std::size(rewrites); ++r) {
        std::vector<std::uint64_t> words((bytes.size() + 7) / 8);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(words.data()), bytes.size());
        auto view = ProfileReportView::read(message);
        ASSERT_THAT(view, Succeeds());
        // A copy: the tile view is a temporary.
        const detail::WireListPlace samples = view->tiles()[0].samples.place();
        const std::size_t from =
            static_cast<std::size_t>(samples.first + std::size_t{samples.count} * samples.stride - message.data()) / 8;
        for (std::size_t w = from; w < words.size(); ++w) words[w] = rewrites[r](w, words.size());

        for (const TileProfileView tile : view->tiles()) {
            for (const CycleSampleView sample : tile.samples) {
                EXPECT_LE(sample.step.operation.size(), longest_text) << r;
                EXPECT_LE(sample.step.kernel.size(), longest_text) << r;
                EXPECT_LE(sample.step.metadata.size(), longest_list) << r;
                EXPECT_LE(sample.step.exchange_activities.size(), longest_list) << r;
                EXPECT_LT(static_cast<std::size_t>(sample.step.kind), Enumerants<ProfileStepKind>::names.size()) << r;
                for (const ProfileMetadataView entry : sample.step.metadata) {
                    EXPECT_LE(entry.name.size() + entry.value.size(), 2 * longest_text) << r;
                }
                for (const ProfileExchangeActivity activity : sample.step.exchange_activities) {
                    EXPECT_LT(static_cast<std::size_t>(activity.kind), Enumerants<ProfileExchangeActivityKind>::names.size())
                        << r;
                }
            }
        }
        EXPECT_FALSE(view->changed()) << "a view of the caller's bytes cannot tell";
    }
}

// A mapped file that another program changes is told by changed(), however it changed; a new
// file renamed over its path is not a change of the mapped one.
TEST(ProfileReportView, TellsAMappedFileChangedUnderIt) {
    const Bytes bytes = written(large_report());
    const std::filesystem::path path = capnp_tool::unique_tmp_path("changed_report");
    const auto put = [&](const Bytes& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(content.data()),
                                                                      static_cast<std::streamsize>(content.size()));
    };
    const std::function<void()> changes[] = {
        [&] { std::filesystem::resize_file(path, bytes.size() - 8); },
        [&] { std::filesystem::resize_file(path, bytes.size() + 8); },
        [&] {  // the same size, other bytes
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(static_cast<std::streamoff>(bytes.size() / 2));
            file.write("xxxxxxxx", 8);
        },
        [&] { std::filesystem::permissions(path, std::filesystem::perms(0600)); },
    };
    for (std::size_t c = 0; c < std::size(changes); ++c) {
        put(bytes);
        std::filesystem::permissions(path, std::filesystem::perms(0644));
        auto view = ProfileReportView::map_file(path);
        ASSERT_THAT(view, Succeeds());
        EXPECT_FALSE(view->changed());
        // Time stamps have the granularity of the kernel's clock tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        changes[c]();
        EXPECT_TRUE(view->changed()) << c;
    }
    put(bytes);
    auto view = ProfileReportView::map_file(path);
    ASSERT_THAT(view, Succeeds());
    const std::filesystem::path other = path.string() + ".new";
    std::filesystem::copy_file(path, other);
    std::filesystem::rename(other, path);
    EXPECT_FALSE(view->changed());
    std::filesystem::remove(path);
}
