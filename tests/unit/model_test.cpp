// Records: the empty application, equality, deep copies and the diagnostic text form.
#include <gtest/gtest.h>

#include <sstream>

#include <qor_package/model.hpp>

#include "sample.hpp"

using namespace qor_package;

namespace {

// Renders a value through its stream operator, so the expected texts below pin exactly what
// operator<< prints for each record.
template <class T>
std::string shown(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

TEST(Model, EmptyApplication) {
    const Application empty;
    EXPECT_EQ(empty.compiler_version, "0.1.0");
    EXPECT_TRUE(empty.tiles.empty());
    EXPECT_EQ(empty, Application{});
    EXPECT_EQ(empty.host_exchange, HostExchange{});
}

TEST(Model, SampleDiffersFromEmptyInTilesOnly) {
    Application sample = tests::sample();
    EXPECT_EQ(sample, tests::sample());
    EXPECT_NE(sample, Application{});
    // Removing the tiles must leave a default application, which fails if the sample sets a field
    // outside its tiles.
    sample.tiles.clear();
    EXPECT_EQ(sample, Application{});
}

TEST(Model, ListOrderMatters) {
    Application a = tests::sample();
    // The added tile differs from the sample's tile 0, so the swap below really changes the list.
    // Two equal tiles would make the comparison meaningless.
    a.tiles.push_back({.physical_tile = 1});
    Application b = a;
    std::swap(b.tiles[0], b.tiles[1]);
    EXPECT_NE(a, b);
    a.host_exchange.attach_order = {0, 1};
    // Copying again undoes the tile swap, so the attach order is the only difference left between
    // the two.
    b = a;
    b.host_exchange.attach_order = {1, 0};
    EXPECT_NE(a, b);
}

TEST(Model, SampleEqualityIncludesTheCopiedStep) {
    const ProfileStep step{.local_index = 0, .operation = "op", .metadata = {{"reason", "x"}}};
    CycleSample a{.step = step, .start_cycle = 1, .end_cycle = 2};
    CycleSample b = a;
    EXPECT_EQ(a, b);
    // Changes one value two levels down, in the metadata of the copied step, to show that equality
    // descends into nested lists.
    b.step.metadata[0].value = "y";
    EXPECT_NE(a, b);
}

TEST(Model, CopiesAreDeep) {
    TileProfilePlan plan{.physical_tile = 0, .steps = {{.local_index = 0, .operation = "op"}}};
    const CycleSample sample{.step = plan.steps[0], .start_cycle = 1, .end_cycle = 2};
    // The sample took its step before this change. If it shared storage with the plan, it would
    // now read "changed".
    plan.steps[0].operation = "changed";
    EXPECT_EQ(sample.step.operation, "op");
}

TEST(Model, DiagnosticForm) {
    EXPECT_EQ(shown(tests::sample().tiles[0].segments[0]),
              "Segment { address: 311296, memory_size: 8, data: [1, 2, 3, 4], flags: 5 }");
    EXPECT_EQ(shown(ProfileExchangeActivity{.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 1}),
              "ProfileExchangeActivity { kind: PartnerBusy, start_cycle: 1, end_cycle: 0 }");
    // The printed text holds a backslash before each quote and a backslash followed by n for the
    // line break; the literal doubles those backslashes for C++.
    EXPECT_EQ(shown(ProfileMetadata{.name = "say \"hi\"\n", .value = ""}),
              "ProfileMetadata { name: \"say \\\"hi\\\"\\n\", value: \"\" }");
    EXPECT_EQ(shown(DebugRegion{.physical_tile = 0xFFFFFFFF, .address = 0, .size = 8, .name = "r"}),
              "DebugRegion { physical_tile: 4294967295, address: 0, size: 8, name: \"r\" }");
    EXPECT_EQ(shown(ProfileReport{.clock_hz = 5}), "ProfileReport { clock_hz: 5, tiles: [] }");
    EXPECT_EQ(shown(Application{}),
              "Application { compiler_version: \"0.1.0\", tiles: [], inputs: [], outputs: [], weights: [], "
              "host_exchange: HostExchange { startup_mark: 0, command_page: 0, command_offset: 0, pages: [], "
              "attach_order: [], calls: [] }, entry_points: [], device_config_writes: [], profile_tiles: [], "
              "debug_symbols: [], debug_regions: [] }");
}

TEST(Model, DiagnosticFormEscapesBytesThatAreNotUtf8) {
    // The length 3 covers the bytes 61, ff and 01. Byte ff can never occur in UTF-8, while 01 is
    // valid UTF-8 but a control character; both come out as hex escapes.
    EXPECT_EQ(shown(DebugSymbol{.name = std::string("a\xff\x01", 3), .address = 1}),
              "DebugSymbol { name: \"a\\xff\\x01\", address: 1 }");
}
