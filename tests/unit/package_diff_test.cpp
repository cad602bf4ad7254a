// diff: edits of every kind found exactly, in owned packages and in views (of bytes and of
// mapped files); keyed lists paired by key, their order, repeated keys; equal records the
// same whatever the bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <qor_package/package_diff.hpp>
#include <qor_package/package_view.hpp>

#include "support/matchers.hpp"
#include "support/memory_file.hpp"
#include "support/package_fixture.hpp"
#include "support/written.hpp"

using namespace qor_package;
using test::Succeeds;
using test::written;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Each test builds a package, edits a copy, and compares the diff with a hand-written list of
// changes. The small builders make expected values in the shape diff reports them, and the edit
// table pairs one edit of the base package with the changes it must give. The first test runs that
// table through owned packages, views of bytes and views of mapped files, so one expected list
// serves all three. Expected lists are compared as whole vectors, so the order of the changes
// counts as well as their content.
constexpr std::uint64_t u32_max = 0xffffffff;

DiffValue number(std::uint64_t value) { return {value}; }
DiffValue text(std::string value) { return {std::move(value)}; }
DiffValue list(std::vector<DiffValue> values) { return {std::move(values)}; }
DiffValue record(std::vector<DiffMember> members) { return {std::move(members)}; }
// Segment data stands in a change as a record holding only its length. Two blocks of four bytes
// therefore look the same here, and only differing_bytes and first_difference tell them apart.
DiffValue byte_size(std::uint64_t size) { return record({{"size", number(size)}}); }

// Leaves the change kind and the byte counts at their defaults, so it fits a value present on both
// sides. Added, removed and segment data entries are spelled out with their own fields instead.
PackageChange changed(std::vector<PathStep> path, DiffValue old_value, DiffValue new_value) {
    return {.path = std::move(path), .old_value = std::move(old_value), .new_value = std::move(new_value)};
}

// The entry point and the command and diagnostic addresses are left unset and are expected to read
// as 0. The data is shorter than the memory size, 4 bytes against 8, so the two fields cannot be
// mistaken for each other.
TileImage small_tile(std::uint32_t number) {
    return {.physical_tile = number,
            .segments = {{.address = 0x4c000, .memory_size = 8, .data = {1, 2, 3, 4}, .flags = 5}}};
}

// Mirrors small_tile field by field, in the order diff lists them; a change to either function
// needs the same change in the other.
DiffValue small_tile_value(std::uint32_t physical_tile) {
    const DiffValue segment = record({{"address", number(0x4c000)},
                                      {"memory_size", number(8)},
                                      {"data", byte_size(4)},
                                      {"flags", number(5)}});
    return record({{"physical_tile", number(physical_tile)},
                   {"entry_point", number(0)},
                   {"command_address", number(0)},
                   {"diagnostic_address", number(0)},
                   {"segments", list({segment})}});
}

// Every field of every record set, tile 7 after the fixture's two, and a second output.
Application base() {
    Application app = test::full_application();
    // Must stay the last tile: the removal case pops the back and expects tile 7 to go.
    app.tiles.push_back(small_tile(7));
    // Gives the output-order case a second element to swap with the fixture's own.
    app.outputs.push_back({.name = "extra", .dtype = "u8"});
    return app;
}

struct EditCase {
    const char* name;
    std::function<void(Application&)> edit;
    // In the order diff reports them, which need not be the order in which the edit makes them.
    std::vector<PackageChange> expected;
};

// Path to a field of the first segment of the first tile. Both steps are keys, not indexes: the
// tile's physical number, which is u32_max in the fixture, and the segment's address. With "data"
// it gives tiles, 4294967295, segments, 0x4c000, data.
std::vector<PathStep> first_segment(std::vector<PathStep> more) {
    std::vector<PathStep> path{"tiles", u32_max, "segments", std::uint64_t{0x4c000}};
    path.insert(path.end(), more.begin(), more.end());
    return path;
}

const std::vector<EditCase>& edit_cases() {
    // Bytes that only one side has count as differing: growing data from 4 to 7 bytes gives 3
    // differing bytes, the first at offset 4, though the new ones are zero.
    static const std::vector<EditCase> cases{
        {"one byte of segment data",
         [](Application& app) { app.tiles[0].segments[0].data[2] ^= 0x40; },
         {{.path = first_segment({"data"}),
           .old_value = byte_size(4),
           .new_value = byte_size(4),
           .differing_bytes = 1,
           .first_difference = 2}}},
        {"segment data grown, the common bytes equal",
         [](Application& app) { app.tiles[0].segments[0].data.resize(7, 0); },
         {{.path = first_segment({"data"}),
           .old_value = byte_size(4),
           .new_value = byte_size(7),
           .differing_bytes = 3,
           .first_difference = 4}}},
        {"a segment's size",
         [](Application& app) { app.tiles[0].segments[0].memory_size = 32; },
         {changed(first_segment({"memory_size"}), number(16), number(32))}},
        {"a tile added",
         [](Application& app) { app.tiles.push_back(small_tile(8)); },
         {{.path = {"tiles", std::uint64_t{8}}, .change = ChangeKind::added, .new_value = small_tile_value(8)}}},
        {"a tile removed",
         [](Application& app) { app.tiles.pop_back(); },
         {{.path = {"tiles", std::uint64_t{7}}, .change = ChangeKind::removed, .old_value = small_tile_value(7)}}},
        {"a binding's shape: one dimension changed, one added",
         [](Application& app) {
             // Dimensions have no key, so they pair by index: 3 becomes 4 at index 1.
             app.inputs[0].shape[1] = 4;
             // The fixture's shape has three dimensions, so this one lands at index 3 and has no
             // partner in the old package.
             app.inputs[0].shape.push_back(9);
         },
         {changed({"inputs", "in", "shape", std::uint64_t{1}}, number(3), number(4)),
          {.path = {"inputs", "in", "shape", std::uint64_t{3}}, .change = ChangeKind::added, .new_value = number(9)}}},
        {"a host call's invocations and one of its slices",
         [](Application& app) {
             // The later call is edited first, yet the expected list begins with the earlier one:
             // changes follow the order of the records. Calls are found by name, their inputs by
             // index.
             app.host_exchange.calls[1].invocations = 3;
             app.host_exchange.calls[0].inputs[1].size = 4;
         },
         {changed({"host_exchange", "calls", "call", "inputs", std::uint64_t{1}, "size"}, number(0), number(4)),
          changed({"host_exchange", "calls", "twice", "invocations"}, number(2), number(3))}},
        {"a debug symbol's address",
         [](Application& app) { app.debug_symbols[0].address = 0x4c010; },
         {changed({"debug_symbols", "sym", "address"}, number(u32_max), number(0x4c010))}},
        {"the compiler version",
         [](Application& app) { app.compiler_version = "qorc 10"; },
         {changed({"compiler_version"}, text("qorc 9.9 – ünïcode"), text("qorc 10"))}},
        {"a step's kind",
         [](Application& app) { app.profile_tiles[0].steps[2].kind = ProfileStepKind::Idle; },
         {changed({"profile_tiles", std::uint64_t{0}, "steps", std::uint64_t{2}, "kind"}, {EnumerantValue{"Compute"}},
                  {EnumerantValue{"Idle"}})}},
        {"an entry point renamed: one removed, one added",
         [](Application& app) { app.entry_points[0].name = "start"; },
         {{.path = {"entry_points", "main"},
           .change = ChangeKind::removed,
           .old_value = record({{"name", text("main")}, {"command", number(u32_max)}, {"external_syncs", number(1)}})},
          {.path = {"entry_points", "start"},
           .change = ChangeKind::added,
           .new_value =
               record({{"name", text("start")}, {"command", number(u32_max)}, {"external_syncs", number(1)}})}}},
        {"two outputs' order",
         [](Application& app) { std::swap(app.outputs[0], app.outputs[1]); },
         {changed({"outputs"}, list({text("profile.cycles"), text("extra")}),
                  list({text("extra"), text("profile.cycles")}))}},
        {"tiles in another order, one of them changed",
         [](Application& app) {
             // A new order is one change on the list itself, with the keys before and after as its
             // values; the moved tiles are not reported as removed and added.
             std::swap(app.tiles[0], app.tiles[2]);
             // After the swap index 0 holds tile 7. It is paired with the old tile 7 by key, so
             // only its entry point differs.
             app.tiles[0].entry_point = 0x4c040;
         },
         {changed({"tiles"}, list({number(u32_max), number(0), number(7)}),
                  list({number(7), number(0), number(u32_max)})),
          changed({"tiles", std::uint64_t{7}, "entry_point"}, number(0), number(0x4c040))}},
    };
    return cases;
}

}  // namespace

TEST(PackageDiff, FindsExactlyEachEditInOwnedPackagesAndViews) {
    const Application old_package = base();
    const Bytes old_bytes = written(old_package);
    const test::MemoryFile old_file(old_bytes);
    const auto old_view = PackageView::read(old_bytes);
    const auto old_mapped = PackageView::map_file(old_file.path());
    ASSERT_THAT(old_view, Succeeds());
    ASSERT_THAT(old_mapped, Succeeds());
    for (const EditCase& edit : edit_cases()) {
        // A fresh copy for each case, so edits do not pile up.
        Application new_package = old_package;
        edit.edit(new_package);
        EXPECT_EQ(diff(old_package, new_package), edit.expected) << edit.name;
        // Swapping the sides turns added into removed and exchanges old and new values, so only
        // the number of changes is compared.
        EXPECT_EQ(diff(new_package, old_package).size(), edit.expected.size()) << edit.name << " (reversed)";

        const Bytes new_bytes = written(new_package);
        const test::MemoryFile new_file(new_bytes);
        const auto new_view = PackageView::read(new_bytes);
        const auto new_mapped = PackageView::map_file(new_file.path());
        // The views are dereferenced below, so a failed read ends the test here, with the
        // remaining cases not run.
        ASSERT_THAT(new_view, Succeeds()) << edit.name;
        ASSERT_THAT(new_mapped, Succeeds()) << edit.name;
        EXPECT_EQ(diff(*old_view, *new_view), edit.expected) << edit.name << " (views)";
        // Mapped files give back the compared pages: a second comparison reads them again.
        EXPECT_EQ(diff(*old_mapped, *new_mapped), edit.expected) << edit.name << " (mapped)";
        EXPECT_EQ(diff(*old_mapped, *new_mapped), edit.expected) << edit.name << " (mapped, again)";
    }
}

TEST(PackageDiff, EqualRecordsAreTheSameWhateverTheirBytes) {
    const Application app = base();
    EXPECT_TRUE(diff(app, Application(app)).empty());
    // The same message with bytes after it, and at an offset that is not 8-byte aligned (read
    // from a copy), against the plain message mapped from a file.
    const Bytes bytes = written(app);
    Bytes trailing = bytes;
    trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
    // One leading byte moves the message to index 1 of the buffer; the subspan below skips it
    // again, so the reader gets the same bytes from an odd address.
    Bytes shifted(1);
    shifted.insert(shifted.end(), bytes.begin(), bytes.end());
    const test::MemoryFile file(bytes);
    const auto plain = PackageView::map_file(file.path());
    const auto with_trailing = PackageView::read(trailing);
    const auto unaligned = PackageView::read(std::span(shifted).subspan(1));
    ASSERT_THAT(plain, Succeeds());
    ASSERT_THAT(with_trailing, Succeeds());
    ASSERT_THAT(unaligned, Succeeds());
    EXPECT_TRUE(diff(*plain, *with_trailing, [](const PackageChange&) { return true; }));
    EXPECT_TRUE(diff(*plain, *unaligned).empty());
}

TEST(PackageDiff, KeysThatRepeatPairElementsByPosition) {
    Application old_package = base();
    old_package.debug_symbols = {{.name = "dup", .address = 1}, {.name = "dup", .address = 2}};
    Application new_package = old_package;
    // The path to this edit uses index 1, not "dup", since the name no longer picks out one
    // element. Index 0 is equal on both sides and gives no change.
    new_package.debug_symbols[1].address = 3;
    // The third element has no old partner at index 2, so it is reported as added there.
    new_package.debug_symbols.push_back({.name = "dup", .address = 4});
    EXPECT_EQ(diff(old_package, new_package),
              (std::vector<PackageChange>{
                  changed({"debug_symbols", std::uint64_t{1}, "address"}, number(2), number(3)),
                  {.path = {"debug_symbols", std::uint64_t{2}},
                   .change = ChangeKind::added,
                   .new_value = record({{"name", text("dup")}, {"address", number(4)}})}}));
}

TEST(PackageDiff, ASinkEndsTheComparison) {
    const Application old_package = base();
    Application new_package = old_package;
    new_package.compiler_version = "other";
    // The second difference, which the sink must not be shown.
    new_package.debug_symbols.clear();
    int seen = 0;
    EXPECT_FALSE(diff(old_package, new_package, [&](const PackageChange&) {
        ++seen;
        return false;
    }));
    EXPECT_EQ(seen, 1);
    // Without a sink both changes come back, which shows that the count of 1 above comes from
    // stopping early.
    EXPECT_EQ(diff(old_package, new_package).size(), 2u);
}
