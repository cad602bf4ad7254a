// The list that holds the groups of stats and balance (src/chunked_list.hpp): elements of a size
// that puts eight in a chunk, so that a few dozen cross chunks, popped from the front while
// more are added, each destroyed once, and a list moved or dropped half popped.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "chunked_list.hpp"

using namespace qor_package;

namespace {

struct Big {
    explicit Big(std::size_t number, int* count) : id(number), alive(count) { ++*alive; }
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;
    ~Big() { --*alive; }

    std::size_t id;
    int* alive;
    std::array<std::uint8_t, (256 << 10) - 16> payload{};  // 8 to a chunk of 2 MiB
};

TEST(ChunkedList, KeepsItsElementsInPlaceAcrossChunksWhilePoppedFromTheFront) {
    int alive = 0;
    {
        ChunkedList<Big> list;
        std::array<Big*, 30> places{};
        for (std::size_t i = 0; i < 20; ++i) places[i] = &list.emplace_back(i, &alive);
        for (std::size_t i = 0; i < 11; ++i) {  // past the first chunk and into the second
            ASSERT_EQ(list.front().id, i);
            list.pop_front();
        }
        for (std::size_t i = 20; i < 30; ++i) places[i] = &list.emplace_back(i, &alive);
        EXPECT_EQ(alive, 19);
        EXPECT_EQ(list.size(), 30u);  // indices count from the first ever added
        for (std::size_t i = 11; i < 30; ++i) {
            EXPECT_EQ(&list[i], places[i]);
            EXPECT_EQ(list[i].id, i);
        }
        std::size_t next = 11;
        list.for_each([&](const Big& big) { EXPECT_EQ(big.id, next++); });
        EXPECT_EQ(next, 30u);

        ChunkedList<Big> moved(std::move(list));
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(&moved[11], places[11]);
        ChunkedList<Big> assigned;
        assigned.emplace_back(99, &alive);
        assigned = std::move(moved);  // its own element destroyed, the other's taken
        EXPECT_EQ(alive, 19);
        for (std::size_t i = 11; i < 16; ++i) assigned.pop_front();  // the second chunk emptied
        EXPECT_EQ(assigned.front().id, 16u);
        EXPECT_EQ(alive, 14);
    }
    EXPECT_EQ(alive, 0);  // the rest destroyed with the list, once each
}

}  // namespace
