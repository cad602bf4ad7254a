// The size page. Its address maps are packed, as the page's script reads them:
//
//   for each chosen tile, in package order:
//     physical_tile, segment count, then each segment's address and flags (by address)
//     range count, then each range: size, use (one byte, MemoryUse's ordinal), name (an index
//     into the names list), segment (its index above plus one; 0 for none)
//
// every number an unsigned LEB128 varint; a range starts where the one before it ends, the
// first at tile_memory_base. The whole is gzip-compressed and written in base64 (the page
// inflates it with the browser's DecompressionStream). A tile's map takes a few bytes a range,
// and tiles that hold the same code and tensors compress to almost nothing.
#include <qor_package/export/size_page.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <qor_package/export/gzip_sink.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/json_writer.hpp>

#include "counting_sink.hpp"
#include "page_encoding.hpp"
#include "size_page_assets.hpp"

namespace qor_package {

namespace {

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The packed maps and the names they use.
struct PackedMaps {
    std::string compressed;  // gzip
    std::uint64_t bytes = 0;  // before compression
    std::vector<std::string> names;
};

std::expected<PackedMaps, PackageError> pack_maps(const PackageView& package, const TileSelection* tiles) {
    PackedMaps packed;
    std::unordered_map<std::string, std::uint64_t> name_index;
    StringSink compressed;
    GzipSink gzip(compressed);
    std::string tile_bytes;
    auto walked = for_each_memory_map(package, tiles, [&](const TileMemoryMap& map) {
        tile_bytes.clear();
        put_varint(tile_bytes, map.physical_tile);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> segment_flags;
        for (const MemoryRange& range : map.ranges) {
            if (range.segment && (segment_flags.empty() || segment_flags.back().first != *range.segment)) {
                segment_flags.emplace_back(*range.segment, range.flags);
            }
        }
        put_varint(tile_bytes, segment_flags.size());
        for (const auto& [address, flags] : segment_flags) {
            put_varint(tile_bytes, address);
            put_varint(tile_bytes, flags);
        }
        put_varint(tile_bytes, map.ranges.size());
        std::size_t segment = 0;  // the ranges meet the segments in address order
        for (const MemoryRange& range : map.ranges) {
            put_varint(tile_bytes, range.size);
            tile_bytes.push_back(static_cast<char>(range.use));
            const auto [found, fresh] = name_index.try_emplace(range.name, packed.names.size());
            if (fresh) packed.names.push_back(range.name);
            put_varint(tile_bytes, found->second);
            if (!range.segment) {
                put_varint(tile_bytes, 0);
                continue;
            }
            while (segment_flags[segment].first != *range.segment) ++segment;
            put_varint(tile_bytes, segment + 1);
        }
        packed.bytes += tile_bytes.size();
        gzip.append(tile_bytes);
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    gzip.finish();
    packed.compressed = std::move(compressed.text);
    return packed;
}

}  // namespace

std::expected<SizePageStats, PackageError> write_size_page(const PackageView& package, const PackageView* old_package,
                                                           MemoryGrouping by, const TileSelection* tiles,
                                                           const SizePageFiles& files, ByteSink& sink) {
    auto size = device_memory_map(package, by, tiles);
    if (!size) return std::unexpected(std::move(size.error()));
    std::optional<MemoryMapDiff> diff;
    if (old_package != nullptr) {
        auto compared = compare_memory(*old_package, package, by, tiles);
        if (!compared) return std::unexpected(std::move(compared.error()));
        diff = std::move(*compared);
    }
    auto maps = pack_maps(package, tiles);
    if (!maps) return std::unexpected(std::move(maps.error()));

    CountingSink out(sink);
    const auto json_into = [](ByteSink& target, const auto& write) {
        page_encoding::ScriptSafeSink safe(target);
        JsonWriter json(safe, JsonWriter::Style::compact);
        write(json);
        json.flush();
    };
    page_encoding::write_template(
        size_page_assets::html_template(),
        [&](std::string_view marker, ByteSink& target) {
            if (marker == "@QOR_TITLE@") {
                target.append(page_encoding::html_escaped(fmt::format("{} - qor-package memory", files.package)));
            } else if (marker == "@QOR_STYLE@") {
                target.append(size_page_assets::style());
            } else if (marker == "@QOR_SCRIPT@") {
                target.append(size_page_assets::script());
            } else if (marker == "@QOR_MAPS@") {
                page_encoding::Base64Sink text(target);
                text.append(maps->compressed);
                text.finish();
            } else if (marker == "@QOR_NAMES@") {
                json_into(target, [&](JsonWriter& json) {
                    json.begin_array();
                    for (const std::string& name : maps->names) json.value(name);
                    json.end_array();
                });
            } else if (marker == "@QOR_DATA@") {
                json_into(target, [&](JsonWriter& json) {
                    json.begin_object();
                    json.member("generator", "qor-package");
                    json.member("file", files.package);
                    json.key("old_file");
                    if (old_package != nullptr) {
                        json.value(files.old_package);
                    } else {
                        json.null();
                    }
                    json.member("maps_bytes", maps->bytes);
                    json.key("size");
                    write_json(json, *size);
                    json.key("diff");
                    if (diff) {
                        write_json(json, *diff);
                    } else {
                        json.null();
                    }
                    json.end_object();
                });
            } else {
                return false;
            }
            return true;
        },
        out);
    return SizePageStats{.bytes = out.count()};
}

}  // namespace qor_package
