// memory_map, device_memory_map and compare_memory: the claims on each tile painted in
// claim order, laid over the tile's segments cut at their symbols.
//
// One tile at a time: its slices and regions are found through indexes built once per
// package (sorted by tile), so a device pass takes time in proportion to the package's
// records and the symbols inside each tile's segments, and memory in proportion to one tile's
// map plus the rows. Ranges name their holder by index (Piece); names are looked up only for
// what is returned.
#include "qor_package/memory_map.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "invalid_messages.hpp"
#include "qor_package/package_size.hpp"

namespace qor_package {

namespace {

// Stands for "no index" in two places: a Piece outside any segment, and a row cache in Summing
// that has no row yet.
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t use_count = Enumerants<MemoryUse>::names.size();

// The row caches need this because a plain `{}` would fill them with 0, which is a real row index.
constexpr std::array<std::uint32_t, use_count> filled(std::uint32_t value) {
    std::array<std::uint32_t, use_count> values{};
    values.fill(value);
    return values;
}

// Tells which uses have an id that indexes Attribution::bindings_; ids of regions and symbols
// index the package's own lists instead.
bool is_binding(MemoryUse use) { return use == MemoryUse::input || use == MemoryUse::output || use == MemoryUse::weight; }

// A slice or region on one tile, clipped to the window.
struct Claim {
    // The range is half-open, and add_claim drops empty ones, so begin < end holds in each claim
    // that paint sees.
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    MemoryUse use = MemoryUse::input;
    std::uint32_t id = 0;     // the binding (Attribution::bindings_) or the first region of its name
    // Needed only to merge a tile's own regions with those of every tile; bindings leave it at 0.
    std::uint32_t order = 0;  // a region's index in debug_regions
};

// A range of a tile's map, its holder by index.
struct Piece {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    MemoryUse use = MemoryUse::free;
    // In TilePieces::painted the id is a position in `claims` instead; Overlay::lay translates it
    // when it writes the final pieces.
    std::uint32_t id = 0;       // binding, region or symbol (as Claim); segment: the segment; free: 0
    std::uint32_t segment = none;  // the covering segment's index in the tile, if any
};

// A claim that yields bytes on one tile: claims[claim] yields `bytes`, the first of them at
// `first_address`, held by claims[holder].
struct Yield {
    // `bytes` counts all that the claim loses, even to several others, while `holder` names just
    // the one that has the first lost byte.
    std::uint32_t claim = 0;
    std::uint32_t holder = 0;
    std::uint64_t bytes = 0;
    std::uint32_t first_address = 0;
};

// One tile's map as indexes into the package's records.
struct TilePieces {
    // The position in this list is the priority: where claims overlap, the lowest index gets the
    // byte.
    std::vector<Claim> claims;   // in claim order
    std::vector<Piece> painted;  // the claims' ranges (id: the claim's index in `claims`)
    std::vector<Piece> pieces;   // the window in address order
    std::vector<Yield> yields;  // in claim order
    std::vector<std::uint32_t> segment_order;  // the tile's segments by address
};

// What the maps of one package need, indexed once.
class Attribution {
public:
    // Keeps a reference to the package and pointers to its bindings, so the package must outlive
    // this object. Slices, regions and symbols are sorted here once, so that map_tile can find a
    // tile's share by binary search.
    explicit Attribution(const PackageView& package) : package_(package) {
        const ApplicationView& records = package.records();
        // This order decides who wins shared bytes: an input before an output, an output before a
        // weight, and all three before a region, since map_tile appends regions last.
        const std::pair<const std::vector<Binding>*, MemoryUse> lists[] = {
            {&records.inputs, MemoryUse::input}, {&records.outputs, MemoryUse::output},
            {&records.weights, MemoryUse::weight}};
        for (const auto& [list, use] : lists) {
            for (const Binding& binding : *list) {
                // The id is the binding's place across the three lists together. With 2 inputs and
                // 1 output, the first weight gets id 3.
                const auto id = static_cast<std::uint32_t>(bindings_.size());
                bindings_.emplace_back(&binding, use);
                for (const RegionSlice& slice : binding.slices) {
                    // An end past the window, or past 2^32, is cut at the window's end.
                    const std::uint64_t end = slice.size > tile_memory_end ? std::uint64_t{tile_memory_end}
                                                                           : slice.tile_address + slice.size;
                    add_claim(slices_, slice.tile, slice.tile_address, end, use, id);
                }
            }
        }
        // Regions of one name share an id, so touching ranges of theirs become one piece and their
        // bytes go to one row. `order` keeps the region's own index, which still decides priority.
        const std::vector<std::uint32_t> region_ids = first_of_name(records.debug_regions);
        for (std::uint32_t index = 0; index < records.debug_regions.size(); ++index) {
            const DebugRegion& region = records.debug_regions[index];
            const std::uint32_t id = region_ids[index];
            // Added in 64 bits: an end past 2^32 stays large and is clipped by add_claim, where a
            // wrapped 32-bit sum would look like an end before the start.
            const std::uint64_t end = std::uint64_t{region.address} + region.size;
            if (region.physical_tile == debug_region_any_tile) {
                // The 0 is a placeholder for the tile. This list is never searched by tile;
                // map_tile adds all of it to each tile's claims.
                add_claim(any_tile_regions_, 0, region.address, end, MemoryUse::region, id, index);
            } else {
                add_claim(regions_, region.physical_tile, region.address, end, MemoryUse::region, id, index);
            }
        }
        // Compares the tile alone. Together with a stable sort this keeps the claims of one tile
        // in the order they were added, which is their priority; an unstable sort could change who
        // holds shared bytes.
        const auto by_tile = [](const TileClaim& a, const TileClaim& b) { return a.tile < b.tile; };
        std::stable_sort(slices_.begin(), slices_.end(), by_tile);
        std::stable_sort(regions_.begin(), regions_.end(), by_tile);

        const std::vector<DebugSymbol>& symbols = records.debug_symbols;
        const std::vector<std::uint32_t> symbol_ids = first_of_name(symbols);
        for (std::uint32_t index = 0; index < symbols.size(); ++index) {
            symbols_.push_back({symbols[index].address, symbol_ids[index]});
        }
        // Stable, so that among symbols at one address the first listed comes first and is the one
        // that unique keeps.
        std::stable_sort(symbols_.begin(), symbols_.end(),
                         [](const SymbolStart& a, const SymbolStart& b) { return a.address < b.address; });
        // Of symbols at one address the first listed takes the extent.
        symbols_.erase(std::unique(symbols_.begin(), symbols_.end(),
                                   [](const SymbolStart& a, const SymbolStart& b) { return a.address == b.address; }),
                       symbols_.end());
    }

    [[nodiscard]] const PackageView& package() const { return package_; }

    // The map of the tile at `position` in package order, into `out` (its storage reused).
    void map_tile(std::size_t position, TilePieces& out) const {
        // `position` indexes package.tiles() and is not the physical tile number, which is what
        // claims are looked up by.
        const TileImageView& tile = package_.tiles()[position];
        out.claims.clear();
        out.painted.clear();
        out.pieces.clear();
        out.yields.clear();
        append_claims(slices_, tile.physical_tile, out.claims);
        // The tile's regions and those of every tile, in the list's order.
        const std::size_t first_region = out.claims.size();
        // Two runs now stand behind the bindings, each ascending in `order`: the tile's own
        // regions, then those of every tile. The merge interleaves them. With own regions 1 and 4
        // and any-tile regions 0 and 2, the result is 0, 1, 2, 4, and region 0 wins over region 1
        // where they overlap.
        append_claims(regions_, tile.physical_tile, out.claims);
        for (const TileClaim& region : any_tile_regions_) out.claims.push_back(region.claim);
        std::inplace_merge(out.claims.begin() + static_cast<std::ptrdiff_t>(first_region),
                           out.claims.end() - static_cast<std::ptrdiff_t>(any_tile_regions_.size()), out.claims.end(),
                           [](const Claim& a, const Claim& b) { return a.order < b.order; });

        // Must come before lay_segments, which reads the painted ranges.
        paint(out);
        lay_segments(tile, out);
    }

    // The id must belong to the given use, as each kind indexes a different list. Segments and
    // free ranges have no name and give an empty view.
    [[nodiscard]] std::string_view name(MemoryUse use, std::uint32_t id) const {
        const ApplicationView& records = package_.records();
        if (is_binding(use)) return bindings_[id].first->name;
        if (use == MemoryUse::region) return records.debug_regions[id].name;
        if (use == MemoryUse::symbol) return records.debug_symbols[id].name;
        return {};
    }

    [[nodiscard]] std::size_t binding_count() const { return bindings_.size(); }

private:
    struct TileClaim {
        std::uint32_t tile = 0;
        Claim claim;
    };
    struct SymbolStart {
        std::uint32_t address = 0;
        std::uint32_t id = 0;
    };

    // Of each record, the index of the first of its name: one id per name, so that ranges of
    // one name meet as one.
    template <class Named>
    static std::vector<std::uint32_t> first_of_name(const std::vector<Named>& records) {
        std::unordered_map<std::string_view, std::uint32_t> first;
        std::vector<std::uint32_t> ids;
        ids.reserve(records.size());
        // try_emplace leaves an existing entry alone, so a repeated name gets the index of its
        // first record: names a, b, a give ids 0, 1, 0.
        for (std::uint32_t i = 0; i < records.size(); ++i) ids.push_back(first.try_emplace(records[i].name, i).first->second);
        return ids;
    }

    static void add_claim(std::vector<TileClaim>& claims, std::uint32_t tile, std::uint64_t begin, std::uint64_t end,
                          MemoryUse use, std::uint32_t id, std::uint32_t order = 0) {
        // Clips to the tile's memory window. What lies wholly outside ends up with begin >= end
        // and is dropped, as are empty records; what remains fits the 32-bit fields of Claim.
        begin = std::max<std::uint64_t>(begin, tile_memory_base);
        end = std::min<std::uint64_t>(end, tile_memory_end);
        if (begin >= end) return;
        claims.push_back({tile, {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), use, id, order}});
    }

    static void append_claims(const std::vector<TileClaim>& claims, std::uint32_t tile, std::vector<Claim>& out) {
        // Needs `claims` sorted by tile, as the constructor leaves them. Copies the tile's run in
        // its existing order, so priority carries over; a tile without claims adds nothing.
        const auto [first, last] = std::equal_range(claims.begin(), claims.end(), TileClaim{.tile = tile},
                                                    [](const TileClaim& a, const TileClaim& b) { return a.tile < b.tile; });
        for (auto claim = first; claim != last; ++claim) out.push_back(claim->claim);
    }

    // Each byte to the first claim that covers it: out.painted gets the painted ranges, out.yields
    // the claims that yield bytes.
    static void paint(TilePieces& out) {
        // Sweeps over the addresses where claims start or end. Between two neighbouring such
        // addresses the set of active claims is constant, so one winner holds the whole stretch.
        // For n claims this takes O(n log n) time however large the ranges are.
        const std::vector<Claim>& claims = out.claims;
        if (claims.empty()) return;
        struct Event {
            std::uint32_t address;
            std::uint32_t claim;
            bool start;
        };
        std::vector<Event> events;
        events.reserve(claims.size() * 2);
        for (std::uint32_t i = 0; i < claims.size(); ++i) {
            events.push_back({claims[i].begin, i, true});
            events.push_back({claims[i].end, i, false});
        }
        // The order of events at one address doesn't matter: the loop below applies all of them
        // before it picks a winner, and a claim's start and end never share an address because
        // empty claims were dropped.
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.address < b.address; });
        std::vector<std::uint64_t> held(claims.size(), 0);
        std::vector<bool> active(claims.size(), false);
        // A min-heap of claim indexes. A claim that has ended is not searched for and removed; it
        // stays until it reaches the top, where the check against `active` discards it. Each claim
        // is pushed and popped at most once.
        std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> first_active;
        std::vector<Piece>& painted = out.painted;
        for (std::size_t i = 0; i < events.size();) {
            const std::uint32_t at = events[i].address;
            for (; i < events.size() && events[i].address == at; ++i) {
                active[events[i].claim] = events[i].start;
                if (events[i].start) first_active.push(events[i].claim);
            }
            while (!first_active.empty() && !active[first_active.top()]) first_active.pop();
            // No active claim means a gap, which stays unpainted for the segments or free space.
            // After the last event all claims have ended, and there is no next address to paint up
            // to.
            if (first_active.empty() || i == events.size()) continue;
            const std::uint32_t winner = first_active.top();
            const std::uint32_t until = events[i].address;
            held[winner] += until - at;
            // A losing claim that starts or ends inside the winner's range is an event too and
            // splits the stretch. Joining the parts keeps one piece per unbroken run, which the
            // search for yields below relies on.
            if (!painted.empty() && painted.back().end == at && painted.back().id == winner) {
                painted.back().end = until;
            } else {
                painted.push_back({at, until, claims[winner].use, winner, none});
            }
        }
        // A claim that holds less than it covers: the first byte it yields lies at its start or
        // right after the first painted range, its own, that starts there.
        for (std::uint32_t i = 0; i < claims.size(); ++i) {
            // Example: claim 0 is [100, 200) and claim 1 is [150, 300). Painting gives claim 0 its
            // whole range and claim 1 [200, 300). Claim 1 covers 150 bytes and holds 100, so it
            // yields 50, the first at 150, held by claim 0.
            const std::uint64_t size = claims[i].end - claims[i].begin;
            if (held[i] == size) continue;
            auto at = std::upper_bound(painted.begin(), painted.end(), claims[i].begin,
                                       [](std::uint32_t address, const Piece& piece) { return address < piece.end; });
            // Example: claim 1 is [100, 200) and claim 0 is [150, 160). The first range found,
            // [100, 150), is claim 1's own, so the next one, at 150, holds the first lost byte.
            // There is a next one: the claim covers bytes it doesn't hold, and each covered byte
            // is painted by some claim.
            if (at->id == i) ++at;
            out.yields.push_back({i, at->id, size - held[i], std::max(at->begin, claims[i].begin)});
        }
    }

    // Lays the tile's segments, cut at their symbols, under the painted claims: out.pieces
    // becomes the whole window.
    void lay_segments(const TileImageView& tile, TilePieces& out) const {
        // Sorts indexes rather than segments: pieces must name a segment by its index in the tile,
        // and the view itself stays untouched.
        std::vector<std::uint32_t>& order = out.segment_order;
        order.resize(tile.segments.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return tile.segments[a].address < tile.segments[b].address; });

        // One Overlay serves the whole tile because it walks the painted ranges once, forwards.
        // The calls to lay below must therefore go up in address without stepping back.
        Overlay overlay(out.painted, out.claims, out.pieces);
        // All below the cursor has been laid already. It never passes tile_memory_end, which the
        // clamps need for their bounds to be in order.
        std::uint32_t cursor = tile_memory_base;
        for (const std::uint32_t index : order) {
            const SegmentView& segment = tile.segments[index];
            const std::uint64_t segment_end = std::uint64_t{segment.address} + segment.memory_size;
            // Raising the start to the cursor gives bytes shared by two segments to the one with
            // the lower address. Segments [100, 200) and [150, 260) inside the window are laid as
            // [100, 200) and [200, 260).
            const auto begin = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(segment.address, cursor, tile_memory_end));
            const auto end = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(segment_end, begin, tile_memory_end));
            // Skips a segment that is empty, outside the window or covered by earlier ones; the
            // cursor stays where it was.
            if (begin >= end) continue;
            overlay.lay({cursor, begin, MemoryUse::free, 0, none});
            // The symbols inside the segment, each to the next or to the segment's end.
            auto symbol = std::lower_bound(symbols_.begin(), symbols_.end(), segment.address,
                                           [](const SymbolStart& s, std::uint32_t address) { return s.address < address; });
            // The search for symbols starts at the segment's own address, not at the clipped
            // `begin`. A symbol in the cut-off part gives an empty piece here but still becomes
            // the current holder, so its remaining bytes bear its name.
            std::uint32_t from = begin;
            MemoryUse use = MemoryUse::segment;
            std::uint32_t id = index;
            // Bytes before the first symbol belong to the segment itself. A segment [1000, 2000)
            // with symbols at 1200 and 1500 becomes segment [1000, 1200), first symbol [1200,
            // 1500), second symbol [1500, 2000).
            for (; symbol != symbols_.end() && symbol->address < segment_end; ++symbol) {
                // The upper bound matters for a segment that runs past the window: a symbol beyond
                // `end` then lays only empty pieces.
                const std::uint32_t to = std::clamp(symbol->address, from, end);
                overlay.lay({from, to, use, id, index});
                from = to;
                use = MemoryUse::symbol;
                id = symbol->id;
            }
            overlay.lay({from, end, use, id, index});
            cursor = end;
        }
        // Closes the window. A tile without segments gets its entire window from this call, free
        // except where claims lie on it.
        overlay.lay({cursor, tile_memory_end, MemoryUse::free, 0, none});
    }

    // Lays base pieces, in address order, under painted claims, in address order too.
    class Overlay {
    public:
        Overlay(const std::vector<Piece>& painted, const std::vector<Claim>& claims, std::vector<Piece>& out)
            : painted_(painted), claims_(claims), out_(out) {}

        // Splits one base piece at the painted ranges that cross it: uncovered stretches keep the
        // base's holder, covered ones take the claim's. An empty base does nothing, so callers
        // needn't check for it.
        void lay(const Piece& base) {
            std::uint32_t cursor = base.begin;
            while (cursor < base.end) {
                while (next_ < painted_.size() && painted_[next_].end <= cursor) ++next_;
                // No claim starts before the base ends, so the rest of it is written after the
                // loop.
                if (next_ == painted_.size() || painted_[next_].begin >= base.end) break;
                const Piece& claim = painted_[next_];
                if (claim.begin > cursor) {
                    emit({cursor, claim.begin, base.use, base.id, base.segment});
                    cursor = claim.begin;
                }
                // A claim may reach past this base. It is cut here but next_ stays on it, so that
                // the next base continues with the same claim.
                const std::uint32_t until = std::min(claim.end, base.end);
                // The painted id is an index into the claims and is replaced by the binding or
                // region id. The segment comes from the base: a claim over two segments becomes
                // two pieces, and one over free space has none.
                emit({cursor, until, claim.use, claims_[claim.id].id, base.segment});
                cursor = until;
            }
            if (cursor < base.end) emit({cursor, base.end, base.use, base.id, base.segment});
        }

    private:
        void emit(const Piece& piece) {
            if (piece.begin >= piece.end) return;
            if (!out_.empty()) {
                Piece& last = out_.back();
                // All three must match. Adjoining slices of one binding in one segment become a
                // single piece, while a change of segment keeps them apart, since each piece
                // reports its segment's address and flags.
                if (last.end == piece.begin && last.use == piece.use && last.id == piece.id &&
                    last.segment == piece.segment) {
                    last.end = piece.end;
                    return;
                }
            }
            out_.push_back(piece);
        }

        const std::vector<Piece>& painted_;
        const std::vector<Claim>& claims_;
        std::vector<Piece>& out_;
        // The first painted range that may still reach the next base piece. It moves forward only.
        std::size_t next_ = 0;
    };

    const PackageView& package_;
    std::vector<std::pair<const Binding*, MemoryUse>> bindings_;  // inputs, outputs, weights
    std::vector<TileClaim> slices_;            // by tile, in claim order within a tile
    std::vector<TileClaim> regions_;           // of one tile, by tile, in list order within one
    std::vector<TileClaim> any_tile_regions_;  // in list order
    std::vector<SymbolStart> symbols_;         // by address, one per address
};

// The member of MemoryUseBytes of each use, and of the two sums.
constexpr std::array<std::uint64_t MemoryUseBytes::*, use_count + 2> use_members{
    &MemoryUseBytes::input,  &MemoryUseBytes::output,  &MemoryUseBytes::weight, &MemoryUseBytes::region,
    &MemoryUseBytes::symbol, &MemoryUseBytes::segment, &MemoryUseBytes::free,   &MemoryUseBytes::held,
    &MemoryUseBytes::in_segments};

void add_piece(MemoryUseBytes& bytes, const Piece& piece) {
    const std::uint64_t size = piece.end - piece.begin;
    // The enumerator's value picks the member, so use_members must list its members in the order
    // of MemoryUse, with the two sums after them.
    bytes.*use_members[static_cast<std::size_t>(piece.use)] += size;
    // The two sums are independent of each other: a binding outside the segments counts as held
    // but not as in a segment.
    if (piece.use != MemoryUse::free) bytes.held += size;
    if (piece.segment != none) bytes.in_segments += size;
}

void add_bytes(MemoryUseBytes& total, const MemoryUseBytes& bytes) {
    for (const auto member : use_members) total.*member += bytes.*member;
}

// The positions, in package order, of the tiles `tiles` selects (every tile when none).
std::vector<std::size_t> selected_positions(const PackageView& package, const TileSelection* tiles) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < package.tiles().size(); ++i) {
        // Results are positions in package.tiles(), the form map_tile takes, while the selection
        // is asked by physical tile number.
        if (tiles == nullptr || tiles->contains(package.tiles()[i].physical_tile)) positions.push_back(i);
    }
    return positions;
}

// The same, refusing a selected tile that the package lacks.
Result<std::vector<std::size_t>> chosen_positions(const PackageView& package, const TileSelection* tiles) {
    if (tiles != nullptr) {
        if (const TileSelection missing = tiles->missing_from(package.tiles()); !missing.empty()) {
            return std::unexpected(
                invalid::make<InvalidRule::tiles_not_in_package>(missing.to_string(shown_ranges)));
        }
    }
    return selected_positions(package, tiles);
}

// Sums tile maps into rows by one grouping.
class Summing {
public:
    // Keeps a reference to the attribution, which must live until finish. Call add_tile once for
    // each tile, then finish once, which empties this object.
    Summing(const Attribution& attribution, MemoryGrouping by) : attribution_(attribution), by_(by) {}

    void add_tile(std::size_t position, const TilePieces& tile) {
        const TileImageView& image = attribution_.package().tiles()[position];
        // Segment indexes mean something within one tile only, so the previous tile's cached rows
        // must be forgotten here.
        tile_segment_keys_.assign(image.segments.size(), none);
        TileMemoryUse& use = result_.tiles.emplace_back(TileMemoryUse{.physical_tile = image.physical_tile});
        for (const Piece& piece : tile.pieces) {
            add_piece(use.bytes, piece);
            // Grouping by tile produces no rows; result_.tiles has its figures already.
            if (by_ == MemoryGrouping::tile) continue;
            // key_of may append to rows_ and move its storage, so the reference is taken anew for
            // each piece.
            Row& row = rows_[key_of(image, piece)];
            row.bytes += piece.end - piece.begin;
            // Counts a tile once per row however many of its pieces fall there. This works because
            // all pieces of a tile arrive in one call; three pieces of one binding add 1 to
            // `tiles`.
            if (row.last_position != position) {
                row.last_position = position;
                ++row.tiles;
            }
        }
        add_bytes(result_.bytes, use.bytes);
        result_.window_bytes += tile_memory_size;
        for (const Yield& yield : tile.yields) {
            const Claim& claim = tile.claims[yield.claim];
            const Claim& holder = tile.claims[yield.holder];
            const auto name = attribution_.name(claim.use, claim.id);
            const auto held_by = attribution_.name(holder.use, holder.id);
            // The names and uses of both sides form the key, so one pair of names is a single
            // entry across tiles. The key holds views of names in the package's records, whereas
            // the entry in the result owns copies.
            const auto [found, fresh] = overlap_index_.try_emplace(OverlapKey{claim.use, name, holder.use, held_by},
                                                                   result_.overlaps.size());
            if (fresh) {
                // Pushed together with the new overlap, which keeps both lists on the same
                // indexes.
                overlap_last_.push_back(position);
                result_.overlaps.push_back({.use = claim.use, .name = std::string(name), .held_by_use = holder.use,
                                            .held_by = std::string(held_by), .first_tile = image.physical_tile,
                                            .first_address = yield.first_address});
            }
            MemoryOverlap& overlap = result_.overlaps[found->second];
            overlap.bytes += yield.bytes;
            // A new entry already has this position recorded, hence the check of `fresh`: without
            // it the first tile would not be counted.
            if (fresh || overlap_last_[found->second] != position) ++overlap.tiles;
            overlap_last_[found->second] = position;
        }
    }

    DeviceMemoryMap finish() && {
        result_.by = by_;
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            const Row& row = rows_[k];
            // With no tiles the window is 0 bytes; the share is then 0 instead of a division by
            // zero.
            const double share = result_.window_bytes == 0
                                     ? 0.0
                                     : static_cast<double>(row.bytes) / static_cast<double>(result_.window_bytes);
            // Moves the keys out of keys_, one reason why finish can be called only on an object
            // about to be given up.
            result_.rows.push_back({.key = std::move(keys_[k]), .bytes = row.bytes, .tiles = row.tiles, .share = share});
        }
        std::sort(result_.rows.begin(), result_.rows.end(), [](const MemoryRow& a, const MemoryRow& b) {
            // std::sort may reorder equal elements, so ties in bytes are settled by key to make
            // the order repeatable.
            return a.bytes != b.bytes ? a.bytes > b.bytes : a.key < b.key;
        });
        std::sort(result_.tiles.begin(), result_.tiles.end(), [](const TileMemoryUse& a, const TileMemoryUse& b) {
            return a.bytes.held != b.bytes.held ? a.bytes.held > b.bytes.held : a.physical_tile < b.physical_tile;
        });
        return std::move(result_);
    }

private:
    struct Row {
        std::uint64_t bytes = 0;
        std::uint64_t tiles = 0;
        // A value no tile position takes, so the first tile of a row is always counted.
        std::size_t last_position = std::numeric_limits<std::size_t>::max();
    };
    using OverlapKey = std::tuple<MemoryUse, std::string_view, MemoryUse, std::string_view>;
    struct OverlapHash {
        std::size_t operator()(const OverlapKey& key) const noexcept {
            const std::hash<std::string_view> text;
            // The standard library has no hash for tuples. The factors differ so that "a yields to
            // b" and "b yields to a" tend to land in different buckets.
            return text(std::get<1>(key)) * 31 + text(std::get<3>(key)) * 7 +
                   static_cast<std::size_t>(std::get<0>(key)) * 3 + static_cast<std::size_t>(std::get<2>(key));
        }
    };

    // The index of the row that `piece` of `tile` falls in. Rows are found by index, never by
    // name: a name's canonical id (Attribution) stands for it, a segment's (address, flags) is
    // looked up once per tile.
    std::uint32_t key_of(const TileImageView& tile, const Piece& piece) {
        // A case that returns found a row of its own for the piece. A case that breaks leaves it
        // to the row shared by all such pieces of its use: grouped by binding, for example, all
        // regions are summed in one row.
        switch (by_) {
            case MemoryGrouping::segment:
                // A binding inside a segment counts for the segment here; outside any segment it
                // goes to its use's row.
                if (piece.segment != none) return segment_key(tile, piece.segment);
                break;
            case MemoryGrouping::binding:
                if (is_binding(piece.use)) return named_key(piece);
                break;
            case MemoryGrouping::region:
                if (piece.use == MemoryUse::region) return named_key(piece);
                break;
            case MemoryGrouping::symbol:
                if (piece.use == MemoryUse::symbol) return named_key(piece);
                // Bytes of a segment before its first symbol get a row per segment. Such pieces
                // always have a segment index, because lay_segments sets use and index together.
                if (piece.use == MemoryUse::segment) return segment_key(tile, piece.segment);
                break;
            case MemoryGrouping::tile:
                break;
        }
        std::uint32_t& key = use_keys_[static_cast<std::size_t>(piece.use)];
        if (key == none) key = new_key({.use = piece.use});
        return key;
    }

    std::uint32_t named_key(const Piece& piece) {
        // Separate lists per use, because binding 0, region 0 and symbol 0 are different things
        // with the same id.
        std::vector<std::uint32_t>& ids = named_keys_[static_cast<std::size_t>(piece.use)];
        // Grows to the ids that occur. The sum is made in std::size_t so that it can't wrap at 32
        // bits.
        if (piece.id >= ids.size()) ids.resize(piece.id + std::size_t{1}, none);
        if (ids[piece.id] == none) {
            ids[piece.id] = new_key({.use = piece.use, .name = std::string(attribution_.name(piece.use, piece.id))});
        }
        return ids[piece.id];
    }

    std::uint32_t segment_key(const TileImageView& tile, std::uint32_t index) {
        std::uint32_t& key = tile_segment_keys_[index];
        if (key == none) {
            const SegmentView& segment = tile.segments[index];
            // Segments of different tiles with equal address and flags share a row. The map is
            // searched once per segment and tile; further pieces of that segment find the row in
            // tile_segment_keys_.
            const auto [found, fresh] = segment_keys_.try_emplace({segment.address, segment.flags}, 0);
            if (fresh) found->second = new_key({.use = MemoryUse::segment, .segment = segment.address, .flags = segment.flags});
            key = found->second;
        }
        return key;
    }

    // The one place where keys_ and rows_ grow, which keeps a key and its sums at the same index.
    std::uint32_t new_key(MemoryKey key) {
        keys_.push_back(std::move(key));
        rows_.emplace_back();
        return static_cast<std::uint32_t>(keys_.size() - 1);
    }

    const Attribution& attribution_;
    MemoryGrouping by_;
    std::vector<MemoryKey> keys_;  // by row index
    std::vector<Row> rows_;
    std::array<std::uint32_t, use_count> use_keys_ = filled(none);
    std::array<std::vector<std::uint32_t>, use_count> named_keys_;  // by use, then canonical id
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> segment_keys_;  // (address, flags)
    std::vector<std::uint32_t> tile_segment_keys_;  // of the tile being added, by segment index
    std::unordered_map<OverlapKey, std::size_t, OverlapHash> overlap_index_;
    std::vector<std::size_t> overlap_last_;  // of each overlap, the position of the last tile counted
    DeviceMemoryMap result_;
};

DeviceMemoryMap sum_tiles(const Attribution& attribution, MemoryGrouping by, std::span<const std::size_t> positions) {
    Summing summing(attribution, by);
    // One buffer for all tiles: map_tile clears it but keeps its capacity, so later tiles seldom
    // allocate.
    TilePieces tile;
    for (const std::size_t position : positions) {
        attribution.map_tile(position, tile);
        summing.add_tile(position, tile);
    }
    return std::move(summing).finish();
}

std::int64_t delta(std::uint64_t old_bytes, std::uint64_t new_bytes) {
    // Converted before subtracting, so that a shrinking size gives a negative number; both counts
    // must be below 2^63.
    return static_cast<std::int64_t>(new_bytes) - static_cast<std::int64_t>(old_bytes);
}

std::uint64_t magnitude(std::int64_t delta) {
    // Negates in unsigned arithmetic, which is defined for the smallest int64 too. For -5 the cast
    // gives 2^64 - 5, and 0 minus that wraps to 5.
    return delta < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(delta) : static_cast<std::uint64_t>(delta);
}

// By |delta_bytes| descending, equal ones by `key` ascending.
template <class T, class Key>
void sort_by_delta(std::vector<T>& list, Key key) {
    std::sort(list.begin(), list.end(), [&](const T& a, const T& b) {
        const std::uint64_t da = magnitude(a.delta_bytes);
        const std::uint64_t db = magnitude(b.delta_bytes);
        return da != db ? da > db : key(a) < key(b);
    });
}

ByteDelta byte_delta(std::string name, std::uint64_t old_bytes, std::uint64_t new_bytes) {
    return {std::move(name), old_bytes, new_bytes, delta(old_bytes, new_bytes)};
}

}  // namespace

namespace {

// The pieces of a tile as the public record, into `map` (its storage reused).
void to_record(const Attribution& attribution, const TileImageView& tile, const TilePieces& pieces, TileMemoryMap& map) {
    map.physical_tile = tile.physical_tile;
    // Ranges kept from the previous tile still hold its values, so the loop must assign each
    // field, including the reset of `segment` and `flags` for a piece outside the segments.
    map.ranges.resize(pieces.pieces.size());
    for (std::size_t i = 0; i < pieces.pieces.size(); ++i) {
        const Piece& piece = pieces.pieces[i];
        MemoryRange& range = map.ranges[i];
        range.address = piece.begin;
        range.size = piece.end - piece.begin;
        range.use = piece.use;
        range.name = attribution.name(piece.use, piece.id);
        range.segment.reset();
        range.flags = 0;
        if (piece.segment != none) {
            range.segment = tile.segments[piece.segment].address;
            range.flags = tile.segments[piece.segment].flags;
        }
    }
    map.overlaps.clear();
    for (const Yield& yield : pieces.yields) {
        const Claim& claim = pieces.claims[yield.claim];
        const Claim& holder = pieces.claims[yield.holder];
        map.overlaps.push_back({.use = claim.use, .name = std::string(attribution.name(claim.use, claim.id)),
                                .held_by_use = holder.use,
                                .held_by = std::string(attribution.name(holder.use, holder.id)), .bytes = yield.bytes,
                                .tiles = 1, .first_tile = tile.physical_tile, .first_address = yield.first_address});
    }
}

}  // namespace

Result<TileMemoryMap> memory_map(const PackageView& package, std::uint32_t physical_tile) {
    const std::span<const TileImageView> tiles = package.tiles();
    const auto found = std::find_if(tiles.begin(), tiles.end(),
                                    [&](const TileImageView& tile) { return tile.physical_tile == physical_tile; });
    // Checked before Attribution is built, so an unknown tile doesn't cost an index of the whole
    // package.
    if (found == tiles.end()) return std::unexpected(invalid::make<InvalidRule::unknown_tile>(physical_tile));
    const Attribution attribution(package);
    TilePieces pieces;
    attribution.map_tile(static_cast<std::size_t>(found - tiles.begin()), pieces);
    TileMemoryMap map;
    to_record(attribution, *found, pieces, map);
    return map;
}

Result<void> for_each_memory_map(const PackageView& package, const TileSelection* tiles,
                                 const std::function<void(const TileMemoryMap&)>& visit) {
    // The whole selection is checked first: on an error `visit` has not been called for any tile.
    auto positions = chosen_positions(package, tiles);
    if (!positions) return std::unexpected(std::move(positions.error()));
    const Attribution attribution(package);
    TilePieces pieces;
    TileMemoryMap map;
    for (const std::size_t position : *positions) {
        attribution.map_tile(position, pieces);
        to_record(attribution, package.tiles()[position], pieces, map);
        // The same `map` is refilled for the next tile, so a visitor that wants to keep it must
        // copy it.
        visit(map);
    }
    return {};
}

Result<DeviceMemoryMap> device_memory_map(const PackageView& package, MemoryGrouping by, const TileSelection* tiles) {
    auto positions = chosen_positions(package, tiles);
    if (!positions) return std::unexpected(std::move(positions.error()));
    // The temporary Attribution lives until sum_tiles returns, and the result owns its strings, so
    // nothing in it refers back to that index.
    return sum_tiles(Attribution(package), by, *positions);
}

Result<MemoryMapDiff> compare_memory(const PackageView& old_package, const PackageView& new_package, MemoryGrouping by,
                                     const TileSelection* tiles) {
    if (tiles != nullptr) {
        // Refuses only tiles that both packages lack. With 1, 2 and 9 selected, an old package
        // with tile 1 and a new one with 1 and 2, the first step leaves 2 and 9, the second 9,
        // which is reported.
        const TileSelection missing = tiles->missing_from(old_package.tiles()).missing_from(new_package.tiles());
        if (!missing.empty()) {
            return std::unexpected(
                invalid::make<InvalidRule::tiles_not_in_package>(missing.to_string(shown_ranges)));
        }
    }
    auto old_size = package_size(old_package);
    if (!old_size) return std::unexpected(std::move(old_size.error()));
    auto new_size = package_size(new_package);
    if (!new_size) return std::unexpected(std::move(new_size.error()));
    // Uses selected_positions, not chosen_positions, because a selected tile may be in just one of
    // the packages.
    const DeviceMemoryMap old_map = sum_tiles(Attribution(old_package), by, selected_positions(old_package, tiles));
    const DeviceMemoryMap new_map = sum_tiles(Attribution(new_package), by, selected_positions(new_package, tiles));

    MemoryMapDiff diff{.by = by, .file = byte_delta("file", old_size->file_bytes, new_size->file_bytes)};
    // Parts are paired by index, which requires package_size to list the same parts in the same
    // order for both packages.
    for (std::size_t i = 0; i < old_size->parts.size(); ++i) {
        diff.parts.push_back(byte_delta(old_size->parts[i].name, old_size->parts[i].bytes, new_size->parts[i].bytes));
    }
    sort_by_delta(diff.parts, [](const ByteDelta& part) { return part.name; });

    // Joins the two lists by physical tile number, since a tile's position may differ between the
    // packages.
    std::map<std::uint32_t, TileMemoryDelta> tile_deltas;
    for (const TileMemoryUse& tile : old_map.tiles) {
        tile_deltas[tile.physical_tile] = {.physical_tile = tile.physical_tile, .old_bytes = tile.bytes.held, .in_old = true};
    }
    for (const TileMemoryUse& tile : new_map.tiles) {
        // Creates the entry if the old package lacks the tile; in_old then keeps its default.
        TileMemoryDelta& entry = tile_deltas[tile.physical_tile];
        entry.physical_tile = tile.physical_tile;
        entry.new_bytes = tile.bytes.held;
        entry.in_new = true;
    }
    for (auto& [tile, entry] : tile_deltas) {
        entry.delta_bytes = delta(entry.old_bytes, entry.new_bytes);
        diff.tiles.push_back(entry);
    }
    sort_by_delta(diff.tiles, [](const TileMemoryDelta& tile) { return tile.physical_tile; });
    diff.held = byte_delta("held", old_map.bytes.held, new_map.bytes.held);
    // Differs only if the number of tiles summed does, as each tile adds the same window size.
    diff.window = byte_delta("window", old_map.window_bytes, new_map.window_bytes);

    // Joined by the key's value: row indexes are handed out in order of first use and mean nothing
    // across two packages. Grouped by tile, both lists are empty and so is diff.rows.
    std::map<MemoryKey, MemoryKeyDelta> rows;
    for (const MemoryRow& row : old_map.rows) rows[row.key] = {.key = row.key, .old_bytes = row.bytes};
    for (const MemoryRow& row : new_map.rows) {
        MemoryKeyDelta& entry = rows[row.key];
        entry.key = row.key;
        entry.new_bytes = row.bytes;
    }
    for (auto& [key, entry] : rows) {
        entry.delta_bytes = delta(entry.old_bytes, entry.new_bytes);
        diff.rows.push_back(std::move(entry));
    }
    // The explicit return type avoids copying a key, with its string, at each comparison.
    sort_by_delta(diff.rows, [](const MemoryKeyDelta& row) -> const MemoryKey& { return row.key; });
    return diff;
}

}  // namespace qor_package
