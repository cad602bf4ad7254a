// Tile images: layout from the lowest segment address, zero fill, lookup failures, packages
// that validation rejects, and the trace event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <qor_package/log.hpp>
#include <qor_package/model.hpp>

#include "sample.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"

using namespace qor_package;
using qor_package::test::FailsWith;
using qor_package::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

namespace {

using Bytes = std::vector<std::uint8_t>;

Application with_tile(std::uint32_t physical_tile, std::vector<Segment> segments) {
    Application app;
    app.tiles.push_back({.physical_tile = physical_tile, .segments = std::move(segments)});
    return app;
}

}  // namespace

TEST(TileImage, SampleImageAndUnknownTile) {
    const Application app = tests::sample();
    EXPECT_THAT(app.tile_image(0), ::testing::Optional(ElementsAre(1, 2, 3, 4, 0, 0, 0, 0)));
    EXPECT_THAT(app.tile_image(1), FailsWith("unknown tile 1"));
    EXPECT_THAT(app.tile_image(0xffffffff), FailsWith("unknown tile 4294967295"));
}

// The lowest segment is listed second: it sets the load base, the other lies 0x100 above it.
TEST(TileImage, LoadBaseFromLaterSegmentAndZeroGaps) {
    const Bytes high{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
    const Application app = with_tile(0, {{.address = 0x4c100, .memory_size = 8, .data = high},
                                          {.address = 0x4c000, .memory_size = 4, .data = {0x11, 0x22}}});
    const auto image = app.tile_image(0);
    ASSERT_TRUE(image.has_value());
    Bytes expected(0x108, 0);
    expected[0] = 0x11;
    expected[1] = 0x22;
    std::copy(high.begin(), high.end(), expected.begin() + 0x100);
    EXPECT_EQ(*image, expected);
}

// Segments listed in address order are assembled front to back, others into a zero-filled
// image; both must give the same bytes, gaps and memory beyond the data zero.
TEST(TileImage, SameImageWhateverTheSegmentOrder) {
    std::vector<Segment> segments{{.address = 0x4c000, .memory_size = 4, .data = {1, 2}},
                                  {.address = 0x4c004, .memory_size = 2},
                                  {.address = 0x4c008, .memory_size = 8, .data = {3, 4, 5}},
                                  {.address = 0x4c010},
                                  {.address = 0x4c020, .memory_size = 6, .data = {6, 7, 8, 9}}};
    Bytes expected(0x26, 0);
    expected[0] = 1;
    expected[1] = 2;
    expected[8] = 3;
    expected[9] = 4;
    expected[10] = 5;
    for (std::uint8_t i = 0; i < 4; ++i) expected[0x20 + i] = static_cast<std::uint8_t>(6 + i);

    EXPECT_THAT(with_tile(0, segments).tile_image(0), ::testing::Optional(expected));
    std::reverse(segments.begin(), segments.end());
    EXPECT_THAT(with_tile(0, segments).tile_image(0), ::testing::Optional(expected));
}

TEST(TileImage, MemoryBeyondDataIsZero) {
    const Application app = with_tile(2, {{.address = 0x4c010, .memory_size = 6, .data = {9}},
                                          {.address = 0x4c000, .memory_size = 2, .data = {7, 8}}});
    EXPECT_THAT(app.tile_image(2),
                ::testing::Optional(ElementsAre(7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0)));
}

TEST(TileImage, ZeroSizeSegmentsSetBaseAndSize) {
    // A size-0 segment below the others moves the load base down.
    EXPECT_THAT(with_tile(0, {{.address = 0x4c004, .memory_size = 2, .data = {5, 6}}, {.address = 0x4c000}})
                    .tile_image(0),
                ::testing::Optional(ElementsAre(0, 0, 0, 0, 5, 6)));
    // A size-0 segment above the others stretches the image up to its address.
    EXPECT_THAT(with_tile(0, {{.address = 0x4c000, .memory_size = 1, .data = {5}}, {.address = 0x4c004}})
                    .tile_image(0),
                ::testing::Optional(ElementsAre(5, 0, 0, 0)));
    // Only size-0 segments: an empty image, not an error.
    EXPECT_THAT(with_tile(0, {{.address = 0x4c000}}).tile_image(0), ::testing::Optional(IsEmpty()));
    EXPECT_THAT(with_tile(0, {{.address = 0xe8000}, {.address = 0xe8000}}).tile_image(0),
                ::testing::Optional(IsEmpty()));
}

TEST(TileImage, TileWithoutSegments) {
    Application app = tests::sample();
    app.tiles.push_back({.physical_tile = 3});
    EXPECT_THAT(app.tile_image(3), FailsWith("tile has no loadable segments"));
    EXPECT_TRUE(app.tile_image(0).has_value());
}

TEST(TileImage, FirstOfDuplicateTilesIsUsed) {
    Application app = tests::sample();
    app.tiles.push_back({.physical_tile = 0, .segments = {{.address = 0x4c000, .memory_size = 2, .data = {9, 9}}}});
    EXPECT_THAT(app.tile_image(0), ::testing::Optional(ElementsAre(1, 2, 3, 4, 0, 0, 0, 0)));
    // An empty first entry is used too, even though a later one has segments.
    app.tiles.insert(app.tiles.begin(), TileImage{.physical_tile = 0});
    EXPECT_THAT(app.tile_image(0), FailsWith("tile has no loadable segments"));
}

TEST(TileImage, FullWindow) {
    const Application app =
        with_tile(0, {{.address = tile_memory_base, .memory_size = tile_memory_size, .data = {1}},
                      {.address = tile_memory_end - 1, .memory_size = 1, .data = {2}}});
    const auto image = app.tile_image(0);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->size(), tile_memory_size);
    EXPECT_EQ(image->front(), 1);
    EXPECT_EQ(image->back(), 2);
}

// Packages that validation rejects still never make the image code write outside its buffer.
TEST(TileImage, PackagesValidationRejects) {
    // Overlapping data: the later segment in the list wins.
    EXPECT_THAT(with_tile(0, {{.address = 0x4c000, .memory_size = 4, .data = {1, 1, 1, 1}},
                              {.address = 0x4c002, .memory_size = 4, .data = {2, 2}},
                              {.address = 0x4c000, .memory_size = 1, .data = {3}}})
                    .tile_image(0),
                ::testing::Optional(ElementsAre(3, 1, 2, 2, 0, 0)));
    // Data longer than memory_size, still inside the image a later segment extends: copied.
    EXPECT_THAT(with_tile(0, {{.address = 0x4c000, .memory_size = 2, .data = {1, 2, 3, 4}},
                              {.address = 0x4c004, .memory_size = 2}})
                    .tile_image(0),
                ::testing::Optional(ElementsAre(1, 2, 3, 4, 0, 0)));
    // Data that would run past the end of the image.
    EXPECT_THAT(with_tile(7, {{.address = 0x4c000, .memory_size = 8, .data = Bytes(9, 1)}}).tile_image(7),
                FailsWith("segment at 0x4c000 on tile 7 has 9 data bytes, more than fit in the tile image"));
    EXPECT_THAT(with_tile(0, {{.address = 0x4c000, .memory_size = 0x10},
                              {.address = 0x4c00c, .memory_size = 2, .data = Bytes(5, 1)}})
                    .tile_image(0),
                FailsWith("segment at 0x4c00c on tile 0 has 5 data bytes, more than fit in the tile image"));
    EXPECT_THAT(with_tile(0, {{.address = 0x4c000, .data = {1}}}).tile_image(0),
                FailsWith("segment at 0x4c000 on tile 0 has 1 data bytes, more than fit in the tile image"));
    // Offset plus memory size beyond 32 bits: refused before anything is allocated.
    EXPECT_THAT(with_tile(0, {{.address = 0}, {.address = 0xffffff00, .memory_size = 0x100}}).tile_image(0),
                FailsWith("segment at 0xffffff00 on tile 0 ends beyond the 32-bit address space"));
    EXPECT_THAT(with_tile(0, {{.address = 0xffffffff, .memory_size = 0xffffffff}, {.address = 0}}).tile_image(0),
                FailsWith("segment at 0xffffffff on tile 0 ends beyond the 32-bit address space"));
}

TEST(TileImage, TraceEvent) {
    Application app = tests::sample();
    app.tiles.push_back({.physical_tile = 6,
                         .segments = {{.address = 0x4c100, .memory_size = 8}, {.address = 0x4c000, .memory_size = 4}}});
    {
        LogCapture capture(log::LevelFilter::trace);
        ASSERT_TRUE(app.tile_image(6).has_value());
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        const auto& event = events[0];
        EXPECT_EQ(event.level, log::Level::trace);
        EXPECT_EQ(event.target, "qor_package");
        EXPECT_EQ(event.message, "reconstructing tile image");
        EXPECT_THAT(event.fields, ElementsAre(Pair("physical_tile", log::FieldValue(std::uint64_t{6})),
                                              Pair("load_base", log::FieldValue(std::string("0x4c000"))),
                                              Pair("image_bytes", log::FieldValue(std::uint64_t{0x108}))));
    }
    {
        // An empty image is still reconstructed, and traced.
        LogCapture capture(log::LevelFilter::trace);
        ASSERT_TRUE(with_tile(1, {{.address = 0x4c0f0}}).tile_image(1).has_value());
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_THAT(events[0].fields, ElementsAre(Pair("physical_tile", log::FieldValue(std::uint64_t{1})),
                                                  Pair("load_base", log::FieldValue(std::string("0x4c0f0"))),
                                                  Pair("image_bytes", log::FieldValue(std::uint64_t{0}))));
    }
    {
        LogCapture capture(log::LevelFilter::trace);
        EXPECT_FALSE(app.tile_image(1).has_value());
        app.tiles.push_back({.physical_tile = 8});
        EXPECT_FALSE(app.tile_image(8).has_value());
        EXPECT_THAT(capture.events(), IsEmpty());
    }
    {
        LogCapture capture(log::LevelFilter::info);
        EXPECT_TRUE(app.tile_image(0).has_value());
        EXPECT_THAT(capture.events(), IsEmpty());
    }
}
