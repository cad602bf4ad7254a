// The tiles' segment lists of a mapped package, read from its file with pread
// (src/segment_lists.hpp). Nothing outside shows whether a view took that way, so these tests
// look at it directly: writers' packages are read whole that way (far pointers included);
// other shapes are left to the message layer; and either way a mapped package has exactly the
// outcome of Application::read, up to the last word of the traversal limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <qor_package/package_view.hpp>

#include "segment_lists.hpp"
#include "support/matchers.hpp"
#include "support/memory_file.hpp"
#include "support/package_fixture.hpp"
#include "support/wire_words.hpp"

using namespace qor_package;
using test::ListElement;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::optional<SegmentLists> lists_of(const Bytes& bytes, const test::MemoryFile& file) {
    const auto message = wire_io::take_message(std::span<const std::uint8_t>(bytes));
    if (!message) return std::nullopt;
    return read_segment_lists(file.descriptor(), *message);
}

void expect_mapped_as_read(const Bytes& bytes, const test::MemoryFile& file, const std::string& what) {
    const auto read = Application::read(bytes);
    const auto view = PackageView::map_file(file.path());
    ASSERT_EQ(view.has_value(), read.has_value()) << what;
    if (read) {
        EXPECT_EQ(view->to_application(), *read) << what;
    } else {
        EXPECT_EQ(view.error(), read.error()) << what;
    }
}

// A package of one tile whose three segments, and the data they share, lie in a second
// message segment: the tile reaches its segment list by a far pointer, segment 0 its data by
// another (whose landing pad lies in the same segment), segments 1 and 2 directly. The data
// are `data_words` words. `change` may alter the second segment's words before framing: word
// 0 is the list's landing pad, 1 its tag, 2 + 3i segment i (two data words, then the data
// pointer), 11 the data's landing pad, 12 the data; `tile_pointer` replaces the tile's.
Bytes far_package(std::uint32_t data_words, const std::function<void(std::vector<std::uint64_t>&)>& change = {},
                  std::uint64_t tile_pointer = test::far_pointer(1, 0)) {
    test::WireWords first;
    const std::size_t tile = first.new_struct_list(test::package_root(first) + 2 + 2, 1, 2, 1);
    first.words[tile + 2] = tile_pointer;

    std::vector<std::uint64_t> second(12 + data_words, 0);
    second[0] = test::list_pointer(0, 1, ListElement::composite, 9);
    second[1] = test::composite_tag(3, 2, 1);
    for (std::size_t i = 0; i < 3; ++i) {
        second[2 + 3 * i] = std::uint64_t{0x1000} << 32 | (0x4c000 + 0x1000 * i);  // memory_size, address
        second[3 + 3 * i] = i;                                                      // flags
    }
    second[4] = test::far_pointer(1, 11);
    second[7] = test::list_pointer(7, 12, ListElement::byte, 8 * data_words);
    second[10] = test::list_pointer(10, 12, ListElement::byte, 8 * data_words);
    second[11] = test::list_pointer(11, 12, ListElement::byte, 8 * data_words);
    for (std::size_t i = 0; i < data_words; ++i) second[12 + i] = 0x0101010101010101 * (i % 251);
    if (change) change(second);
    return test::frame_segments({first.words, second});
}

}  // namespace

TEST(SegmentLists, ReadWhateverWritersMakeFromTheFile) {
    for (const Application& app : {test::full_application(), test::multi_segment_application()}) {
        Bytes bytes;
        ASSERT_THAT(app.write(bytes), test::Succeeds());
        const test::MemoryFile file(bytes);
        const auto lists = lists_of(bytes, file);
        ASSERT_TRUE(lists.has_value());
        ASSERT_EQ(lists->tiles.size(), app.tiles.size());
        for (std::size_t t = 0; t < app.tiles.size(); ++t) {
            const auto& segments = lists->tiles[t];
            ASSERT_EQ(segments.size(), app.tiles[t].segments.size()) << "tile " << t;
            for (std::size_t s = 0; s < segments.size(); ++s) {
                const Segment& expected = app.tiles[t].segments[s];
                EXPECT_EQ(segments[s].address, expected.address);
                EXPECT_EQ(segments[s].memory_size, expected.memory_size);
                EXPECT_EQ(segments[s].flags, expected.flags);
                EXPECT_TRUE(std::ranges::equal(segments[s].data, expected.data)) << "tile " << t << " segment " << s;
            }
        }
        EXPECT_GT(lists->charged_words, 0u);
        expect_mapped_as_read(bytes, file, "written package");
    }
}

// The data shared by three segments are charged three times: as they grow, the package
// crosses the traversal limit, and the mapped package must cross it at the same word.
TEST(SegmentLists, ChargeTheTraversalLimitAsTheMessageLayerDoes) {
    int within = 0;
    int beyond = 0;
    for (std::uint32_t data_words = 1; data_words <= 300; ++data_words) {
        const Bytes bytes = far_package(data_words);
        const test::MemoryFile file(bytes);
        const auto read = Application::read(bytes);
        const bool over_limit = !read && read.error().message().find("traversal limit") != std::string::npos;
        ++(over_limit ? beyond : within);
        // Past the limit by their own charges alone, the lists are left to the message layer.
        const auto lists = lists_of(bytes, file);
        if (!over_limit) {
            EXPECT_TRUE(lists.has_value()) << data_words;
        }
        expect_mapped_as_read(bytes, file, std::to_string(data_words) + " data words");
    }
    EXPECT_GT(within, 0);
    EXPECT_GT(beyond, 0);
}

TEST(SegmentLists, LeaveOtherShapesToTheMessageLayer) {
    const struct {
        const char* name;
        std::function<void(std::vector<std::uint64_t>&)> change;
    } cases[] = {
        {"list of pointers", [](auto& w) { w[0] = test::list_pointer(0, 1, ListElement::pointer, 9); }},
        {"list out of bounds", [](auto& w) { w[0] = test::list_pointer(0, 1, ListElement::composite, 40); }},
        {"tag not a struct", [](auto& w) { w[1] |= 1; }},
        {"elements of no words", [](auto& w) { w[1] = test::composite_tag(1000, 0, 0); }},
        {"elements overrun the list", [](auto& w) { w[1] = test::composite_tag(4, 2, 1); }},
        {"data as a list of words", [](auto& w) { w[7] = test::list_pointer(7, 12, ListElement::four_bytes, 2); }},
        {"data out of bounds", [](auto& w) { w[7] = test::list_pointer(7, 12, ListElement::byte, 8 * 5); }},
        {"data pad out of bounds", [](auto& w) { w[4] = test::far_pointer(1, 40); }},
        {"data pad in no segment", [](auto& w) { w[4] = test::far_pointer(7, 11); }},
        {"data by a double far pointer", [](auto& w) { w[4] = test::far_pointer(1, 11, true); }},
        {"data by a far pointer to a far pointer", [](auto& w) { w[11] = test::far_pointer(1, 0); }},
        {"data pointer to a struct", [](auto& w) { w[7] = test::struct_pointer(7, 12, 1, 0); }},
    };
    for (const auto& c : cases) {
        const Bytes bytes = far_package(4, c.change);
        const test::MemoryFile file(bytes);
        EXPECT_FALSE(lists_of(bytes, file).has_value()) << c.name;
        expect_mapped_as_read(bytes, file, c.name);
    }
    // The tile's own pointer: a double far pointer, a far pointer to no segment.
    for (const std::uint64_t tile_pointer : {test::far_pointer(1, 0, true), test::far_pointer(9, 0)}) {
        const Bytes bytes = far_package(4, {}, tile_pointer);
        const test::MemoryFile file(bytes);
        EXPECT_FALSE(lists_of(bytes, file).has_value());
        expect_mapped_as_read(bytes, file, "tile pointer");
    }
}
