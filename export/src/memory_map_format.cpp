/*
 * Turns finished memory maps, map differences and package sizes into terminal text or CSV,
 * appended to a ByteSink. The writers that take a TableForm build Table rows from the structure
 * they are given: CSV gets plain digits and a single table, while text adds heading lines, grouped
 * digits, percentages and a count of the rows cut by `top`. Small helpers decide how one cell
 * looks in either form, so a change there shows in several tables. Totals come from the map or
 * diff, not from the rows shown, so a limit leaves them as they are.
 */
#include <qor_package/export/memory_map_format.hpp>

#include <fmt/format.h>

#include <qor_package/export/number_format.hpp>
#include <qor_package/text.hpp>

namespace qor_package {

namespace {

// Zero carries no sign in either form. A gain gets a plus in text but none in CSV, where the cell
// stays a plain number.
std::string signed_bytes(std::int64_t delta, TableForm form) {
    if (form == TableForm::csv) return fmt::format("{}", delta);
    // Negates as unsigned, because the most negative int64 has no positive counterpart and -delta
    // would overflow. For -5 the cast gives 2^64 - 5, and 0 minus that wraps to 5.
    const std::uint64_t size = delta < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(delta) : static_cast<std::uint64_t>(delta);
    return (delta < 0 ? "-" : delta > 0 ? "+" : "") + with_thousands(size);
}

std::string bytes(std::uint64_t value, TableForm form) {
    return form == TableForm::csv ? fmt::format("{}", value) : with_thousands(value);
}

// A text from the package: as it is in CSV, escaped for a terminal in text.
std::string shown(std::string_view text, TableForm form) {
    return form == TableForm::csv ? std::string(text) : escape_text(text, TextEscape::terminal);
}

std::string use_name(MemoryUse use) { return std::string(enumerant_name(use)); }

// A missing segment gives an empty cell, which keeps it apart from a segment at address 0, shown
// as 0x0.
std::string segment_address(const std::optional<std::uint32_t>& segment) {
    return segment ? fmt::format("0x{:x}", *segment) : std::string();
}

// Without `top`, or with one at or above the size, the whole list counts: for size 10, top 3 gives
// 3 and top 20 gives 10. A top of 0 shows no rows. The cast loses nothing, as *top is below a
// size_t there.
std::size_t shown_count(std::size_t size, std::optional<std::uint64_t> top) {
    return top && *top < size ? static_cast<std::size_t>(*top) : size;
}

// Prints nothing when no entry was cut. `shown` must be the count the table was built with, or the
// rows and this remainder do not add up to the list.
void write_more(std::size_t shown, std::size_t size, std::string_view what, ByteSink& out) {
    if (shown < size) out.append(fmt::format("  ... {} more {}\n", size - shown, what));
}

// Has no CSV form: both callers reach it after their CSV branch has returned. An empty list prints
// not even the heading.
void write_overlaps(const std::vector<MemoryOverlap>& overlaps, ByteSink& out) {
    if (overlaps.empty()) return;
    out.append("\noverlaps (the bytes a later claim yields to an earlier one, counted once)\n");
    for (const MemoryOverlap& overlap : overlaps) {
        out.append(fmt::format("  {} {} yields {} bytes to {} {} on {} tiles, first at tile {} 0x{:x}\n",
                               use_name(overlap.use), escape_text(overlap.name, TextEscape::terminal),
                               with_thousands(overlap.bytes), use_name(overlap.held_by_use),
                               escape_text(overlap.held_by, TextEscape::terminal), overlap.tiles, overlap.first_tile,
                               overlap.first_address));
    }
}

// `count` must not exceed tiles.size(), as the tiles are indexed unchecked; the callers take it
// from shown_count. The columns depend on the form, so a row has to push its cells under the same
// conditions and in the same order as the headers.
Table tile_table(const std::vector<TileMemoryUse>& tiles, std::size_t count, TableForm form) {
    std::vector<TableColumn> columns{{"tile"}, {"held"}};
    if (form == TableForm::text) columns.push_back({"held%"});
    for (const std::string_view use : Enumerants<MemoryUse>::names) columns.push_back({std::string(use)});
    columns.push_back({form == TableForm::csv ? "in_segments" : "in segments"});
    if (form == TableForm::csv) columns[0].header = "physical_tile";
    Table table(std::move(columns));
    for (std::size_t i = 0; i < count; ++i) {
        const MemoryUseBytes& b = tiles[i].bytes;
        std::vector<std::string> row{fmt::format("{}", tiles[i].physical_tile), bytes(b.held, form)};
        // Share of one tile's memory, not of the device; pushed in text only, to match the extra
        // "held%" column.
        if (form == TableForm::text) row.push_back(percent(b.held, tile_memory_size));
        // The headers above these cells come from Enumerants<MemoryUse>::names, the values from
        // this hand-written list. A new or reordered use must be changed in both, or numbers land
        // under the wrong heading.
        for (const std::uint64_t value : {b.input, b.output, b.weight, b.region, b.symbol, b.segment, b.free}) {
            row.push_back(bytes(value, form));
        }
        row.push_back(bytes(b.in_segments, form));
        table.add_row(std::move(row));
    }
    return table;
}

}  // namespace

// A segment wins over a name, and a key with neither falls back to its use in brackets. Segment
// 0x50000 with flags 5 gives "[segment 0x50000 flags 0x5]". The name is returned unescaped, so
// text output must escape the label while CSV takes it as it is.
std::string memory_key_label(const MemoryKey& key) {
    if (key.segment) return fmt::format("[segment 0x{:x} flags 0x{:x}]", *key.segment, key.flags);
    if (key.name.empty()) return fmt::format("[{}]", enumerant_name(key.use));
    return key.name;
}

void write_memory_map(const DeviceMemoryMap& map, std::string_view file, std::optional<std::uint64_t> top,
                      TableForm form, ByteSink& out) {
    const bool by_tile = map.by == MemoryGrouping::tile;
    if (form == TableForm::csv) {
        if (by_tile) {
            tile_table(map.tiles, shown_count(map.tiles.size(), top), form).write_csv(out);
            return;
        }
        Table table({{"use", Align::left}, {"name", Align::left}, {"segment"}, {"flags"}, {"bytes"}, {"tiles"}, {"share"}});
        // The limit holds in CSV too, but no row tells how many were left out.
        for (std::size_t i = 0; i < shown_count(map.rows.size(), top); ++i) {
            const MemoryRow& row = map.rows[i];
            // Flags belong to a segment key, so both cells stay empty without one. The share is
            // written as the raw number, not through percent().
            table.add_row({use_name(row.key.use), row.key.name, segment_address(row.key.segment),
                           row.key.segment ? fmt::format("0x{:x}", row.key.flags) : std::string(),
                           fmt::format("{}", row.bytes), fmt::format("{}", row.tiles), fmt::format("{}", row.share)});
        }
        table.write_csv(out);
        return;
    }
    const MemoryUseBytes& device = map.bytes;
    out.append(fmt::format("package      {}\n", escape_text(file, TextEscape::terminal)));
    // The tile count is derived from the window: a window of four tile memories prints as 4 tiles.
    // The held percentage is taken of that same window.
    out.append(fmt::format("memory       {} tiles of 0x{:x} bytes: {} bytes held ({}), {} free, {} in segments\n\n",
                           map.window_bytes / tile_memory_size, tile_memory_size, with_thousands(device.held),
                           percent(device.held, map.window_bytes), with_thousands(device.free),
                           with_thousands(device.in_segments)));
    if (by_tile) {
        const std::size_t count = shown_count(map.tiles.size(), top);
        tile_table(map.tiles, count, form).write_text(out);
        write_more(count, map.tiles.size(), "tiles", out);
    } else {
        Table table({{std::string(enumerant_name(map.by)), Align::left}, {"use", Align::left}, {"bytes"}, {"share"}, {"tiles"}});
        const std::size_t count = shown_count(map.rows.size(), top);
        for (std::size_t i = 0; i < count; ++i) {
            const MemoryRow& row = map.rows[i];
            table.add_row({escape_text(memory_key_label(row.key), TextEscape::terminal), use_name(row.key.use),
                           with_thousands(row.bytes), percent(row.bytes, map.window_bytes), fmt::format("{}", row.tiles)});
        }
        // The remainder is a row of the table here, not a line after it, so that it stands between
        // the last shown row and the total.
        if (count < map.rows.size()) table.add_row({fmt::format("... {} more", map.rows.size() - count)});
        // The total is the whole window, the same base the shares above are taken of, whatever
        // `top` cut.
        table.add_row({"total", "", with_thousands(map.window_bytes), percent(map.window_bytes, map.window_bytes)});
        table.write_text(out);
    }
    write_overlaps(map.overlaps, out);
}

// `top` applies to the text tables alone; CSV lists changed and unchanged entries in full.
void write_memory_diff(const MemoryMapDiff& diff, std::string_view old_file, std::string_view new_file,
                       std::optional<std::uint64_t> top, TableForm form, ByteSink& out) {
    if (form == TableForm::csv) {
        // Four kinds of entry share one CSV table, told apart by the first column: "part", "tile",
        // the name of a key's use, or "total".
        Table table({{"table", Align::left}, {"key", Align::left}, {"old_bytes"}, {"new_bytes"}, {"delta_bytes"}});
        const auto add = [&](std::string table_name, std::string key, std::uint64_t old_bytes, std::uint64_t new_bytes,
                             std::int64_t delta) {
            table.add_row({std::move(table_name), std::move(key), bytes(old_bytes, form), bytes(new_bytes, form),
                           signed_bytes(delta, form)});
        };
        for (const ByteDelta& part : diff.parts) add("part", part.name, part.old_bytes, part.new_bytes, part.delta_bytes);
        for (const TileMemoryDelta& tile : diff.tiles) {
            add("tile", fmt::format("{}", tile.physical_tile), tile.old_bytes, tile.new_bytes, tile.delta_bytes);
        }
        // Written for every grouping, unlike the text form, which leaves the key table out when
        // grouping by tile.
        for (const MemoryKeyDelta& row : diff.rows) {
            add(use_name(row.key.use), memory_key_label(row.key), row.old_bytes, row.new_bytes, row.delta_bytes);
        }
        for (const ByteDelta* total : {&diff.file, &diff.held, &diff.window}) {
            add("total", total->name, total->old_bytes, total->new_bytes, total->delta_bytes);
        }
        table.write_csv(out);
        return;
    }
    out.append(fmt::format("old          {} ({} bytes)\nnew          {} ({} bytes)\n",
                           escape_text(old_file, TextEscape::terminal), with_thousands(diff.file.old_bytes),
                           escape_text(new_file, TextEscape::terminal), with_thousands(diff.file.new_bytes)));
    // Each table shows what changed, by size of the change, then its total.
    const auto write = [&](std::vector<TableColumn> columns, const auto& entries, const auto& cells, const ByteDelta& total,
                           std::string_view what) {
        // Counts the columns before the vector is moved into the table. The last three are old,
        // new and delta; what comes before is filled by `cells`, which must return exactly that
        // many strings.
        const std::size_t key_columns = columns.size() - 3;
        Table table(std::move(columns));
        std::size_t changed = 0;
        for (const auto& entry : entries) changed += entry.delta_bytes != 0 ? 1 : 0;
        const std::size_t count = shown_count(changed, top);
        // Reads the leading entries without testing their delta, so the changed ones must come
        // first in the list. With 10 entries, 4 changed and top 3, this prints 3 rows, then "... 1
        // more", and the closing line counts 6 unchanged.
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<std::string> row = cells(entries[i]);
            row.push_back(with_thousands(entries[i].old_bytes));
            row.push_back(with_thousands(entries[i].new_bytes));
            row.push_back(signed_bytes(entries[i].delta_bytes, form));
            table.add_row(std::move(row));
        }
        if (count < changed) table.add_row({fmt::format("... {} more", changed - count)});
        // Blank cells under the key columns keep the totals aligned: two key columns give "total",
        // "", then the three numbers.
        std::vector<std::string> last(key_columns);
        last[0] = "total";
        last.push_back(with_thousands(total.old_bytes));
        last.push_back(with_thousands(total.new_bytes));
        last.push_back(signed_bytes(total.delta_bytes, form));
        table.add_row(std::move(last));
        out.append("\n");
        table.write_text(out);
        if (changed < entries.size()) out.append(fmt::format("  {} {} unchanged\n", entries.size() - changed, what));
    };
    write({{"part", Align::left}, {"old"}, {"new"}, {"delta"}}, diff.parts,
          [](const ByteDelta& part) { return std::vector<std::string>{part.name}; }, diff.file, "parts");
    write({{"tile", Align::left}, {"old held"}, {"new held"}, {"delta"}}, diff.tiles,
          [](const TileMemoryDelta& tile) {
              // A tile on one side only is marked, since its zero on the other side could also
              // mean an empty tile.
              return std::vector<std::string>{fmt::format("{}{}", tile.physical_tile,
                                                          !tile.in_old ? " (added)" : !tile.in_new ? " (removed)" : "")};
          },
          diff.held, "tiles");
    // Grouping by tile needs no key table, as the table above is already by tile.
    if (diff.by != MemoryGrouping::tile) {
        write({{std::string(enumerant_name(diff.by)), Align::left}, {"use", Align::left}, {"old"}, {"new"}, {"delta"}},
              diff.rows,
              [](const MemoryKeyDelta& row) {
                  return std::vector<std::string>{escape_text(memory_key_label(row.key), TextEscape::terminal),
                                                  use_name(row.key.use)};
              },
              diff.window, "keys");
    }
}

void write_tile_memory_map(const TileMemoryMap& map, std::string_view file, TableForm form, ByteSink& out) {
    Table table({{"address"}, {"end"}, {"size"}, {"use", Align::left}, {"name", Align::left}, {"segment"}, {"flags"}});
    for (const MemoryRange& range : map.ranges) {
        const bool text = form == TableForm::text;
        // The end is exclusive and added in 64 bits, so a range of 0x10 bytes at 0xfffffff0 ends
        // at 0x100000000 instead of wrapping to 0. CSV always fills the flags cell; text leaves it
        // empty outside segments.
        table.add_row({fmt::format("0x{:x}", range.address), fmt::format("0x{:x}", std::uint64_t{range.address} + range.size),
                       bytes(range.size, form), use_name(range.use), shown(range.name, form), segment_address(range.segment),
                       range.segment || !text ? fmt::format("0x{:x}", range.flags) : std::string()});
    }
    if (form == TableForm::csv) {
        table.write_csv(out);
        return;
    }
    out.append(fmt::format("package      {}\ntile         {}\n\n", escape_text(file, TextEscape::terminal), map.physical_tile));
    table.write_text(out);
    write_overlaps(map.overlaps, out);
}

// Written as bare digits with no row limit, one row for each tile in the order of `size.tiles`.
void write_size_csv(const PackageSize& size, ByteSink& out) {
    Table table({{"physical_tile"}, {"used_bytes"}, {"free_bytes"}, {"largest_free_bytes"}, {"data_bytes"}, {"segments"}});
    for (const TileMemory& tile : size.tiles) {
        table.add_row({fmt::format("{}", tile.physical_tile), fmt::format("{}", tile.used_bytes),
                       fmt::format("{}", tile.free_bytes), fmt::format("{}", tile.largest_free_bytes),
                       fmt::format("{}", tile.data_bytes), fmt::format("{}", tile.segments)});
    }
    table.write_csv(out);
}

}  // namespace qor_package
