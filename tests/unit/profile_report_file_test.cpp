// ProfileReport::write and ProfileReport::read: the exact layout and object order of a
// written report, round trips through the library and through the official capnp tool, the
// version rules, short sections and the errors of the reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <qor_package/model.hpp>

#include "support/matchers.hpp"
#include "support/package_capnp_tool.hpp"
#include "support/wire_words.hpp"
#include "support/written.hpp"

using namespace qor_package;
using test::written;
using qor_package::test::FailsWith;
using qor_package::test::FailsWithError;
using qor_package::test::FailsWithKind;
using qor_package::test::Succeeds;
namespace capnp_tool = qor_package::test::package_capnp;

namespace {

ProfileStep full_step(std::uint32_t index, ProfileStepKind kind) {
    return {.local_index = index,
            .phase = 5,
            .epoch = 8,
            .operation = "accumulate",
            .kind = kind,
            .kernel = "gemm_f32_accumulate",
            .metadata = {{.name = "innerBlock", .value = "8"}},
            .exchange_activities = {},
            .exchange_event_cycles = 9};
}

// One tile, two samples: an exchange step with two activities and an idle step; its start
// readings lie above its end readings.
ProfileReport two_sample_report() {
    ProfileStep exchange = full_step(0, ProfileStepKind::Exchange);
    exchange.exchange_activities = {{.kind = ProfileExchangeActivityKind::Send, .start_cycle = 2, .end_cycle = 6},
                                    {.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 6, .end_cycle = 8}};
    return {.clock_hz = 1500000000,
            .tiles = {{.physical_tile = 17,
                       .samples = {{.step = exchange, .start_cycle = 4294967285u, .end_cycle = 7},
                                   {.step = full_step(1, ProfileStepKind::Idle), .start_cycle = 4294967286u,
                                    .end_cycle = 8}}}}};
}

constexpr std::string_view two_sample_text =
    "(schemaVersion = 5, clockHz = 1500000000, tiles = [(physicalTile = 17, samples = ["
    "(startCycle = 4294967285, endCycle = 7, step = (localIndex = 0, phase = 5, epoch = 8, kind = exchange, "
    "exchangeEventCycles = 9, operation = \"accumulate\", kernel = \"gemm_f32_accumulate\", "
    "metadata = [(name = \"innerBlock\", value = \"8\")], exchangeActivities = ["
    "(kind = send, startCycle = 2, endCycle = 6), (kind = partnerBusy, startCycle = 6, endCycle = 8)])), "
    "(startCycle = 4294967286, endCycle = 8, step = (localIndex = 1, phase = 5, epoch = 8, kind = idle, "
    "exchangeEventCycles = 9, operation = \"accumulate\", kernel = \"gemm_f32_accumulate\", "
    "metadata = [(name = \"innerBlock\", value = \"8\")], exchangeActivities = []))])])";

// Alternative layouts of a report for messages this library never writes. Short*: sections
// shorter than the format's (a one-word root, tiles and samples without data, a one-word step).
// Versionless: a root without data. Wide*: kinds as plain numbers and structs with more fields
// than the format has. TilesAsStruct: a root whose tile pointer is a struct pointer.
constexpr std::string_view alternative_schema = R"(@0xd8ae5a58db8f81e2;
struct ShortReport { schemaVersion @0 :UInt32; tiles @1 :List(ShortTile); }
struct ShortTile { samples @0 :List(ShortSample); }
struct ShortSample { step @0 :ShortStep; }
struct ShortStep { localIndex @0 :UInt32; phase @1 :UInt32; operation @2 :Text; }
struct VersionlessReport { tiles @0 :List(ShortTile); }
struct WideReport { schemaVersion @0 :UInt32; clockHz @1 :UInt64; tiles @2 :List(WideTile); note @3 :Text; }
struct WideTile { physicalTile @0 :UInt32; samples @1 :List(WideSample); extra @2 :UInt64; }
struct WideSample { startCycle @0 :UInt32; endCycle @1 :UInt32; step @2 :WideStep; note @3 :Text; }
struct WideStep {
  localIndex @0 :UInt32; phase @1 :UInt32; epoch @2 :UInt32; kind @3 :UInt16; exchangeEventCycles @4 :UInt32;
  operation @5 :Text; kernel @6 :Text; metadata @7 :List(Metadata); exchangeActivities @8 :List(WideActivity);
}
struct Metadata { name @0 :Text; value @1 :Text; }
struct WideActivity { kind @0 :UInt16; startCycle @1 :UInt32; endCycle @2 :UInt32; }
struct TilesAsStruct { schemaVersion @0 :UInt32; clockHz @1 :UInt64; tiles @2 :Metadata; }
)";

class ProfileReportFileOtherLayouts : public ::testing::Test {
protected:
    std::vector<std::uint8_t> alternative(std::string_view root, std::string_view text) {
        return capnp_tool::encode(alternative_schema_file_.path(), root, text);
    }

private:
    capnp_tool::SchemaFile alternative_schema_file_{alternative_schema};
};

}  // namespace

// The whole message of a small report, word by word: the object order (root, tile list,
// sample list, step, its two texts and two lists), every empty text and list present.
TEST(ProfileReportFile, WritesObjectsDepthFirstInOneSegment) {
    const ProfileReport report{.clock_hz = 7,
                               .tiles = {{.physical_tile = 3, .samples = {{.step = {}, .start_cycle = 1, .end_cycle = 2}}}}};
    const std::vector<std::uint8_t> expected = test::little_endian_bytes({
        0x0000001500000000,  // segment table: one segment of 21 words
        0x0001000200000000,  // root: struct, 2 data words, 1 pointer
        0x0000000000000005,  // schema_version 5
        0x0000000000000007,  // clock_hz
        0x0000001700000001,  // tiles: inline-composite list of 2 words
        0x0001000100000004,  //   tag: 1 element, 1 data word, 1 pointer
        0x0000000000000003,  //   physical_tile 3
        0x0000001700000001,  //   samples: inline-composite list of 2 words
        0x0001000100000004,  //     tag: 1 element, 1 data word, 1 pointer
        0x0000000200000001,  //     start_cycle 1, end_cycle 2
        0x0004000300000000,  //     step: struct, 3 data words, 4 pointers
        0, 0, 0,             //       all-zero step data
        0x0000000a0000000d,  //       operation: 1-byte text 3 words on
        0x0000000a0000000d,  //       kernel
        0x000000070000000d,  //       metadata: empty struct list
        0x000000070000000d,  //       exchange_activities: empty struct list
        0,                   //       operation's NUL
        0,                   //       kernel's NUL
        0x0002000000000000,  //       metadata tag: 0 elements, 0 data words, 2 pointers
        0x0000000200000000,  //       activities tag: 0 elements, 2 data words, 0 pointers
    });
    EXPECT_EQ(written(report), expected);

    // Both sinks get the same bytes; the vector sink appends.
    std::vector<std::uint8_t> appended{0xAB};
    ASSERT_THAT(report.write(appended), Succeeds());
    EXPECT_EQ(std::vector<std::uint8_t>(appended.begin() + 1, appended.end()), expected);
    EXPECT_EQ(appended[0], 0xAB);
    std::ostringstream stream;
    ASSERT_THAT(report.write(stream), Succeeds());
    const std::string streamed = stream.str();
    EXPECT_EQ(std::vector<std::uint8_t>(streamed.begin(), streamed.end()), expected);
}

TEST(ProfileReportFile, RoundTripsReports) {
    ProfileReport large{.clock_hz = ~std::uint64_t{0}, .tiles = {}};
    // Enough samples to need more than the builder's first segment.
    for (std::uint32_t t = 0; t < 3; ++t) {
        TileProfile tile{.physical_tile = 0xFFFFFFFF - t, .samples = {}};
        for (std::uint32_t i = 0; i < 200; ++i) {
            ProfileStep step = full_step(i, static_cast<ProfileStepKind>(i % 4));
            step.operation = "op ü " + std::to_string(i);
            step.exchange_activities = {{.kind = static_cast<ProfileExchangeActivityKind>(i % 3),
                                         .start_cycle = i,
                                         .end_cycle = 0xFFFFFFFF}};
            tile.samples.push_back({.step = std::move(step), .start_cycle = i * 7, .end_cycle = i});
        }
        large.tiles.push_back(std::move(tile));
    }
    const std::vector<ProfileReport> reports = {
        {},
        {.clock_hz = 1, .tiles = {{.physical_tile = 4, .samples = {}}, {.physical_tile = 4, .samples = {}}}},
        two_sample_report(),
        large,
    };
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::uint8_t> bytes = written(reports[i]);
        const auto read = ProfileReport::read(bytes);
        ASSERT_THAT(read, Succeeds());
        EXPECT_EQ(*read, reports[i]);
    }
    const std::vector<std::uint8_t> large_bytes = written(large);
    EXPECT_GT(large_bytes[0], 0) << "expected a message of several segments";
}

// The official tool reads what the writer produced, and the reader reads what the tool made.
TEST(ProfileReportFile, AgreesWithTheCapnpTool) {
    EXPECT_EQ(capnp_tool::decode(QOR_PACKAGE_SCHEMA, "ProfileReport", written(two_sample_report())),
              std::string(two_sample_text) + "\n");
    // The tile list of a report without tiles is present and empty (the tool omits null pointers).
    EXPECT_EQ(capnp_tool::decode(QOR_PACKAGE_SCHEMA, "ProfileReport", written(ProfileReport{.clock_hz = 9, .tiles = {}})),
              "(schemaVersion = 5, clockHz = 9, tiles = [])\n");

    const auto read = ProfileReport::read(capnp_tool::encode(QOR_PACKAGE_SCHEMA, "ProfileReport", two_sample_text));
    ASSERT_THAT(read, Succeeds());
    EXPECT_EQ(*read, two_sample_report());
}

TEST(ProfileReportFile, AcceptsSchemaVersionsOneToFive) {
    const ProfileReport expected{.clock_hz = 11, .tiles = {{.physical_tile = 2, .samples = {}}}};
    for (const std::uint32_t version : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(version);
        const auto read = ProfileReport::read(capnp_tool::encode(
            QOR_PACKAGE_SCHEMA, "ProfileReport",
            "(schemaVersion = " + std::to_string(version) + ", clockHz = 11, tiles = [(physicalTile = 2)])"));
        if (version >= 1 && version <= 5) {
            ASSERT_THAT(read, Succeeds());
            EXPECT_EQ(*read, expected);
        } else {
            EXPECT_THAT(read, FailsWith("unsupported profile schema version " + std::to_string(version)));
        }
    }
}

TEST_F(ProfileReportFileOtherLayouts, ChecksTheVersionBeforeAnythingElse) {
    EXPECT_THAT(ProfileReport::read(alternative("VersionlessReport", "(tiles = [(samples = [()])])")),
                FailsWith("unsupported profile schema version 0"));
    // A tile pointer that is not a list fails, but only once the version has passed.
    const std::string bad_tiles = "(clockHz = 1, tiles = (name = \"x\"), schemaVersion = ";
    EXPECT_THAT(ProfileReport::read(alternative("TilesAsStruct", bad_tiles + "6)")),
                FailsWith("unsupported profile schema version 6"));
    EXPECT_THAT(ProfileReport::read(alternative("TilesAsStruct", bad_tiles + "5)")),
                FailsWithKind(PackageError::Kind::Capnp));
}

// Fields beyond a short data section and absent pointers read as their defaults; a null
// step is the all-default step.
TEST_F(ProfileReportFileOtherLayouts, ShortSectionsAndNullStepsReadAsDefaults) {
    const auto short_read = ProfileReport::read(alternative(
        "ShortReport",
        R"((schemaVersion = 3, tiles = [(samples = [(step = (localIndex = 4, phase = 6, operation = "mul")), ()])]))"));
    ASSERT_THAT(short_read, Succeeds());
    const ProfileReport short_expected{
        .clock_hz = 0,
        .tiles = {{.physical_tile = 0,
                   .samples = {{.step = {.local_index = 4, .phase = 6, .operation = "mul"}, .start_cycle = 0, .end_cycle = 0},
                               {.step = {}, .start_cycle = 0, .end_cycle = 0}}}}};
    EXPECT_EQ(*short_read, short_expected);

    const auto null_step = ProfileReport::read(capnp_tool::encode(
        QOR_PACKAGE_SCHEMA, "ProfileReport",
        "(schemaVersion = 5, clockHz = 3, tiles = [(physicalTile = 8, samples = [(startCycle = 5, endCycle = 1)])])"));
    ASSERT_THAT(null_step, Succeeds());
    EXPECT_EQ(*null_step, (ProfileReport{.clock_hz = 3,
                                         .tiles = {{.physical_tile = 8,
                                                    .samples = {{.step = {}, .start_cycle = 5, .end_cycle = 1}}}}}));
}

// Kinds, texts and larger structs, one fault at a time and in decoding order.
TEST_F(ProfileReportFileOtherLayouts, DecodesStepsWithTheirChecksInFieldOrder) {
    struct Case {
        const char* name;
        std::string step;                 // WideStep fields in text form
        std::optional<PackageError> error;  // nothing: reads as `expected_kind`
    };
    const std::vector<Case> cases = {
        {"largest kinds in range", "kind = 3, exchangeActivities = [(kind = 2)]", std::nullopt},
        {"step kind 4", "kind = 4", PackageError::schema_enum(4)},
        {"step kind 65535", "kind = 65535", PackageError::schema_enum(65535)},
        {"activity kind 3", "exchangeActivities = [(kind = 1), (kind = 3)]", PackageError::schema_enum(3)},
        {"operation not UTF-8", R"(operation = "ab\xff")", PackageError::utf8(2, 1)},
        {"kernel cut inside a sequence", R"(kernel = "k\xe2\x82")", PackageError::utf8(1, std::nullopt)},
        {"metadata value not UTF-8", R"(metadata = [(name = "n", value = "\xc0\x80")])", PackageError::utf8(0, 1)},
        {"operation before kind", R"(operation = "\xff", kind = 9)", PackageError::utf8(0, 1)},
        {"kind before kernel", R"(kind = 9, kernel = "\xff")", PackageError::schema_enum(9)},
        {"step kind before activity kind", "kind = 5, exchangeActivities = [(kind = 7)]", PackageError::schema_enum(5)},
        {"metadata before activities", R"(metadata = [(name = "\xff")], exchangeActivities = [(kind = 7)])",
         PackageError::utf8(0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "(schemaVersion = 5, clockHz = 2, note = \"ignored\", tiles = [(physicalTile = 1, "
                                 "extra = 99, samples = [(startCycle = 3, endCycle = 4, note = \"x\", step = (" +
                                 c.step + "))])])";
        const auto read = ProfileReport::read(alternative("WideReport", text));
        if (c.error) {
            EXPECT_THAT(read, FailsWithError(*c.error));
            continue;
        }
        ASSERT_THAT(read, Succeeds());
        ProfileStep step{.kind = ProfileStepKind::Idle};
        step.exchange_activities = {{.kind = ProfileExchangeActivityKind::PartnerBusy}};
        EXPECT_EQ(*read, (ProfileReport{.clock_hz = 2,
                                        .tiles = {{.physical_tile = 1,
                                                   .samples = {{.step = step, .start_cycle = 3, .end_cycle = 4}}}}}));
    }
}

TEST(ProfileReportFile, ReadsOneMessageAndIgnoresWhatFollows) {
    const ProfileReport first = two_sample_report();
    const ProfileReport second{.clock_hz = 5, .tiles = {{.physical_tile = 1, .samples = {}}}};
    std::vector<std::uint8_t> bytes = written(first);
    ASSERT_THAT(second.write(bytes), Succeeds());
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x01});

    const auto from_span = ProfileReport::read(bytes);
    ASSERT_THAT(from_span, Succeeds());
    EXPECT_EQ(*from_span, first);

    // A stream stands just past the message it read.
    std::istringstream stream(std::string(bytes.begin(), bytes.end()));
    const auto one = ProfileReport::read(stream);
    ASSERT_THAT(one, Succeeds());
    EXPECT_EQ(*one, first);
    const auto two = ProfileReport::read(stream);
    ASSERT_THAT(two, Succeeds());
    EXPECT_EQ(*two, second);
    EXPECT_THAT(ProfileReport::read(stream), FailsWithKind(PackageError::Kind::Capnp));
}

TEST(ProfileReportFile, MalformedMessagesFailWithCapnp) {
    const std::vector<std::uint8_t> bytes = written(two_sample_report());
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        ASSERT_THAT(ProfileReport::read(prefix), FailsWithKind(PackageError::Kind::Capnp)) << "prefix of " << size;
        std::istringstream stream(std::string(prefix.begin(), prefix.end()));
        ASSERT_THAT(ProfileReport::read(stream), FailsWithKind(PackageError::Kind::Capnp)) << "prefix of " << size;
    }

    // A root pointer that is a list pointer, and a sample whose step pointer is a list pointer.
    std::vector<std::uint8_t> list_root = bytes;
    list_root[8] |= 1;
    EXPECT_THAT(ProfileReport::read(list_root), FailsWithKind(PackageError::Kind::Capnp));

    const std::vector<std::uint8_t> small = written(ProfileReport{
        .clock_hz = 7, .tiles = {{.physical_tile = 3, .samples = {{.step = {}, .start_cycle = 1, .end_cycle = 2}}}}});
    std::vector<std::uint8_t> list_step = small;
    list_step[8 + 9 * 8] |= 1;  // word 9 of the segment: the sample's step pointer
    EXPECT_THAT(ProfileReport::read(list_step), FailsWithKind(PackageError::Kind::Capnp));
}

// Lists of 2^28 structs without data or pointers take no bytes at all; reading them must
// fail before anything is allocated for them.
TEST(ProfileReportFile, RefusesListsOfEmptyStructs) {
    constexpr std::uint32_t empty_elements = 1u << 28;
    test::WireWords empty_tiles;
    empty_tiles.new_struct_list(test::report_root(empty_tiles) + 2, empty_elements, 0, 0);
    EXPECT_THAT(ProfileReport::read(empty_tiles.framed()), FailsWithKind(PackageError::Kind::Capnp));

    test::WireWords empty_samples;
    const std::size_t tile = empty_samples.new_struct_list(test::report_root(empty_samples) + 2, 1, 1, 1);
    empty_samples.new_struct_list(tile + 1, empty_elements, 0, 0);
    EXPECT_THAT(ProfileReport::read(empty_samples.framed()), FailsWithKind(PackageError::Kind::Capnp));
}

// 64 samples whose step pointers all lead to one step with a 512-byte operation: a small
// message whose decoding would copy far more than it holds is refused.
TEST(ProfileReportFile, RefusesStepsSharedByManySamples) {
    const std::string operation(511, 'a');  // 512 bytes with its NUL
    EXPECT_THAT(ProfileReport::read(test::report_sharing_one_step(64, operation)),
                FailsWithError(PackageError::capnp(CapnpErrorKind::failed,
                                                   "Exceeded message traversal limit.  See capnp::ReaderOptions.")));

    // The same message with one sample pointing at the step reads.
    const auto read = ProfileReport::read(test::report_sharing_one_step(1, operation));
    ASSERT_THAT(read, Succeeds());
    ASSERT_EQ(read->tiles.size(), 1u);
    ASSERT_EQ(read->tiles[0].samples.size(), 1u);
    EXPECT_EQ(read->tiles[0].samples[0].step.operation, operation);
}
