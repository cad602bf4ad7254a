// Tile lists as users write them ("0-63,100,200-207") or as lists of numbers.
#include <qor_package/tile_selection.hpp>

#include <gtest/gtest.h>

#include <qor_package/model.hpp>

namespace {

using qor_package::TileProfile;
using qor_package::TileSelection;

// Parsing and printing are checked as a pair, so the printed text is the normal form of a
// selection: ranges ascending, disjoint and as few as possible.
TEST(TileSelection, ParsesMergesAndPrintsInItsOwnNotation) {
    // Tile 4294967295 is the largest 32-bit number; one past it wraps to 0, so the cases that
    // reach it exercise merging at that edge.
    const std::pair<const char*, const char*> cases[] = {
        {"5", "5"},
        {"0-63,100,200-207", "0-63,100,200-207"},
        {"200-207,0-3,2-9,10", "0-10,200-207"},  // sorted; overlapping and adjacent ranges merge
        {"7,7,7-7", "7"},
        {"0-4294967295", "0-4294967295"},
        {"4294967295,4294967294", "4294967294-4294967295"},
    };
    for (const auto& [text, printed] : cases) {
        const auto selection = TileSelection::parse(text);
        ASSERT_TRUE(selection) << text << ": " << selection.error();
        EXPECT_EQ(selection->to_string(), printed) << text;
    }
    // The limit counts ranges, not tiles, and "..." stands for the rest.
    EXPECT_EQ(TileSelection::parse("1,3,5,7")->to_string(2), "1,3,...");
    // The limit applies after sorting: 7,1-3,5 becomes 1-3,5,7, so 7 is dropped though it was
    // written first. The separator also precedes the "...".
    EXPECT_EQ(TileSelection::parse("7,1-3,5")->to_string(2, ", "), "1-3, 5, ...");
    const std::vector<std::uint32_t> listed{9, 4294967295u, 7, 8, 9, 1};
    EXPECT_EQ(TileSelection::of(listed), *TileSelection::parse("1,7-9,4294967295"));
    // An empty list of numbers is a valid empty selection, whereas parsing empty text is an error.
    EXPECT_TRUE(TileSelection::of({}).empty());
}

TEST(TileSelection, RefusesWhatIsNotAListNamingTheEntry) {
    // The message quotes only the offending entry, spaces included: "1,,2" yields ''. A backwards
    // range is well formed, so it has its own message.
    const std::pair<const char*, const char*> cases[] = {
        {"", "'' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"1,,2", "'' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"3,", "'' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"0x10", "'0x10' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"1, 2", "' 2' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"+4", "'+4' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"-4", "'-4' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"1-2-3", "'1-2-3' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"4294967296", "'4294967296' is not a tile number or a range of them (such as 0-63,100,200-207)"},
        {"9-3", "the range '9-3' goes backwards"},
    };
    for (const auto& [text, error] : cases) {
        const auto selection = TileSelection::parse(text);
        ASSERT_FALSE(selection) << text;
        EXPECT_EQ(selection.error(), error) << text;
    }
}

TEST(TileSelection, FindsTheTilesAListLacksAndKeepsTheOthersInOrder) {
    std::vector<TileProfile> tiles;
    // Out of numerical order, so that the check after keep_in can tell kept order from sorted
    // order.
    for (const std::uint32_t tile : {70u, 3u, 0u, 4294967295u, 5u}) tiles.push_back({.physical_tile = tile, .samples = {}});
    const TileSelection selection = *TileSelection::parse("0-5,70,100-102,4294967295");
    EXPECT_TRUE(selection.contains(4) && selection.contains(4294967295u) && !selection.contains(6));
    // Of 0-5, tiles 0, 3 and 5 have profiles, which leaves 1-2 and 4.
    EXPECT_EQ(selection.missing_from(tiles).to_string(), "1-2,4,100-102");
    EXPECT_TRUE(TileSelection::parse("0,3,70")->missing_from(tiles).empty());
    EXPECT_EQ(TileSelection::parse("0-4294967295")->missing_from(tiles).to_string(), "1-2,4,6-69,71-4294967294");

    selection.keep_in(tiles);
    std::vector<std::uint32_t> kept;
    for (const TileProfile& tile : tiles) kept.push_back(tile.physical_tile);
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{70, 3, 0, 4294967295u, 5}));
    // Tile 4 has no profile and adds nothing, so only 3 and 5 remain.
    TileSelection::parse("3-5")->keep_in(tiles);
    EXPECT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[0].physical_tile, 3u);
}

}  // namespace
