// The package format against the official `capnp` tool, an independent implementation of
// the encoding: the tool decodes what the writer wrote, and the reader takes messages that
// the tool encoded from text, with the package schema or with a loose schema of the same
// layout whose texts are Data (any bytes), whose enumerations are plain UInt16 and whose
// data sections can be made shorter or longer than the format's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <qor_package/model.hpp>

#include "invalid_messages.hpp"
#include "sample.hpp"
#include "support/matchers.hpp"
#include "support/package_capnp_tool.hpp"
#include "support/package_fixture.hpp"
#include "support/written.hpp"

using namespace qor_package;
using test::FailsWith;
using test::FailsWithError;
using test::FailsWithKind;
using test::Succeeds;
using test::written;
namespace tool = test::package_capnp;

namespace {

// Struct bodies of the loose schema that tests replace.
struct LooseLayout {
    // The three UInt32 fields fill two data words. The default of 1 for `invocations` is part of
    // the layout: Cap'n Proto stores a number XORed with its default, so a schema without it would
    // give the same bits another meaning.
    std::string call = "command @0 :UInt32; phases @1 :UInt32; invocations @2 :UInt32 = 1; name @3 :Data;"
                       " inputs @4 :AnyPointer; outputs @5 :AnyPointer; inputBatchEnds @6 :List(UInt32);"
                       " outputBatchEnds @7 :List(UInt32);";
    // With `kind` as a plain UInt16 a test can write numbers that the enumeration lacks. The
    // numeric fields take three data words: localIndex and phase, then epoch and kind, then
    // exchangeEventCycles, which no longer fits beside `kind`.
    std::string step = "localIndex @0 :UInt32; phase @1 :UInt32; epoch @2 :UInt32; kind @3 :UInt16;"
                       " exchangeEventCycles @4 :UInt32; operation @5 :Data; kernel @6 :Data;"
                       " metadata @7 :AnyPointer; exchangeActivities @8 :List(Activity);";
    // `kind` and `startCycle` share the first data word and `endCycle` starts the second, so
    // dropping `endCycle` shortens the section to one word.
    std::string activity = "kind @0 :UInt16; startCycle @1 :UInt32; endCycle @2 :UInt32;";
};

// Root and WideRoot share this text, so they agree on the place of every common field. Ordinals
// decide where fields land, so a new or reordered field here would move later ones. An AnyPointer
// keeps its pointer slot without describing the target, which leaves fields such as `profileTiles`
// where the reader looks for them.
constexpr const char* root_fields =
    "formatVersion @0 :UInt32; compilerVersion @1 :Data; target @2 :Data; tileMemoryBase @3 :UInt32;"
    " tileMemorySize @4 :UInt32; tiles @5 :List(Tile); inputs @6 :AnyPointer; outputs @7 :AnyPointer;"
    " weights @8 :AnyPointer; hostExchange @9 :Exchange; entryPoints @10 :AnyPointer;"
    " deviceConfigWrites @11 :AnyPointer; profileTiles @12 :List(Plan); debugSymbols @13 :AnyPointer;"
    " debugRegions @14 :AnyPointer;";

std::string loose_schema(const LooseLayout& layout = {}) {
    // The explicit std::string makes the whole chain string concatenation, since two literals
    // cannot be added. The last three structs are deliberately misshapen roots: OneWordRoot has
    // two UInt32 fields and so no room for the memory size, TwoPointerRoot ends before the `tiles`
    // pointer, and StructTilesRoot has a struct pointer in the slot of the tile list.
    return std::string("@0xb7c4d2e9a1f30856;\n") +
           "struct Tile { physicalTile @0 :UInt32; entryPoint @1 :UInt32; commandAddress @2 :UInt32;"
           " diagnosticAddress @3 :UInt32; segments @4 :AnyPointer; }\n"
           "struct Page { index @0 :UInt32; size @1 :UInt64; }\n"
           "struct Call { " + layout.call + " }\n"
           "struct Exchange { startupMark @0 :UInt32; commandPage @1 :UInt32; commandOffset @2 :UInt64;"
           " pages @3 :List(Page); attachOrder @4 :List(UInt32); calls @5 :List(Call); }\n"
           "struct Activity { " + layout.activity + " }\n"
           "struct Step { " + layout.step + " }\n"
           "struct Plan { physicalTile @0 :UInt32; steps @1 :List(Step); }\n"
           "struct Root { " + root_fields + " }\n"
           "struct WideRoot { " + root_fields + " extraWord @15 :UInt64; extraPointer @16 :Data; }\n"
           "struct OneWordRoot { formatVersion @0 :UInt32; tileMemoryBase @1 :UInt32;"
           " compilerVersion @2 :Data; target @3 :Data; }\n"
           "struct TwoPointerRoot { formatVersion @0 :UInt32; compilerVersion @1 :Data; target @2 :Data;"
           " tileMemoryBase @3 :UInt32; tileMemorySize @4 :UInt32; }\n"
           "struct StructTilesRoot { formatVersion @0 :UInt32; compilerVersion @1 :Data; target @2 :Data;"
           " tileMemoryBase @3 :UInt32; tileMemorySize @4 :UInt32; tiles @5 :Tile; }\n";
}

// The header fields of a root, as text, with `target` given as raw bytes.
std::string header(std::string_view target = "qor21", std::uint32_t version = 5, std::uint32_t base = 0x4c000,
                   std::uint32_t size = 0x9c000) {
    // Texts go through text_as_data because the loose schema declares them as Data, which lets
    // callers pass bytes that are not valid UTF-8. Numbers are printed in decimal, so the default
    // base 0x4c000 becomes 311296 and the default size 0x9c000 becomes 638976.
    return "formatVersion = " + std::to_string(version) + ", compilerVersion = " + tool::text_as_data("0.1.0") +
           ", target = " + tool::text_as_data(target) + ", tileMemoryBase = " + std::to_string(base) +
           ", tileMemorySize = " + std::to_string(size);
}

// A valid package in the loose layout: tile 0, and whatever `rest` adds.
std::string loose_package(std::string_view rest = "") {
    // The header must start at index 1, right after the parenthesis, and be built with the default
    // arguments: HeaderChecks swaps it by replacing header().size() characters from there. The
    // comma is added only when `rest` has text, so `rest` must not begin with one.
    return "(" + header() + ", tiles = [(physicalTile = 0)]" + (rest.empty() ? "" : ", ") + std::string(rest) + ")";
}

// Encodes `text` as the struct named `root` and hands the bytes to the reader under test. The
// reader's result is returned unchecked, so callers can expect either a value or an error. The
// schema object is a local because its path must stay usable until encoding is done.
Result<Application> read_loose(const LooseLayout& layout, std::string_view root, std::string_view text) {
    const tool::SchemaFile schema(loose_schema(layout));
    const std::vector<std::uint8_t> bytes = tool::encode(schema.path(), root, text);
    return Application::read(bytes);
}

// A host exchange with page 0 that makes the startup protocol valid, and these calls.
std::string exchange_with_calls(std::string_view calls) {
    // `calls` is pasted between the list brackets, so it must hold parenthesised structs,
    // separated by commas if there are several.
    return "hostExchange = (pages = [(index = 0, size = 4096)], calls = [" + std::string(calls) + "])";
}

}  // namespace

TEST(PackageCapnpTool, DecodesTheWrittenSampleFieldByField) {
    const std::string text = tool::decode(QOR_PACKAGE_SCHEMA, "Application", written(tests::sample()));
    // The comparison is exact, so a change to the sample, the schema's field order or a default
    // shows up here. Zero numbers and empty lists are printed too. The segment has a memorySize of
    // 8 but only four data bytes, which the tool prints as octal escapes; the backslashes are
    // doubled for C++.
    EXPECT_EQ(text,
              "(formatVersion = 5, compilerVersion = \"0.1.0\", target = \"qor21\", tileMemoryBase = 311296, "
              "tileMemorySize = 638976, tiles = [(physicalTile = 0, entryPoint = 311296, commandAddress = 311552, "
              "diagnosticAddress = 311808, segments = [(address = 311296, memorySize = 8, "
              "data = \"\\001\\002\\003\\004\", flags = 5)])], inputs = [], outputs = [], weights = [], "
              "hostExchange = (startupMark = 0, commandPage = 0, commandOffset = 0, pages = [], attachOrder = [], "
              "calls = []), entryPoints = [], deviceConfigWrites = [], profileTiles = [], debugSymbols = [], "
              "debugRegions = [])\n");
}

// What the tool decodes from the writer's bytes, encoded again by the tool, reads back equal:
// both sides agree on every field, stored invocations and kinds included.
TEST(PackageCapnpTool, ToolRoundTripOfAWrittenPackageReadsBackEqual) {
    const Application app = test::full_application();
    std::vector<std::uint8_t> two = written(app);
    // Writing into a vector that already holds a message must append to it, not replace it.
    ASSERT_THAT(app.write(two), Succeeds());
    const std::string text = tool::decode(QOR_PACKAGE_SCHEMA, "Application", two);
    const std::size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(text.substr(newline + 1), text.substr(0, newline + 1)) << "two appended messages decode alike";
    // These values prove that the sample really contains the edge cases, such as the largest
    // UInt32, 4294967295, and empty data. Without them the equality below could pass on a package
    // that never exercised them.
    for (const char* expected : {"invocations = 1,", "invocations = 2,", "invocations = 4294967295,",
                                 "kind = idle", "kind = partnerBusy", "value = 4294967295",
                                 "physicalTile = 4294967295", "data = \"\""}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }

    // Only the first of the two decoded messages is encoded again, without its newline.
    const std::vector<std::uint8_t> again = tool::encode(QOR_PACKAGE_SCHEMA, "Application", text.substr(0, newline));
    auto read = Application::read(again);
    ASSERT_THAT(read, Succeeds());
    EXPECT_EQ(*read, app);
}

TEST(PackageCapnpTool, HeaderChecks) {
    const LooseLayout layout;
    // Rows that pair two faults or vary one byte fix the order of the checks. Version 6 with a bad
    // target reports the header, while the same target under version 5 reports the UTF-8 error.
    // PackageError::utf8 takes the count of valid bytes and the length of the bad sequence:
    // "qo\xff" gives 2 and 1, and "qor2\xe2\x82" gives 4 and no length, because the text ends
    // inside the sequence.
    const struct {
        const char* name;
        const char* root;
        std::string text;
        PackageError expected;
    } cases[] = {
        {"root data section of one word", "OneWordRoot",
         "(formatVersion = 5, tileMemoryBase = 311296, target = " + tool::text_as_data("qor21") + ")",
         invalid::make<InvalidRule::incompatible_package_header>()},
        {"version 6 with a target that is not UTF-8", "Root", loose_package().replace(1, header().size(), header("qo\xffr21", 6)),
         invalid::make<InvalidRule::incompatible_package_header>()},
        {"target not UTF-8", "Root", loose_package().replace(1, header().size(), header("qo\xffr21")),
         PackageError::utf8(2, 1)},
        {"target ending inside a sequence", "Root", loose_package().replace(1, header().size(), header("qor2\xe2\x82")),
         PackageError::utf8(4, std::nullopt)},
        {"target with a sixth byte", "Root", loose_package().replace(1, header().size(), header("qor21x")),
         invalid::make<InvalidRule::incompatible_package_header>()},
        {"target in other letter case", "Root", loose_package().replace(1, header().size(), header("QOR21")),
         invalid::make<InvalidRule::incompatible_package_header>()},
        {"empty target", "Root", loose_package().replace(1, header().size(), header("")),
         invalid::make<InvalidRule::incompatible_package_header>()},
        {"version 4", "Root", loose_package().replace(1, header().size(), header("qor21", 4)),
         invalid::make<InvalidRule::incompatible_package_header>()},
        {"base 0x4c001", "Root", loose_package().replace(1, header().size(), header("qor21", 5, 0x4c001)),
         invalid::make<InvalidRule::incompatible_package_header>()},
        {"size 0x9c001", "Root", loose_package().replace(1, header().size(), header("qor21", 5, 0x4c000, 0x9c001)),
         invalid::make<InvalidRule::incompatible_package_header>()},
        {"correct header and only two pointers", "TwoPointerRoot", "(" + header() + ")",
         invalid::make<InvalidRule::application_has_no_tiles>()},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(read_loose(layout, c.root, c.text), FailsWithError(c.expected)) << c.name;
    }

    // A target without its closing NUL is a malformed text, not a header mismatch.
    const std::string unterminated =
        "(formatVersion = 5, target = " + tool::text_as_data("qor21", false) + ", tiles = [(physicalTile = 0)])";
    EXPECT_THAT(read_loose(layout, "Root", unterminated), FailsWithKind(PackageError::Kind::Capnp));
}

// The field order of each struct decides which fault wins.
TEST(PackageCapnpTool, DecodingFaults) {
    const LooseLayout layout;
    // This leaves two lists and two structs open, so a row that uses it must end with ")])]" after
    // its step fields.
    const std::string step = "profileTiles = [(physicalTile = 0, steps = [(";
    // The paired rows show that the operation is decoded before the kind, the kind before the
    // kernel, and the kernel before the activities. This is not the ordinal order, where `kind` is
    // @3 and `operation` is @5. The numbers 4 and 3 are the first past the valid step and activity
    // kinds. The last row decodes without fault and is refused only by validation, for its zero
    // invocations.
    const struct {
        const char* name;
        std::string text;
        PackageError expected;
    } cases[] = {
        {"step kind 4", loose_package(step + "kind = 4)])]"), PackageError::schema_enum(4)},
        {"step kind 65535", loose_package(step + "kind = 65535)])]"), PackageError::schema_enum(65535)},
        {"activity kind 3", loose_package(step + "exchangeActivities = [(kind = 2), (kind = 3)])])]"),
         PackageError::schema_enum(3)},
        {"operation not UTF-8 before kind 4",
         loose_package(step + "operation = " + tool::text_as_data("op\x80") + ", kind = 4)])]"),
         PackageError::utf8(2, 1)},
        {"kind 4 before kernel not UTF-8",
         loose_package(step + "kind = 4, kernel = " + tool::text_as_data("\xc0") + ")])]"),
         PackageError::schema_enum(4)},
        {"kernel not UTF-8 before activity kind 3",
         loose_package(step + "kernel = " + tool::text_as_data("\xed\xa0\x80") +
                       ", exchangeActivities = [(kind = 3)])])]"),
         PackageError::utf8(0, 1)},
        {"compiler_version not UTF-8",
         "(" + header().replace(header().find("compilerVersion = ") + 18, tool::text_as_data("0.1.0").size(),
                                tool::text_as_data("0.\xf5")) +
             ", tiles = [(physicalTile = 0)])",
         PackageError::utf8(2, 1)},
        {"host call name not UTF-8", loose_package(exchange_with_calls("(name = " + tool::text_as_data("\xff") + ")")),
         PackageError::utf8(0, 1)},
        {"decoded package fails validation",
         loose_package(exchange_with_calls("(name = " + tool::text_as_data("c") + ", invocations = 0)")),
         invalid::make<InvalidRule::host_call_has_no_invocations>("c")},
    };
    for (const auto& c : cases) EXPECT_THAT(read_loose(layout, "Root", c.text), FailsWithError(c.expected)) << c.name;

    EXPECT_THAT(read_loose(layout, "StructTilesRoot", "(" + header() + ", tiles = (physicalTile = 0))"),
                FailsWithKind(PackageError::Kind::Capnp))
        << "a struct where a list belongs";
}

// Fields beyond a shorter data section take their defaults; a longer one is read normally.
TEST(PackageCapnpTool, ShortAndLongDataSections) {
    LooseLayout one_word_call;
    // Two UInt32 fields make a single data word, so `invocations` lies past the end of the
    // section. It must read as its default of 1, not as 0, which validation would refuse.
    one_word_call.call = "command @0 :UInt32; phases @1 :UInt32; name @2 :Data;";
    auto call = read_loose(one_word_call, "Root", loose_package(exchange_with_calls(
                                                       "(command = 9, phases = 3, name = " + tool::text_as_data("c") + ")")));
    ASSERT_THAT(call, Succeeds());
    ASSERT_EQ(call->host_exchange.calls.size(), 1u);
    EXPECT_EQ(call->host_exchange.calls[0],
              (HostCall{.name = "c", .command = 9, .phases = 3, .invocations = 1}));

    const ProfileStep full{.local_index = 0, .phase = 7, .epoch = 5, .kind = ProfileStepKind::Idle,
                           .exchange_event_cycles = 13};
    const struct {
        const char* name;
        // Replaces the whole body of Step. The first two rows declare no pointers either, so their
        // texts and activities must read as empty. In the last row `extra` occupies a fourth data
        // word, and its value 77 must leave the result equal to `full`.
        std::string step_fields;
        const char* step_text;
        ProfileStep expected;
    } steps[] = {
        {"one data word", "localIndex @0 :UInt32; phase @1 :UInt32;", "localIndex = 0, phase = 7",
         {.local_index = 0, .phase = 7}},
        {"two data words", "localIndex @0 :UInt32; phase @1 :UInt32; epoch @2 :UInt32; kind @3 :UInt16;",
         "localIndex = 0, phase = 7, epoch = 5, kind = 3",
         {.local_index = 0, .phase = 7, .epoch = 5, .kind = ProfileStepKind::Idle}},
        {"three data words", LooseLayout{}.step, "localIndex = 0, phase = 7, epoch = 5, kind = 3, exchangeEventCycles = 13",
         full},
        {"four data words", LooseLayout{}.step + " extra @9 :UInt64;",
         "localIndex = 0, phase = 7, epoch = 5, kind = 3, exchangeEventCycles = 13, extra = 77", full},
    };
    for (const auto& c : steps) {
        // A fresh layout for each row keeps one row's replacement out of the next.
        LooseLayout layout;
        layout.step = c.step_fields;
        auto read = read_loose(layout, "Root",
                               loose_package("profileTiles = [(physicalTile = 0, steps = [(" + std::string(c.step_text) +
                                             ")])]"));
        ASSERT_THAT(read, Succeeds()) << c.name;
        ASSERT_EQ(read->profile_tiles.size(), 1u);
        EXPECT_EQ(read->profile_tiles[0].steps, std::vector<ProfileStep>{c.expected}) << c.name;
    }

    LooseLayout one_word_activity;
    // The 16-bit kind and the 32-bit start fit in one word, so the end cycle is absent and is
    // expected as 0 below.
    one_word_activity.activity = "kind @0 :UInt16; startCycle @1 :UInt32;";
    auto activity = read_loose(one_word_activity, "Root",
                               loose_package("profileTiles = [(physicalTile = 0, steps = [(exchangeActivities = "
                                             "[(kind = 2, startCycle = 4)])])]"));
    ASSERT_THAT(activity, Succeeds());
    EXPECT_EQ(activity->profile_tiles[0].steps[0].exchange_activities,
              (std::vector<ProfileExchangeActivity>{{ProfileExchangeActivityKind::PartnerBusy, 4, 0}}));

    // The root has one data field and one pointer more than the format knows, and both must be
    // ignored.
    auto wide = read_loose(LooseLayout{}, "WideRoot",
                           "(" + header() + ", tiles = [(physicalTile = 0)], extraWord = 99, extraPointer = \"x\")");
    ASSERT_THAT(wide, Succeeds());
    Application expected;
    // Only the tile is set, so the other fields must read just as a default Application holds
    // them.
    expected.tiles = {{.physical_tile = 0}};
    EXPECT_EQ(*wide, expected);
}
