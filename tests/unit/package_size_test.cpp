// package_size: the parts of a file, exact on a message built word by word and summing to the
// file's size on random packages of one segment and of many; each kind of record counted in
// its own part; tile memory figures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <qor_package/package_size.hpp>

#include "package_core.hpp"

#include "support/matchers.hpp"
#include "support/memory_file.hpp"
#include "support/package_fixture.hpp"
#include "support/wire_words.hpp"
#include "support/written.hpp"
#include "support/wyrand.hpp"

using namespace qor_package;
using test::Succeeds;
using test::written;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::map<std::string, std::uint64_t> parts_of(const PackageSize& size) {
    std::map<std::string, std::uint64_t> parts;
    for (const SizePart& part : size.parts) parts[part.name] = part.bytes;
    return parts;
}

PackageSize size_of(std::span<const std::uint8_t> bytes, ProfilePlans plans = ProfilePlans::decoded) {
    const auto view = PackageView::read(bytes, plans);
    EXPECT_THAT(view, Succeeds());
    auto size = package_size(*view);
    EXPECT_THAT(size, Succeeds());
    return *size;
}

std::uint64_t sum_of_parts(const PackageSize& size) {
    std::uint64_t sum = 0;
    for (const SizePart& part : size.parts) sum += part.bytes;
    return sum;
}

// A valid package drawn from `rng`: the fixture's records with tiles of random segments (some
// large enough to spread the message over several segments) and random debug symbols.
Application random_package(test::Wyrand& rng) {
    Application app = test::full_application();
    const std::uint32_t tiles = rng.below_u32(6);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        TileImage tile{.physical_tile = 10 + t};
        std::uint32_t address = tile_memory_base;
        const std::uint32_t segments = rng.below_u32(4);
        for (std::uint32_t s = 0; s < segments; ++s) {
            address += rng.below_u32(0x1000);
            const std::uint32_t size = 1 + rng.below_u32(rng.coin_even() ? 64 : 0x4000);
            tile.segments.push_back({.address = address,
                                     .memory_size = size,
                                     .data = Bytes(rng.below_u32(size + 1), static_cast<std::uint8_t>(s)),
                                     .flags = s});
            address += size;
        }
        app.tiles.push_back(std::move(tile));
    }
    const std::uint32_t symbols = rng.below_u32(5);
    for (std::uint32_t i = 0; i < symbols; ++i) {
        app.debug_symbols.push_back({.name = std::string(1 + rng.below_u32(20), 'a'), .address = i});
    }
    return app;
}

}  // namespace

// A package written word by word: the root, a tile with one segment, an object two pointers
// share, one that overlaps another, words no pointer reaches, and bytes after the message.
TEST(PackageSize, CountsEveryWordOnceInItsPart) {
    test::WireWords m;
    const std::size_t root = m.alloc(14);  // 2 data words, 12 pointers
    m.set_struct_pointer(0, root, 2, 12);
    m.set_u32(root, 0, package_format_version);
    m.set_u32(root, 4, tile_memory_base);
    m.set_u32(root, 8, tile_memory_size);
    const std::size_t target = m.set_text(root + 3, "qor21");                     // 1 word
    m.set_list_pointer(root + 2, target, test::ListElement::byte, 6);              // compiler_version: the same
    const std::size_t tile = m.new_struct_list(root + 4, 1, 2, 1);                 // tag + 3 words
    m.set_u32(tile, 0, 9);
    const std::size_t segment = m.new_struct_list(tile + 2, 1, 2, 1);              // tag + 3 words
    m.set_u32(segment, 0, tile_memory_base);
    m.set_u32(segment, 4, 0x100);
    m.new_bytes(segment + 2, std::string(9, 'x'), false);                          // 2 words
    const std::size_t symbols = m.new_struct_list(root + 12, 2, 1, 1);             // tag + 4 words
    const std::size_t unreferenced = m.alloc(3);
    m.set_text(symbols + 1, "main");                                               // 1 word
    m.set_text(symbols + 3, "a longer name");                                      // 2 words
    // An entry point named by the last unreferenced word and "main": entry points come first.
    const std::size_t entry = m.new_struct_list(root + 9, 1, 1, 1);                // tag + 2 words
    m.set_list_pointer(entry + 1, unreferenced + 2, test::ListElement::byte, 13);  // 2 words
    Bytes bytes = m.framed();
    bytes.insert(bytes.end(), 5, 0xee);

    const PackageSize size = size_of(bytes);
    EXPECT_EQ(size.file_bytes, bytes.size());
    EXPECT_EQ(parts_of(size), (std::map<std::string, std::uint64_t>{{"header", 8 * 15},
                                                                     {"segment_records", 8 * 8},
                                                                     {"segment_data", 8 * 2},
                                                                     {"bindings", 0},
                                                                     {"host_exchange", 0},
                                                                     {"entry_points", 8 * 5},
                                                                     {"device_config_writes", 0},
                                                                     {"profile_plan", 0},
                                                                     {"debug", 8 * 7},
                                                                     {"framing", 8 * 2},
                                                                     {"unreferenced", 8 * 2},
                                                                     {"trailing", 5}}));
    EXPECT_EQ(sum_of_parts(size), bytes.size());
}

// The message layer places no empty object: its pointer may lead outside the message.
TEST(PackageSize, EmptyObjectsLeadAnywhere) {
    test::WireWords m;
    const std::size_t root = test::package_root(m);
    const std::size_t tile = m.new_struct_list(root + 4, 1, 2, 1);
    m.set_u32(m.new_struct_list(tile + 2, 1, 2, 1), 0, tile_memory_base);
    m.words[root + 5] = test::list_pointer(root + 5, root + 5 + 1000000, test::ListElement::void_, 0);  // inputs
    m.words[root + 8] = test::struct_pointer(root + 8, root + 8 + 500000, 0, 0);                     // host_exchange
    const Bytes bytes = m.framed();
    const PackageSize size = size_of(bytes);
    EXPECT_EQ(sum_of_parts(size), bytes.size());
    EXPECT_EQ(parts_of(size).at("unreferenced"), 0u);
}

TEST(PackageSize, PartsSumToTheFileOnRandomPackages) {
    test::Wyrand rng(0x73697a65);
    bool several_segments = false;
    for (int i = 0; i < 40; ++i) {
        const Bytes bytes = written(random_package(rng));
        const PackageSize size = size_of(bytes);
        EXPECT_EQ(sum_of_parts(size), bytes.size()) << "package " << i;
        // The plans checked where they lie are counted whole, as the walk counts them.
        EXPECT_EQ(parts_of(size_of(bytes, ProfilePlans::in_message)), parts_of(size)) << "package " << i;
        const auto parts = parts_of(size);
        EXPECT_EQ(parts.at("unreferenced"), 0u) << "package " << i;
        EXPECT_EQ(parts.at("trailing"), 0u) << "package " << i;
        // One segment's table is one word; more segments take more, and far pointers' pads.
        several_segments |= parts.at("framing") > 16;
    }
    EXPECT_TRUE(several_segments);

    const Bytes bytes = written(test::multi_segment_application());
    const test::MemoryFile file(bytes);
    const auto mapped = PackageView::map_file(file.path());
    ASSERT_THAT(mapped, Succeeds());
    const auto size = package_size(*mapped);
    ASSERT_THAT(size, Succeeds());
    EXPECT_EQ(sum_of_parts(*size), bytes.size());
    EXPECT_EQ(parts_of(*size).at("segment_data"), 40u * (0x4000 + 0x2000));
}

// Plans whose check found no two of their objects (landing pads included) sharing a word are
// counted as the runs of words they fill, wherever those lie; plans that share an object, or
// lie under an earlier part, are walked: the parts are the walk's either way.
TEST(PackageSize, CheckedPlansCountAsTheWalkCountsThem) {
    enum class Layout { in_order, through_pad, pad_after, shared_text, under_segment_data };
    struct Case {
        Layout layout;
        bool runs;  // whether the view's check found the runs
    };
    for (const Case c : {Case{Layout::in_order, true}, Case{Layout::through_pad, true}, Case{Layout::pad_after, true},
                         Case{Layout::shared_text, false}, Case{Layout::under_segment_data, true}}) {
        test::WireWords m;
        const std::size_t root = test::package_root(m);
        const std::size_t tile = m.new_struct_list(root + 4, 1, 2, 1);
        m.set_u32(tile, 0, 9);
        const std::size_t segment = m.new_struct_list(tile + 2, 1, 2, 1);
        m.set_u32(segment, 0, tile_memory_base);
        m.set_u32(segment, 4, 0x1000);
        const std::size_t plan = m.new_struct_list(root + 11, 1, 1, 1);
        m.set_u32(plan, 0, 9);
        // The steps' list pointer stands in a landing pad before the list, or after its texts.
        const std::size_t pad = c.layout == Layout::through_pad ? m.alloc(1) : 0;
        const std::size_t steps = m.new_struct_list(plan + 1, 2, 3, 4);  // tag + 14 words
        std::size_t first_operation = 0;
        for (std::uint32_t k = 0; k < 2; ++k) {
            const std::size_t step = steps + k * 7;
            m.set_u32(step, 0, k);
            const std::size_t operation = m.set_text(step + 3, "op");
            if (k == 0) first_operation = operation;
            m.set_text(step + 4, "kernel");
        }
        if (c.layout == Layout::through_pad || c.layout == Layout::pad_after) {
            const std::size_t at = c.layout == Layout::through_pad ? pad : m.alloc(1);
            m.set_list_pointer(at, steps - 1, test::ListElement::composite, 14);
            m.words[plan + 1] = test::far_pointer(0, at);
        }
        if (c.layout == Layout::shared_text) {
            m.set_list_pointer(steps + 7 + 3, first_operation, test::ListElement::byte, 3);
        }
        if (c.layout == Layout::under_segment_data) {
            // The walk counts the steps' list as segment data and never reaches their texts.
            m.set_list_pointer(segment + 2, steps - 1, test::ListElement::byte, 15 * 8);
        }
        const Bytes bytes = m.framed();
        const auto view = PackageView::read(bytes, ProfilePlans::in_message);
        ASSERT_THAT(view, Succeeds());
        EXPECT_EQ(PackageViewAccess::plan_words(*view) != nullptr, c.runs) << static_cast<int>(c.layout);
        const auto size = package_size(*view);
        ASSERT_THAT(size, Succeeds());
        const auto walked = parts_of(size_of(bytes));
        EXPECT_EQ(parts_of(*size), walked) << static_cast<int>(c.layout);
        EXPECT_EQ(sum_of_parts(*size), bytes.size());
        if (c.layout == Layout::under_segment_data) {
            EXPECT_EQ(walked.at("unreferenced"), 8u * 4);
        }
    }

    // A writer's plans over several segments, reached through landing pads.
    Application app = test::full_application();
    std::vector<ProfileStep>& steps = app.profile_tiles.front().steps;
    for (std::uint32_t k = static_cast<std::uint32_t>(steps.size()); k < 8000; ++k) {
        steps.push_back(steps[k % 4]);
        steps.back().local_index = k;
    }
    const Bytes bytes = written(app);
    const auto view = PackageView::read(bytes, ProfilePlans::in_message);
    ASSERT_THAT(view, Succeeds());
    const PlanWords* runs = PackageViewAccess::plan_words(*view);
    ASSERT_NE(runs, nullptr);
    EXPECT_TRUE(std::ranges::any_of(*runs, [](const WordRun& run) { return run.pads != 0; }));
    const auto size = package_size(*view);
    ASSERT_THAT(size, Succeeds());
    EXPECT_EQ(parts_of(*size), parts_of(size_of(bytes)));
}

// Adding one record of a kind grows that kind's part alone, by the words the record takes.
TEST(PackageSize, EachKindOfRecordCountsInItsPart) {
    struct Case {
        const char* part;
        std::function<void(Application&)> add;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases{
        {"segment_records",
         [](Application& app) { app.tiles[1].segments.push_back({.address = 0x60000, .memory_size = 4}); }, 3 * 8},
        {"segment_data", [](Application& app) { app.tiles[1].segments[0].data.resize(9); }, 8},
        {"bindings", [](Application& app) { app.weights.push_back({.name = "v", .dtype = "u8"}); },
         4 * 8 + 8 + 8 + 8},  // struct, name, dtype, an empty slice list's tag (an empty shape has no words)
        {"host_exchange", [](Application& app) { app.host_exchange.pages.push_back({.index = 6}); }, 2 * 8},
        {"entry_points", [](Application& app) { app.entry_points.push_back({.name = "second"}); }, 2 * 8 + 8},
        {"device_config_writes", [](Application& app) { app.device_config_writes.push_back({.offset = 8}); }, 8},
        {"profile_plan",
         [](Application& app) { app.profile_tiles[1].steps.push_back({.local_index = 0}); },
         7 * 8 + 2 * 8 + 2 * 8},  // struct, two empty texts (their NUL), two empty lists' tags
        {"debug", [](Application& app) { app.debug_regions.push_back({.size = 1, .name = "r2"}); }, 3 * 8 + 8},
    };
    const Application base = test::full_application();
    const auto base_parts = parts_of(size_of(written(base)));
    for (const Case& c : cases) {
        Application app = base;
        c.add(app);
        auto parts = parts_of(size_of(written(app)));
        EXPECT_EQ(parts.at(c.part) - base_parts.at(c.part), c.bytes) << c.part;
        parts[c.part] = base_parts.at(c.part);
        EXPECT_EQ(parts, base_parts) << c.part;
    }
}

TEST(PackageSize, TileMemoryFiguresFullestFirst) {
    Application app = test::full_application();
    app.tiles.push_back({.physical_tile = 5,
                         .segments = {{.address = 0x4c200, .memory_size = 0x100, .data = Bytes(8)},
                                      {.address = 0x4c000, .memory_size = 0x100},
                                      {.address = 0xe7000, .memory_size = 0x1000, .data = Bytes(0x10)}}});
    const PackageSize size = size_of(written(app));
    ASSERT_EQ(size.tiles.size(), 3u);
    EXPECT_EQ(size.tiles[0], (TileMemory{.physical_tile = 5,
                                         .used_bytes = 0x1200,
                                         .free_bytes = tile_memory_size - 0x1200,
                                         .largest_free_bytes = 0xe7000 - 0x4c300,
                                         .data_bytes = 0x18,
                                         .segments = 3}));
    // The fixture's tiles: 0x40 bytes at the window's start; 0x14 bytes in two ranges.
    EXPECT_EQ(size.tiles[1].physical_tile, 0u);
    EXPECT_EQ(size.tiles[1].largest_free_bytes, tile_memory_size - 0x40);
    EXPECT_EQ(size.tiles[2].physical_tile, 0xffffffffu);
    EXPECT_EQ(size.tiles[2].used_bytes, 0x14u);
    EXPECT_EQ(size.tiles[2].largest_free_bytes, tile_memory_end - 0x50004);
    EXPECT_EQ(size.device, (DeviceMemory{.tiles = 3,
                                         .window_bytes = 3 * std::uint64_t{tile_memory_size},
                                         .used_bytes = 0x1200 + 0x40 + 0x14,
                                         .free_bytes = 3 * std::uint64_t{tile_memory_size} - 0x1254,
                                         .data_bytes = 0x18 + 3 + 8,
                                         .segments = 7}));
}
