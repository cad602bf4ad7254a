// package_size: the message's words attributed to parts by following its pointers by hand
// (wire_pointers.hpp) as the schema's pointer fields lead, and each tile's memory window.
//
// The walk follows the pointers a reader follows (the schema's pointer fields of each struct,
// as far as the struct's pointer section reaches), so on a package that reads it reaches what
// the reader reached. Each word is counted once: an object that several pointers share (a
// reader accepts that within its traversal limit) is counted where it was first reached and
// not walked again, so the walk takes time in proportion to the message. Segment data and
// texts are never read, only their extents.
#include "qor_package/package_size.hpp"

#include "capnp_compat.hpp"

#include <capnp/schema.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "memory_map.hpp"
#include "package.capnp.h"
#include "wire_io.hpp"
#include "wire_pointers.hpp"

namespace qor_package {

namespace {

using namespace wire_pointers;

enum class Part : std::uint8_t {
    header,
    segment_records,
    segment_data,
    bindings,
    host_exchange,
    entry_points,
    device_config_writes,
    profile_plan,
    debug,
    framing,
    unreferenced,
    trailing,
};
constexpr std::array<std::string_view, 12> part_names{
    "header",       "segment_records", "segment_data", "bindings", "host_exchange", "entry_points",
    "device_config_writes", "profile_plan", "debug", "framing", "unreferenced", "trailing"};

// The part of each pointer field of the root. What lies below a field is counted with it,
// except segment data.
constexpr std::array<std::pair<std::string_view, Part>, 12> root_field_parts{{
    {"compilerVersion", Part::header},
    {"target", Part::header},
    {"tiles", Part::segment_records},
    {"inputs", Part::bindings},
    {"outputs", Part::bindings},
    {"weights", Part::bindings},
    {"hostExchange", Part::host_exchange},
    {"entryPoints", Part::entry_points},
    {"deviceConfigWrites", Part::device_config_writes},
    {"profileTiles", Part::profile_plan},
    {"debugSymbols", Part::debug},
    {"debugRegions", Part::debug},
}};

PackageError fault(std::string description) {
    return PackageError::capnp(CapnpErrorKind::failed, std::move(description));
}

// A struct as the schema declares its pointers: what each one leads to.
struct Shape;
struct Slot {
    std::uint64_t pointer = 0;     // index in the pointer section
    const Shape* shape = nullptr;  // the struct, or the element of a struct list; none for
                                   // texts, data and lists of numbers
    bool list = false;
    std::optional<Part> part;  // where what it leads to is counted, when not with its struct
};
struct Shape {
    std::vector<Slot> slots;
};

// The shapes of the package's structs, from the schema compiled into the library.
class Shapes {
public:
    // The root's shape. Fails when a pointer field of the root has no part.
    [[nodiscard]] Result<const Shape*> root() {
        const Shape& shape = of(capnp::Schema::from<wire::Application>());
        if (!unplaced_.empty()) return std::unexpected(fault(fmt::format("no size part for the root's {}", unplaced_)));
        return &shape;
    }

private:
    const Shape& of(capnp::StructSchema schema) {
        const std::uint64_t id = schema.getProto().getId();
        if (const auto found = shapes_.find(id); found != shapes_.end()) return *found->second;
        Shape& shape = *shapes_.emplace(id, std::make_unique<Shape>()).first->second;
        for (const capnp::StructSchema::Field field : schema.getFields()) {
            const auto proto = field.getProto();
            const capnp::Type type = field.getType();
            if (!proto.isSlot() || !(type.isText() || type.isData() || type.isList() || type.isStruct())) continue;
            Slot slot{.pointer = proto.getSlot().getOffset(), .part = part_of(schema, proto.getName().cStr())};
            if (type.isStruct()) {
                slot.shape = &of(type.asStruct());
            } else if (type.isList() && type.asList().getElementType().isStruct()) {
                slot.shape = &of(type.asList().getElementType().asStruct());
                slot.list = true;
            }
            shape.slots.push_back(slot);
        }
        return shape;
    }

    std::optional<Part> part_of(capnp::StructSchema schema, std::string_view field) {
        if (schema == capnp::Schema::from<wire::Segment>() && field == "data") return Part::segment_data;
        if (schema != capnp::Schema::from<wire::Application>()) return std::nullopt;
        for (const auto& [name, part] : root_field_parts) {
            if (name == field) return part;
        }
        unplaced_ = field;
        return Part::header;
    }

    std::map<std::uint64_t, std::unique_ptr<Shape>> shapes_;
    std::string unplaced_;
};

// Words of the message as disjoint runs. A writer lays objects out in the order a reader
// reaches them, so the runs grow at the end and merge: a few runs for a whole message.
class WordSet {
public:
    // Adds the words [begin, end); returns how many were not in the set.
    std::uint64_t add(std::int64_t begin, std::int64_t end) {
        if (begin >= end) return 0;
        if (runs_.empty() || begin >= std::prev(runs_.end())->second) {
            if (!runs_.empty() && begin == std::prev(runs_.end())->second) {
                std::prev(runs_.end())->second = end;
            } else {
                runs_.emplace_hint(runs_.end(), begin, end);
            }
            return static_cast<std::uint64_t>(end - begin);
        }
        // The runs that overlap or touch [begin, end) become one.
        auto run = runs_.upper_bound(begin);
        if (run != runs_.begin() && std::prev(run)->second >= begin) --run;
        std::int64_t known = 0;
        std::int64_t merged_begin = begin;
        std::int64_t merged_end = end;
        while (run != runs_.end() && run->first <= end) {
            known += std::max<std::int64_t>(0, std::min(end, run->second) - std::max(begin, run->first));
            merged_begin = std::min(merged_begin, run->first);
            merged_end = std::max(merged_end, run->second);
            run = runs_.erase(run);
        }
        runs_.emplace(merged_begin, merged_end);
        return static_cast<std::uint64_t>(end - begin - known);
    }

private:
    std::map<std::int64_t, std::int64_t> runs_;  // begin -> end
};

// An object: the pointer that describes it, its first word and the segment that holds it.
struct Object {
    Pointer pointer;
    std::int64_t at;
    WordRange segment;
};

// Bits per element of each list element size code.
constexpr std::array<std::uint64_t, 8> element_bits{0, 1, 8, 16, 32, 64, 64, 0};

class SizeWalk {
public:
    // `release(bytes)` gives back pages of the message's words that the walk is past.
    SizeWalk(kj::ArrayPtr<const capnp::word> words, const SegmentRanges& segments,
             std::function<void(std::span<const std::uint8_t>)> release)
        : words_(words), segments_(segments), release_(std::move(release)) {}

    [[nodiscard]] Result<void> walk(const Shape& root) {
        const WordRange first = segments_[0];
        if (!first.holds(first.begin, 1)) return std::unexpected(fault("the message has no root pointer"));
        claim(0, static_cast<std::uint64_t>(first.begin), Part::framing);  // the segment table
        claim(first.begin, 1, Part::framing);
        return follow(first.begin, first, Slot{.shape = &root, .part = Part::header}, Part::header);
    }

    // Words counted in each part; words of the message that no pointer reached in none.
    [[nodiscard]] const std::array<std::uint64_t, part_names.size()>& words_by_part() const { return words_by_part_; }

private:
    // Counts the words [begin, begin + count) not counted yet in `part`; returns how many.
    std::uint64_t claim(std::int64_t begin, std::uint64_t count, Part part) {
        const std::uint64_t fresh = counted_.add(begin, begin + static_cast<std::int64_t>(count));
        words_by_part_[static_cast<std::size_t>(part)] += fresh;
        return fresh;
    }

    // The object of the pointer at word `at` of `segment`; a far pointer's landing pad is
    // counted as framing. Null for a null pointer.
    Result<std::optional<Object>> resolve(std::int64_t at, const WordRange& segment) {
        const Pointer pointer = pointer_at(words_.begin(), static_cast<std::uint64_t>(at));
        if (pointer.null()) return std::nullopt;
        if (pointer.kind() != far_kind) return Object{pointer, at + 1 + pointer.offset(), segment};
        const std::uint64_t pad_words = pointer.double_far() ? 2 : 1;
        if (pointer.pad_segment() >= segments_.count()) return std::unexpected(outside(at));
        const WordRange pad_segment = segments_[pointer.pad_segment()];
        const std::int64_t pad = pad_segment.begin + static_cast<std::int64_t>(pointer.pad_word());
        if (!pad_segment.holds(pad, static_cast<std::int64_t>(pad_words))) return std::unexpected(outside(at));
        claim(pad, pad_words, Part::framing);
        const Pointer landing = pointer_at(words_.begin(), static_cast<std::uint64_t>(pad));
        if (!pointer.double_far()) {
            if (landing.kind() == far_kind) return std::unexpected(outside(at));
            return Object{landing, pad + 1 + landing.offset(), pad_segment};
        }
        // The pad's first word locates the object, its second describes it.
        if (landing.kind() != far_kind || landing.double_far() || landing.pad_segment() >= segments_.count()) {
            return std::unexpected(outside(at));
        }
        const WordRange object_segment = segments_[landing.pad_segment()];
        return Object{pointer_at(words_.begin(), static_cast<std::uint64_t>(pad + 1)),
                      object_segment.begin + static_cast<std::int64_t>(landing.pad_word()), object_segment};
    }

    static PackageError outside(std::int64_t at) {
        return fault(fmt::format("the pointer at word {} leads outside the message's segments", at));
    }

    // The words an object takes: a struct's sections, a list's elements (and a composite
    // list's tag). None for a capability.
    static std::uint64_t object_words(const Pointer& pointer) {
        if (pointer.kind() == struct_kind) return pointer.data_words() + pointer.pointers();
        if (pointer.kind() != list_kind) return 0;
        if (pointer.element_size() == composite_elements) return pointer.element_count() + 1;
        return (pointer.element_count() * element_bits[pointer.element_size()] + 63) / 64;
    }

    // Counts the object of the pointer at word `at` in `part`, and below it what `slot` says.
    Result<void> follow(std::int64_t at, const WordRange& segment, const Slot& slot, Part part) {
        auto object = resolve(at, segment);
        if (!object) return std::unexpected(std::move(object.error()));
        if (!*object) return {};
        const Object& o = **object;
        const std::uint64_t words = object_words(o.pointer);
        // An empty object has nothing to count, and the message layer lets its pointer lead anywhere.
        if (words == 0) return {};
        if (!o.segment.holds(o.at, static_cast<std::int64_t>(words))) return std::unexpected(outside(at));
        const bool struct_list = slot.shape != nullptr && slot.list;
        if (o.pointer.kind() == struct_kind) {
            touched(o.at + static_cast<std::int64_t>(words));
            if (claim(o.at, words, part) == 0 || slot.shape == nullptr || slot.list) return {};
            const auto data = static_cast<std::int64_t>(o.pointer.data_words());
            return walk_pointers(o.at + data, o.pointer.pointers(), o.segment, *slot.shape, part);
        }
        if (o.pointer.element_size() == pointer_elements && struct_list) {
            // A list of pointers read as structs: each element a struct of one pointer.
            touched(o.at + static_cast<std::int64_t>(words));
            if (claim(o.at, words, part) == 0) return {};
            for (std::uint64_t i = 0; i < words; ++i) {
                if (auto r = walk_pointers(o.at + static_cast<std::int64_t>(i), 1, o.segment, *slot.shape, part); !r) {
                    return r;
                }
            }
            return {};
        }
        if (o.pointer.element_size() != composite_elements) {
            claim(o.at, words, part);
            return {};
        }
        touched(o.at + 1);
        if (claim(o.at, words, part) == 0 || !struct_list) return {};
        return walk_elements(o, *slot.shape, part);
    }

    // The elements of a composite list, whose tag is at o.at.
    Result<void> walk_elements(const Object& o, const Shape& shape, Part part) {
        const Pointer tag = pointer_at(words_.begin(), static_cast<std::uint64_t>(o.at));
        const std::uint64_t element_words = tag.tag_data_words() + tag.tag_pointers();
        const std::uint64_t elements = tag.tag_elements();
        if (element_words != 0 && elements > o.pointer.element_count() / element_words) {
            return std::unexpected(fault(fmt::format("the list at word {} holds more than its words", o.at)));
        }
        if (tag.tag_pointers() == 0) return {};
        for (std::uint64_t i = 0; i < elements; ++i) {
            const std::int64_t element = o.at + 1 + static_cast<std::int64_t>(i * element_words);
            const std::int64_t element_pointers = element + static_cast<std::int64_t>(tag.tag_data_words());
            touched(element_pointers + static_cast<std::int64_t>(tag.tag_pointers()));
            if (auto r = walk_pointers(element_pointers, tag.tag_pointers(), o.segment, shape, part); !r) return r;
            release_behind();
        }
        return {};
    }

    // The pointers of a struct whose pointer section is `count` words from `first`.
    Result<void> walk_pointers(std::int64_t first, std::uint64_t count, const WordRange& segment, const Shape& shape,
                               Part part) {
        for (const Slot& slot : shape.slots) {
            if (slot.pointer >= count) continue;
            const std::int64_t at = first + static_cast<std::int64_t>(slot.pointer);
            if (auto r = follow(at, segment, slot, slot.part.value_or(part)); !r) return r;
        }
        return {};
    }

    // Notes that the walk read the words before `end`.
    void touched(std::int64_t end) { furthest_ = std::max(furthest_, end); }

    // Gives back what lies behind the furthest word read, a window at a time.
    void release_behind() {
        constexpr std::int64_t window_words = (std::int64_t{32} << 20) / static_cast<std::int64_t>(word_bytes);
        constexpr auto huge_page_words = static_cast<std::int64_t>(memory_map::huge_page_bytes / word_bytes);
        const std::int64_t before = furthest_ / huge_page_words * huge_page_words;
        if (!release_ || before < released_ + window_words) return;
        release_({reinterpret_cast<const std::uint8_t*>(words_.begin()),
                  static_cast<std::size_t>(before) * word_bytes});
        released_ = before;
    }

    kj::ArrayPtr<const capnp::word> words_;
    const SegmentRanges& segments_;
    WordSet counted_;
    std::array<std::uint64_t, part_names.size()> words_by_part_{};
    std::function<void(std::span<const std::uint8_t>)> release_;
    std::int64_t furthest_ = 0;
    std::int64_t released_ = 0;
};

// The bytes of the message in each part, in part order.
Result<std::vector<SizePart>> message_parts(const PackageView& package) {
    const std::span<const std::uint8_t> bytes = package.bytes();
    auto message = wire_io::take_message(bytes);
    if (!message) return std::unexpected(std::move(message.error()));
    const kj::ArrayPtr<const capnp::word> words = message->words();
    return wire_io::decode_message(*message, [&](capnp::MessageReader& reader) -> Result<std::vector<SizePart>> {
        const SegmentRanges segments(reader, words);
        // A mapped file's pages that the walk is past are given back (words copied out of an
        // unaligned input are not the view's: release ignores them).
        SizeWalk walk(words, segments, [&package](std::span<const std::uint8_t> behind) { package.release(behind); });
        Shapes shapes;
        auto root = shapes.root();
        if (!root) return std::unexpected(std::move(root.error()));
        if (auto walked = walk.walk(**root); !walked) return std::unexpected(std::move(walked.error()));

        std::vector<SizePart> parts;
        std::uint64_t counted = 0;
        for (std::size_t i = 0; i < part_names.size(); ++i) {
            parts.push_back({std::string(part_names[i]), walk.words_by_part()[i] * word_bytes});
            counted += walk.words_by_part()[i];
        }
        parts[static_cast<std::size_t>(Part::unreferenced)].bytes = (words.size() - counted) * word_bytes;
        parts[static_cast<std::size_t>(Part::trailing)].bytes = bytes.size() - words.size() * word_bytes;
        return parts;
    });
}

// Figures of one tile's window.
TileMemory tile_memory(const TileImageView& tile) {
    TileMemory memory{.physical_tile = tile.physical_tile, .segments = tile.segments.size()};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;  // [begin, end) within the window
    for (const SegmentView& segment : tile.segments) {
        memory.data_bytes += segment.data.size();
        const std::uint64_t begin = std::max<std::uint64_t>(segment.address, tile_memory_base);
        const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{segment.address} + segment.memory_size,
                                                          tile_memory_end);
        if (begin < end) covered.emplace_back(begin, end);
    }
    std::sort(covered.begin(), covered.end());
    std::uint64_t free_from = tile_memory_base;  // the end of what is covered so far
    for (const auto& [begin, end] : covered) {
        if (begin > free_from) memory.largest_free_bytes = std::max(memory.largest_free_bytes, begin - free_from);
        if (end > free_from) {
            memory.used_bytes += end - std::max(begin, free_from);
            free_from = end;
        }
    }
    memory.largest_free_bytes = std::max<std::uint64_t>(memory.largest_free_bytes, tile_memory_end - free_from);
    memory.free_bytes = tile_memory_size - memory.used_bytes;
    return memory;
}

}  // namespace

Result<PackageSize> package_size(const PackageView& package) {
    auto parts = message_parts(package);
    if (!parts) return std::unexpected(std::move(parts.error()));
    PackageSize size{.file_bytes = package.bytes().size(), .parts = std::move(*parts)};
    for (const TileImageView& tile : package.tiles()) {
        const TileMemory& memory = size.tiles.emplace_back(tile_memory(tile));
        size.device.used_bytes += memory.used_bytes;
        size.device.free_bytes += memory.free_bytes;
        size.device.data_bytes += memory.data_bytes;
        size.device.segments += memory.segments;
    }
    size.device.tiles = size.tiles.size();
    size.device.window_bytes = size.device.tiles * tile_memory_size;
    std::sort(size.tiles.begin(), size.tiles.end(), [](const TileMemory& a, const TileMemory& b) {
        return a.used_bytes != b.used_bytes ? a.used_bytes > b.used_bytes : a.physical_tile < b.physical_tile;
    });
    return size;
}

}  // namespace qor_package
