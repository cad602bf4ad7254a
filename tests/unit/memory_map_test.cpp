// memory_map, device_memory_map and compare_memory: one tile's map exactly as the claim order
// gives it, against a plain reference on random packages (every byte of each window once,
// the same holder, the same overlaps, device rows by every grouping), and the comparison of
// a package with edits of each kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qor_package/memory_map.hpp>
#include <qor_package/package_size.hpp>

#include "support/matchers.hpp"
#include "support/written.hpp"
#include "support/wyrand.hpp"

using namespace qor_package;
using test::FailsWith;
using test::Succeeds;
using test::written;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tile 1: a segment with symbols (one before the window, one at another's address, one outside
// every segment), a second segment without any; bindings overlapping one another, one outside
// the segments; a region of every tile running past the window's end; one of tile 1 inside a
// binding. Tile 2 has no segments.
Application fixture() {
    Application app;
    // Segment 0x50000 is listed ahead of 0x4c000 although the expected map runs by ascending
    // address, so the result cannot lean on listing order. The second segment has 3 data bytes but
    // a memory_size of 0x1000, and it is the memory size that the map shows as occupied.
    app.tiles = {{.physical_tile = 1,
                  .segments = {{.address = 0x50000, .memory_size = 0x100, .data = {}, .flags = 2},
                               {.address = 0x4c000, .memory_size = 0x1000, .data = {1, 2, 3}, .flags = 5}}},
                 {.physical_tile = 2}};
    // Symbols carry no length: one holds bytes until the next symbol or the end of its segment. So
    // "main" can reach from 0x4c100 to 0x4c800 and "helper" from there to 0x4d000. "far" at
    // 0x60000 lies between segments and must leave its bytes free.
    app.debug_symbols = {{.name = "main", .address = 0x4c100},  {.name = "helper", .address = 0x4c800},
                         {.name = "dup", .address = 0x4c800},   {.name = "outside", .address = 0x4b000},
                         {.name = "far", .address = 0x60000}};
    // The slices cover 0x4c200 to 0x4c300 and 0x4c300 to 0x4c400. They touch without overlapping,
    // so they must come out as one range with no overlap reported.
    app.inputs = {{.name = "x",
                   .dtype = "u8",
                   .shape = {},
                   .slices = {{.tile = 1, .tile_address = 0x4c200, .file_offset = 0, .size = 0x100},
                              {.tile = 1, .tile_address = 0x4c300, .file_offset = 0x100, .size = 0x100}}}};
    app.outputs = {{.name = "o", .dtype = "u8", .shape = {}, .slices = {{.tile = 1, .tile_address = 0x70000, .size = 0x10}}}};
    // Covers 0x4c380 to 0x4c480. The first 0x80 bytes already belong to input "x", which leaves
    // "w" only 0x4c400 to 0x4c480.
    app.weights = {{.name = "w", .dtype = "u8", .shape = {}, .slices = {{.tile = 1, .tile_address = 0x4c380, .size = 0x100}}}};
    // "stack" would end at 0xe9000, so 0x1000 of its 0x2000 bytes count, on tile 2 as well as tile
    // 1. "scratch" ends at 0x4c480, exactly where "w" ends, so it holds nothing and shows up only
    // as an overlap.
    app.debug_regions = {{.physical_tile = debug_region_any_tile, .address = 0xe7000, .size = 0x2000, .name = "stack"},
                         {.physical_tile = 1, .address = 0x4c440, .size = 0x40, .name = "scratch"}};
    return app;
}

// Takes an exclusive end address instead of a size, so that in a list of expected ranges each end
// can be read against the next start.
MemoryRange range(std::uint32_t address, std::uint32_t end, MemoryUse use, std::string name = "",
                  std::optional<std::uint32_t> segment = std::nullopt, std::uint32_t flags = 0) {
    return {.address = address, .size = end - address, .use = use, .name = std::move(name), .segment = segment,
            .flags = flags};
}

TEST(MemoryMap, EachByteGoesToTheFirstClaimInOrder) {
    const Bytes bytes = written(fixture());
    const auto view = PackageView::read(bytes);
    ASSERT_THAT(view, Succeeds());
    const auto map = memory_map(*view, 1);
    ASSERT_THAT(map, Succeeds());
    using U = MemoryUse;
    // Claims beat symbols, and symbols beat the bare segment. "main" therefore appears twice, cut
    // in two by the input and the weight, and resumes at 0x4c480. The segment and its flags stay
    // on a range whoever holds it, and are absent outside the segments.
    const std::vector<MemoryRange> expected{
        range(0x4c000, 0x4c100, U::segment, "", 0x4c000, 5),
        range(0x4c100, 0x4c200, U::symbol, "main", 0x4c000, 5),
        range(0x4c200, 0x4c400, U::input, "x", 0x4c000, 5),  // two adjacent slices
        range(0x4c400, 0x4c480, U::weight, "w", 0x4c000, 5),  // over the region inside it
        range(0x4c480, 0x4c800, U::symbol, "main", 0x4c000, 5),
        range(0x4c800, 0x4d000, U::symbol, "helper", 0x4c000, 5),  // "dup" shares its address
        range(0x4d000, 0x50000, U::free),
        range(0x50000, 0x50100, U::segment, "", 0x50000, 2),
        range(0x50100, 0x70000, U::free),
        range(0x70000, 0x70010, U::output, "o"),  // in no segment
        range(0x70010, 0xe7000, U::free),
        range(0xe7000, 0xe8000, U::region, "stack"),  // cut at the window's end
    };
    EXPECT_EQ(map->ranges, expected);
    // Each entry names the claim that lost bytes and the claim that holds them. "w" loses 0x4c380
    // to 0x4c400, which is 0x80 bytes; "scratch" loses all of its 0x40. The part of "stack" beyond
    // the window is cut off and is not an overlap.
    const std::vector<MemoryOverlap> overlaps{
        {.use = U::weight, .name = "w", .held_by_use = U::input, .held_by = "x", .bytes = 0x80, .tiles = 1,
         .first_tile = 1, .first_address = 0x4c380},
        {.use = U::region, .name = "scratch", .held_by_use = U::weight, .held_by = "w", .bytes = 0x40, .tiles = 1,
         .first_tile = 1, .first_address = 0x4c440},
    };
    EXPECT_EQ(map->overlaps, overlaps);

    // With no segments on tile 2, no symbol can hold a byte there even though the symbols are
    // shared by the package. Only the region declared for every tile remains.
    const auto empty = memory_map(*view, 2);
    ASSERT_THAT(empty, Succeeds());
    EXPECT_EQ(empty->ranges,
              (std::vector<MemoryRange>{range(tile_memory_base, 0xe7000, U::free), range(0xe7000, 0xe8000, U::region, "stack")}));
    EXPECT_TRUE(empty->overlaps.empty());
}

TEST(MemoryMap, RefusesTilesThePackageLacks) {
    const Bytes bytes = written(fixture());
    const auto view = PackageView::read(bytes);
    ASSERT_THAT(view, Succeeds());
    EXPECT_THAT(memory_map(*view, 3), FailsWith("unknown tile 3"));
    // Tile 1 exists, so the message must leave it out and name just the absent tiles, written as
    // ranges in the same form as the selection.
    const auto chosen = TileSelection::parse("1,5-6,9");
    EXPECT_THAT(device_memory_map(*view, MemoryGrouping::symbol, &*chosen), FailsWith("tiles not in the package: 5-6,9"));
    EXPECT_THAT(compare_memory(*view, *view, MemoryGrouping::tile, &*chosen), FailsWith("tiles not in the package: 5-6,9"));
}

// The plain reference: what holds one byte, found by asking every claim in order.
struct Holder {
    // The default describes a byte that nothing covers: free, unnamed and in no segment.
    MemoryUse use = MemoryUse::free;
    std::string name;
    // Filled in whenever the byte lies in a segment, even if a slice or region holds it, because
    // the map reports both facts.
    std::optional<std::uint32_t> segment;
    std::uint32_t flags = 0;
    // Stays -1 for free, segment and symbol bytes, which no claim holds.
    int claim = -1;  // the index in claims_on(), for slices and regions
};

struct ReferenceClaim {
    MemoryUse use;
    std::string name;
    // Half-open bounds, kept in 64 bits and not cut to the window. A region may begin below it or
    // end beyond it; the comparison visits only addresses inside.
    std::uint64_t begin;
    std::uint64_t end;
};

// Slices of the tile (inputs, outputs, weights), then its regions and every tile's, in order.
std::vector<ReferenceClaim> claims_on(const Application& app, std::uint32_t tile) {
    std::vector<ReferenceClaim> claims;
    // The order of this array is the priority: holder_of() takes the first claim that covers a
    // byte, so an input beats an output and an output beats a weight.
    const std::pair<const std::vector<Binding>*, MemoryUse> lists[] = {
        {&app.inputs, MemoryUse::input}, {&app.outputs, MemoryUse::output}, {&app.weights, MemoryUse::weight}};
    for (const auto& [list, use] : lists) {
        for (const Binding& binding : *list) {
            for (const RegionSlice& slice : binding.slices) {
                if (slice.tile == tile) claims.push_back({use, binding.name, slice.tile_address, slice.tile_address + slice.size});
            }
        }
    }
    // Regions come after every slice and therefore lose to them. Among themselves they keep the
    // package's order; being declared for one tile or for every tile gives no precedence.
    for (const DebugRegion& region : app.debug_regions) {
        if (region.physical_tile == tile || region.physical_tile == debug_region_any_tile) {
            // The address is widened before the addition so that the end cannot wrap at 32 bits.
            claims.push_back({MemoryUse::region, region.name, region.address, std::uint64_t{region.address} + region.size});
        }
    }
    return claims;
}

Holder holder_of(const Application& app, const TileImage& tile, const std::vector<ReferenceClaim>& claims,
                 std::uint32_t address) {
    Holder holder;
    // The segment is looked up before the claims because the claim loop returns early and the
    // holder must already carry its segment and flags. Comparing the offset with memory_size
    // avoids computing an end address, and an empty segment matches nothing.
    for (const Segment& segment : tile.segments) {
        if (address >= segment.address && address - segment.address < segment.memory_size) {
            holder.segment = segment.address;
            holder.flags = segment.flags;
        }
    }
    for (std::size_t i = 0; i < claims.size(); ++i) {
        if (address >= claims[i].begin && address < claims[i].end) {
            holder.use = claims[i].use;
            holder.name = claims[i].name;
            holder.claim = static_cast<int>(i);
            return holder;
        }
    }
    // Symbols count only inside a segment; a byte outside every segment that no claim covers stays
    // free, whatever symbol precedes it.
    if (!holder.segment) return holder;
    // Picks the nearest symbol at or below the address that is not below the segment's start. The
    // strict comparison keeps the first listed of several at one address. In the fixture, 0x4c900
    // gives "helper" and not "dup", while 0x50010 gives none, because "helper" lies before segment
    // 0x50000.
    const DebugSymbol* best = nullptr;
    for (const DebugSymbol& symbol : app.debug_symbols) {
        if (symbol.address >= *holder.segment && symbol.address <= address &&
            (best == nullptr || symbol.address > best->address)) {
            best = &symbol;
        }
    }
    holder.use = best != nullptr ? MemoryUse::symbol : MemoryUse::segment;
    if (best != nullptr) holder.name = best->name;
    return holder;
}

// Where a holder's bytes are summed by `by`, as device_memory_map's rows say.
MemoryKey key_of(const Holder& holder, MemoryGrouping by) {
    const bool binding = holder.use == MemoryUse::input || holder.use == MemoryUse::output || holder.use == MemoryUse::weight;
    const MemoryKey segment{.use = MemoryUse::segment, .segment = holder.segment, .flags = holder.flags};
    // Grouping by segment comes first: a weight byte inside a segment counts towards the segment's
    // row, and only bytes outside the segments fall through to a row for their use.
    if (by == MemoryGrouping::segment && holder.segment) return segment;
    if ((by == MemoryGrouping::binding && binding) || (by == MemoryGrouping::region && holder.use == MemoryUse::region) ||
        (by == MemoryGrouping::symbol && holder.use == MemoryUse::symbol)) {
        return {.use = holder.use, .name = holder.name};
    }
    // When grouping by symbol, bytes with no symbol before them stay separate for each segment
    // instead of sharing one row.
    if (by == MemoryGrouping::symbol && holder.use == MemoryUse::segment) return segment;
    // Everything the grouping does not single out is summed by use alone, without a name. By
    // binding, for instance, the bytes of "main" and "helper" share one symbol row.
    return {.use = holder.use};
}

// A valid package of up to four tiles whose segments, slices, regions and symbols crowd the
// first 64 KiB of the window, so that they overlap and share boundaries; regions also run
// past either end of the window; names repeat.
Application random_package(test::Wyrand& rng) {
    Application app;
    // Half the addresses fall in the crowded first 0x10000 bytes, the rest anywhere in the window.
    // The result is below tile_memory_end, so subtracting it from the end to limit a slice's size
    // cannot wrap.
    const auto address = [&] {
        return rng.coin_even() ? tile_memory_base + rng.below_u32(0x10000) : tile_memory_base + rng.below_u32(tile_memory_size);
    };
    const std::uint32_t tiles = 1 + rng.below_u32(4);
    for (std::uint32_t t = 0; t < tiles; ++t) {
        // Each tile draws its number from its own block of five (0-4, 5-9 and so on), so the
        // numbers are distinct and ascending but usually have gaps.
        TileImage tile{.physical_tile = t * 5 + rng.below_u32(5)};
        std::uint32_t at = tile_memory_base;
        // Segments are laid out upwards and never overlap. Half the time the gap is 0, so that
        // neighbours touch, and a size may be 0. At most four segments of under 0x7000 bytes each,
        // gap included, stay below 0x1c000 from the base, so the subtraction from the window's end
        // cannot wrap.
        for (std::uint32_t s = rng.below_u32(5); s > 0 && at < tile_memory_end; --s) {
            at += rng.coin_even() ? 0 : rng.below_u32(0x3000);
            const std::uint32_t size = std::min(rng.below_u32(0x4000), tile_memory_end - at);
            // Counting down gives each segment of a tile different flags, so a range that carries
            // a neighbour's flags is noticed. The data is a third of the memory size, which keeps
            // the two sizes distinguishable.
            tile.segments.push_back({.address = at, .memory_size = size, .data = Bytes(size / 3, 7), .flags = s});
            at += size;
        }
        app.tiles.push_back(std::move(tile));
    }
    const auto some_tile = [&] { return app.tiles[rng.below_u32(tiles)].physical_tile; };
    std::vector<Binding>* lists[] = {&app.inputs, &app.outputs, &app.weights};
    // Runs on across the three lists, so binding names are unique in the package, unlike region
    // and symbol names.
    std::uint32_t bindings = 0;
    for (std::vector<Binding>* list : lists) {
        for (std::uint32_t b = rng.below_u32(3); b > 0; --b) {
            Binding binding{.name = "tensor" + std::to_string(bindings++), .dtype = "u8", .shape = {}, .slices = {}};
            for (std::uint32_t s = rng.below_u32(4); s > 0; --s) {
                const std::uint32_t begin = address();
                const std::uint32_t size = std::min(rng.below_u32(0x2000), tile_memory_end - begin);
                binding.slices.push_back({.tile = some_tile(), .tile_address = begin, .size = size});
            }
            list->push_back(std::move(binding));
        }
    }
    const char* const region_names[] = {"scratch", "stack", "exchange"};
    for (std::uint32_t r = rng.below_u32(5); r > 0; --r) {
        // Shifts the start by -0x2000 up to just under +0x2000, so a region can cross either end
        // of the window or miss it entirely. The lowest start is tile_memory_base - 0x2000, which
        // does not wrap.
        const std::uint32_t begin = address() - 0x2000 + rng.below_u32(0x4000);
        app.debug_regions.push_back({.physical_tile = rng.below_u32(3) == 0 ? debug_region_any_tile : some_tile(),
                                     .address = begin, .size = 1 + rng.below_u32(0x3000),
                                     .name = region_names[rng.below_u32(3)]});
    }
    const char* const symbol_names[] = {"main", "conv", "matmul", "softmax", "reduce", "main"};
    for (std::uint32_t s = rng.below_u32(9); s > 0; --s) {
        const TileImage& tile = app.tiles[rng.below_u32(tiles)];
        std::uint32_t at = address();
        if (!tile.segments.empty() && rng.coin_even()) {
            const Segment& segment = tile.segments[rng.below_u32(static_cast<std::uint32_t>(tile.segments.size()))];
            // The + 1 lets a symbol land exactly on the segment's end, which is the first byte it
            // does not cover and may be the start of the next segment.
            at = segment.address + rng.below_u32(segment.memory_size + 1);
        }
        // A quarter of the time the previous symbol's address is reused, to exercise the rule that
        // the first listed wins.
        if (!app.debug_symbols.empty() && rng.below_u32(4) == 0) at = app.debug_symbols.back().address;
        app.debug_symbols.push_back({.name = symbol_names[rng.below_u32(6)], .address = at});
    }
    return app;
}

TEST(MemoryMap, AgreesWithThePlainReferenceOnRandomPackages) {
    // The seed is fixed, so every run builds the same packages and the round number in the trace
    // is enough to reproduce a failure.
    test::Wyrand rng(0x6d656d6d6170);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        const Application app = random_package(rng);
        const Bytes bytes = written(app);
        const auto view = PackageView::read(bytes);
        ASSERT_THAT(view, Succeeds());
        const auto size = package_size(*view);
        ASSERT_THAT(size, Succeeds());
        // For each grouping, the bytes under a key and the set of tiles they lie on. It
        // accumulates over all tiles of the round and is compared with the device map after the
        // tile loop.
        std::map<MemoryGrouping, std::map<MemoryKey, std::pair<std::uint64_t, std::set<std::uint32_t>>>> rows;
        for (const TileImage& tile : app.tiles) {
            SCOPED_TRACE(tile.physical_tile);
            const auto map = memory_map(*view, tile.physical_tile);
            ASSERT_THAT(map, Succeeds());
            const std::vector<ReferenceClaim> claims = claims_on(app, tile.physical_tile);

            // Every byte of the window once, in address order.
            std::uint64_t next = tile_memory_base;
            std::uint64_t in_segments = 0;
            for (std::size_t i = 0; i < map->ranges.size(); ++i) {
                const MemoryRange& r = map->ranges[i];
                ASSERT_EQ(r.address, next);
                ASSERT_GT(r.size, 0u);
                next += r.size;
                if (r.segment) in_segments += r.size;
                if (i > 0) {
                    const MemoryRange& before = map->ranges[i - 1];
                    // Neighbours equal in use, name and segment should have been merged. This also
                    // covers two different symbols that are both called "main" and follow each
                    // other.
                    EXPECT_FALSE(before.use == r.use && before.name == r.name && before.segment == r.segment) << i;
                }
            }
            ASSERT_EQ(next, tile_memory_end);
            const auto tile_size = std::find_if(size->tiles.begin(), size->tiles.end(), [&](const TileMemory& t) {
                return t.physical_tile == tile.physical_tile;
            });
            EXPECT_EQ(in_segments, tile_size->used_bytes);

            // The holder of every run of bytes between two boundaries of anything.
            std::set<std::uint64_t> cuts{tile_memory_base, tile_memory_end};
            // No claim, segment or symbol starts or ends between two consecutive cuts, so the
            // holder is the same throughout and asking for the first byte of each run is enough.
            for (const ReferenceClaim& claim : claims) cuts.insert({claim.begin, claim.end});
            for (const Segment& segment : tile.segments) cuts.insert({segment.address, segment.address + segment.memory_size});
            for (const DebugSymbol& symbol : app.debug_symbols) cuts.insert(symbol.address);
            std::vector<std::uint64_t> yielded(claims.size(), 0);
            std::vector<std::optional<std::pair<std::uint32_t, int>>> first_yield(claims.size());
            auto range = map->ranges.begin();
            // Regions can add cuts outside the window; these are skipped. tile_memory_end is
            // always in the set, so a cut below it has a successor for std::next. Cuts ascend,
            // which lets the range iterator move only forwards.
            for (auto cut = cuts.lower_bound(tile_memory_base); cut != cuts.end() && *cut < tile_memory_end; ++cut) {
                const auto at = static_cast<std::uint32_t>(*cut);
                const std::uint64_t length = std::min<std::uint64_t>(*std::next(cut), tile_memory_end) - at;
                const Holder holder = holder_of(app, tile, claims, at);
                while (range->address + std::uint64_t{range->size} <= at) ++range;
                EXPECT_EQ(range->use, holder.use) << std::hex << at;
                EXPECT_EQ(range->name, holder.name) << std::hex << at;
                EXPECT_EQ(range->segment, holder.segment) << std::hex << at;
                EXPECT_EQ(range->flags, holder.flags) << std::hex << at;
                for (std::size_t c = 0; c < claims.size(); ++c) {
                    // Of the claims covering this run, all but the holder yield its bytes. If any
                    // claim covers the run then a claim holds it, so the index stored in
                    // first_yield is never -1.
                    if (static_cast<int>(c) == holder.claim || at < claims[c].begin || at >= claims[c].end) continue;
                    yielded[c] += length;
                    // Only the first loss is kept; as the cuts ascend, that is the lowest address
                    // the claim lost.
                    if (!first_yield[c]) first_yield[c] = {at, holder.claim};
                }
                for (const MemoryGrouping by : {MemoryGrouping::segment, MemoryGrouping::binding, MemoryGrouping::region,
                                                MemoryGrouping::symbol}) {
                    auto& row = rows[by][key_of(holder, by)];
                    row.first += length;
                    row.second.insert(tile.physical_tile);
                }
            }
            // One entry per losing claim, in claim order. A claim that loses to several others
            // reports the total of its lost bytes but names only the holder at the first lost
            // address.
            std::vector<MemoryOverlap> overlaps;
            for (std::size_t c = 0; c < claims.size(); ++c) {
                if (yielded[c] == 0) continue;
                const ReferenceClaim& holder = claims[static_cast<std::size_t>(first_yield[c]->second)];
                overlaps.push_back({.use = claims[c].use, .name = claims[c].name, .held_by_use = holder.use,
                                    .held_by = holder.name, .bytes = yielded[c], .tiles = 1,
                                    .first_tile = tile.physical_tile, .first_address = first_yield[c]->first});
            }
            EXPECT_EQ(map->overlaps, overlaps);
        }

        // The device's rows by each grouping, and its tiles.
        for (const auto& [by, expected] : rows) {
            SCOPED_TRACE(enumerant_name(by));
            const auto device = device_memory_map(*view, by);
            ASSERT_THAT(device, Succeeds());
            EXPECT_EQ(device->window_bytes, app.tiles.size() * std::uint64_t{tile_memory_size});
            EXPECT_EQ(device->bytes.in_segments, size->device.used_bytes);
            std::map<MemoryKey, std::pair<std::uint64_t, std::uint64_t>> got;
            std::uint64_t sum = 0;
            for (const MemoryRow& row : device->rows) {
                // A failed insertion means that two rows share a key; the bytes of one key must be
                // in a single row.
                EXPECT_TRUE(got.emplace(row.key, std::pair{row.bytes, row.tiles}).second);
                sum += row.bytes;
            }
            // Free bytes have a row too, so the rows add up to the whole window of every tile.
            EXPECT_EQ(sum, device->window_bytes);
            std::map<MemoryKey, std::pair<std::uint64_t, std::uint64_t>> want;
            for (const auto& [key, row] : expected) want[key] = {row.first, row.second.size()};
            EXPECT_EQ(got, want);
            // The maps compared above ignore the order of the rows, so it is checked separately:
            // most bytes first, with ties in any order.
            EXPECT_TRUE(std::is_sorted(device->rows.begin(), device->rows.end(),
                                       [](const MemoryRow& a, const MemoryRow& b) { return a.bytes > b.bytes; }));
        }
    }
}

TEST(MemoryMap, DeviceFormSumsTheChosenTiles) {
    const Bytes bytes = written(fixture());
    const auto view = PackageView::read(bytes);
    ASSERT_THAT(view, Succeeds());
    const auto all = device_memory_map(*view, MemoryGrouping::tile);
    ASSERT_THAT(all, Succeeds());
    // Grouping by tile fills the tile list, not the rows, which is why the random test leaves this
    // grouping out.
    EXPECT_TRUE(all->rows.empty());
    ASSERT_EQ(all->tiles.size(), 2u);
    const MemoryUseBytes& one = all->tiles[0].bytes;  // the fuller first
    EXPECT_EQ(all->tiles[0].physical_tile, 1u);
    EXPECT_EQ(one.input, 0x200u);
    EXPECT_EQ(one.output, 0x10u);
    EXPECT_EQ(one.weight, 0x80u);
    EXPECT_EQ(one.region, 0x1000u);
    // "main" holds 0x100 bytes before the input and 0x380 after the weight, together 0x480;
    // "helper" holds 0x800.
    EXPECT_EQ(one.symbol, 0x480u + 0x800u);
    EXPECT_EQ(one.segment, 0x100u + 0x100u);
    EXPECT_EQ(one.held, one.input + one.output + one.weight + one.region + one.symbol + one.segment);
    EXPECT_EQ(one.held + one.free, tile_memory_size);
    // Counts bytes by where they lie and not by who holds them: 0x1000 + 0x100. It overlaps the
    // other figures and so is not part of the sum for held.
    EXPECT_EQ(one.in_segments, 0x1100u);
    // "stack" holds 0x1000 bytes on each of the two tiles.
    EXPECT_EQ(all->bytes.region, 0x2000u);

    const auto chosen = TileSelection::parse("2");
    const auto by_region = device_memory_map(*view, MemoryGrouping::region, &*chosen);
    ASSERT_THAT(by_region, Succeeds());
    // Choosing one tile narrows the window as well, so the shares below are fractions of that
    // tile's memory and not of the device's.
    EXPECT_EQ(by_region->window_bytes, tile_memory_size);
    EXPECT_EQ(by_region->rows,
              (std::vector<MemoryRow>{
                  {.key = {.use = MemoryUse::free}, .bytes = tile_memory_size - 0x1000, .tiles = 1,
                   .share = double(tile_memory_size - 0x1000) / tile_memory_size},
                  {.key = {.use = MemoryUse::region, .name = "stack"}, .bytes = 0x1000, .tiles = 1,
                   .share = double(0x1000) / tile_memory_size}}));
    const auto overlaps = device_memory_map(*view, MemoryGrouping::binding);
    ASSERT_THAT(overlaps, Succeeds());
    EXPECT_EQ(overlaps->overlaps.size(), 2u);
}

// One comparison per kind of edit, against the fixture.
TEST(CompareMemory, NamesWhatEachEditChanged) {
    const Application base = fixture();
    const Bytes base_bytes = written(base);
    const auto old_view = PackageView::read(base_bytes);
    ASSERT_THAT(old_view, Succeeds());
    const auto compare = [&](const Application& changed, MemoryGrouping by) {
        const Bytes bytes = written(changed);
        const auto view = PackageView::read(bytes);
        // The lambda returns a value, and the ASSERT macros work only in functions returning void,
        // hence EXPECT here.
        EXPECT_THAT(view, Succeeds());
        auto diff = compare_memory(*old_view, *view, by);
        EXPECT_THAT(diff, Succeeds());
        return *diff;
    };
    const auto delta_of = [](const MemoryMapDiff& diff, const MemoryKey& key) {
        const auto row = std::find_if(diff.rows.begin(), diff.rows.end(), [&](const MemoryKeyDelta& r) { return r.key == key; });
        // A key without a row counts as unchanged, so an expected delta of 0 would not show
        // whether the row exists. The checks below ask for non-zero deltas.
        return row == diff.rows.end() ? std::int64_t{0} : row->delta_bytes;
    };

    {  // a tensor grown: the output outside the segments takes 0x10 free bytes
        Application changed = base;
        changed.outputs[0].slices[0].size = 0x20;
        const MemoryMapDiff diff = compare(changed, MemoryGrouping::binding);
        EXPECT_EQ(delta_of(diff, {.use = MemoryUse::output, .name = "o"}), 0x10);
        EXPECT_EQ(delta_of(diff, {.use = MemoryUse::free}), -0x10);
        // Rows are ordered by the size of their change, so the two that changed come first and the
        // rest must be 0.
        for (std::size_t i = 2; i < diff.rows.size(); ++i) EXPECT_EQ(diff.rows[i].delta_bytes, 0) << i;
        ASSERT_EQ(diff.tiles.size(), 2u);
        EXPECT_EQ(diff.tiles[0].physical_tile, 1u);
        EXPECT_EQ(diff.tiles[0].delta_bytes, 0x10);
        EXPECT_EQ(diff.tiles[0].new_bytes, diff.tiles[0].old_bytes + 0x10);
        EXPECT_TRUE(diff.tiles[1].in_old && diff.tiles[1].in_new);
        // Held memory grows by what the free row loses, while the window depends only on the
        // number of tiles.
        EXPECT_EQ(diff.held.delta_bytes, 0x10);
        EXPECT_EQ(diff.window.delta_bytes, 0);
    }
    {  // a symbol moved: main's first bytes go to the segment without a symbol
        Application changed = base;
        changed.debug_symbols[0].address = 0x4c180;
        const MemoryMapDiff diff = compare(changed, MemoryGrouping::symbol);
        // The bytes from 0x4c100 to 0x4c180 no longer have a symbol before them in their segment,
        // so 0x80 moves from one row to the other and the held total does not change.
        EXPECT_EQ(delta_of(diff, {.use = MemoryUse::symbol, .name = "main"}), -0x80);
        EXPECT_EQ(delta_of(diff, {.use = MemoryUse::segment, .segment = 0x4c000, .flags = 5}), 0x80);
        EXPECT_TRUE(std::is_sorted(diff.rows.begin(), diff.rows.end(), [](const MemoryKeyDelta& a, const MemoryKeyDelta& b) {
            return std::abs(a.delta_bytes) > std::abs(b.delta_bytes);
        }));
        EXPECT_EQ(diff.held.delta_bytes, 0);
        EXPECT_EQ(diff.tiles[0].delta_bytes, 0);
    }
    {  // a tile added, with a segment
        Application changed = base;
        changed.tiles.push_back({.physical_tile = 7, .segments = {{.address = 0x4c000, .memory_size = 0x800, .data = {}, .flags = 1}}});
        const MemoryMapDiff diff = compare(changed, MemoryGrouping::tile);
        EXPECT_TRUE(diff.rows.empty());
        // The new tile holds its 0x800 byte segment plus 0x1000 of "stack", since a region
        // declared for every tile covers added tiles too. The tile is absent from the old package,
        // so its old size is 0.
        EXPECT_EQ(diff.tiles[0], (TileMemoryDelta{.physical_tile = 7, .old_bytes = 0, .new_bytes = 0x800 + 0x1000,
                                                  .delta_bytes = 0x1800, .in_old = false, .in_new = true}));
        EXPECT_EQ(diff.window, (ByteDelta{.name = "window", .old_bytes = 2 * std::uint64_t{tile_memory_size},
                                          .new_bytes = 3 * std::uint64_t{tile_memory_size}, .delta_bytes = tile_memory_size}));
        EXPECT_GT(diff.file.delta_bytes, 0);
        const auto records = std::find_if(diff.parts.begin(), diff.parts.end(),
                                          [](const ByteDelta& part) { return part.name == "segment_records"; });
        EXPECT_GT(records->delta_bytes, 0);
        // The parts must account for the whole change in file size, so a byte that belongs to no
        // part, or to two, breaks the sum.
        std::int64_t parts = 0;
        for (const ByteDelta& part : diff.parts) parts += part.delta_bytes;
        EXPECT_EQ(parts, diff.file.delta_bytes);
    }
}

}  // namespace
