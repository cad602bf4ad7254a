// package_size: the message's words attributed to parts by following its pointers by hand
// (wire_pointer.hpp, wire_places.hpp) as the schema's pointer fields lead, and each tile's
// memory window.
//
// The walk follows the pointers a reader follows (the schema's pointer fields of each struct,
// as far as the struct's pointer section reaches), so on a package that reads it reaches what
// the reader reached. Each word is counted once: an object that several pointers share (a
// reader accepts that within its traversal limit) is counted where it was first reached and
// not walked again, so the walk takes time in proportion to the message. Segment data and
// texts are never read, only their extents. The profile plans, most of a profiled package's
// objects, are not walked when the view's check at open found that no two of their objects
// share a word (CheckedPlans::words): the runs of words they fill are then counted as the walk
// would count them.
#include "qor_package/package_size.hpp"

#include "capnp_compat.hpp"
#include "package_core.hpp"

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

#include "package.capnp.h"
#include "wire_io.hpp"
#include "qor_package/detail/wire_places.hpp"
#include "qor_package/detail/wire_pointer.hpp"

namespace qor_package {

namespace {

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
// reaches them, so the runs grow at the end and merge: a few runs for a whole message. The last
// run is kept apart from the others, so that growing it (nearly every object) costs no lookup.
class WordSet {
public:
    // Adds the words [begin, end); returns how many were not in the set.
    std::uint64_t add(std::int64_t begin, std::int64_t end) {
        if (begin >= end) return 0;
        if (!last_ || begin >= last_->second) {
            if (last_ && begin == last_->second) {
                last_->second = end;
            } else {
                if (last_) runs_.emplace_hint(runs_.end(), *last_);
                last_.emplace(begin, end);
            }
            return static_cast<std::uint64_t>(end - begin);
        }
        // The runs that overlap or touch [begin, end) become one.
        runs_.emplace_hint(runs_.end(), *last_);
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
        const auto greatest = std::prev(runs_.end());
        last_ = *greatest;
        runs_.erase(greatest);
        return static_cast<std::uint64_t>(end - begin - known);
    }

    // Whether none of the words [begin, end) is in the set.
    [[nodiscard]] bool none_of(std::int64_t begin, std::int64_t end) const {
        if (last_ && last_->first < end && begin < last_->second) return false;
        auto run = runs_.lower_bound(end);
        return run == runs_.begin() || std::prev(run)->second <= begin;
    }

private:
    std::map<std::int64_t, std::int64_t> runs_;             // begin -> end, all but the last run
    std::optional<std::pair<std::int64_t, std::int64_t>> last_;  // the run that ends last
};

// Bits per element of each list element size code.
constexpr std::array<std::uint64_t, 8> element_bits{0, 1, 8, 16, 32, 64, 64, 0};
constexpr std::uint64_t word_bytes = wire_places::word_bytes;

class SizeWalk {
public:
    // `message`: the framed message, 8-byte aligned. `release(bytes)` gives back pages of the
    // message that the walk is past.
    // `plans`: the words the profile plans fill, each once, as the view's check found them
    // (or null).
    SizeWalk(std::span<const std::uint8_t> message, std::function<void(std::span<const std::uint8_t>)> release,
             const PlanWords* plans)
        : message_(message), segments_(message), release_(std::move(release)), plans_(plans) {}

    [[nodiscard]] Result<void> walk(const Shape& root) {
        const std::span<const std::uint8_t> first = segments_.segment(0);
        if (first.size() < word_bytes) return std::unexpected(fault("the message has no root pointer"));
        claim(message_.data(), word_of(first.data()), Part::framing);  // the segment table
        claim(first.data(), 1, Part::framing);
        return follow(first.data(), Slot{.shape = &root, .part = Part::header}, Part::header);
    }

    // Words counted in each part; words of the message that no pointer reached in none.
    [[nodiscard]] const std::array<std::uint64_t, part_names.size()>& words_by_part() const { return words_by_part_; }

private:
    [[nodiscard]] std::uint64_t word_of(const std::uint8_t* place) const {
        return static_cast<std::uint64_t>(place - message_.data()) / word_bytes;
    }

    // Counts the `words` words from `place` not counted yet in `part`; returns how many.
    std::uint64_t claim(const std::uint8_t* place, std::uint64_t words, Part part) {
        const auto begin = static_cast<std::int64_t>(word_of(place));
        const std::uint64_t fresh = counted_.add(begin, begin + static_cast<std::int64_t>(words));
        words_by_part_[static_cast<std::size_t>(part)] += fresh;
        return fresh;
    }

    PackageError outside(const std::uint8_t* pointer) const {
        return fault(fmt::format("the pointer at word {} leads outside the message", word_of(pointer)));
    }

    // The words an object takes: a struct's sections, a list's elements (and a composite
    // list's tag). None for a capability.
    static std::uint64_t object_words(const WirePointer& pointer) {
        if (pointer.kind() == WirePointer::struct_kind) return pointer.data_words() + pointer.pointers();
        if (pointer.kind() != WirePointer::list_kind) return 0;
        if (pointer.element_size() == WirePointer::composite_elements) return pointer.element_count() + 1;
        return (pointer.element_count() * element_bits[pointer.element_size()] + 63) / 64;
    }

    // Counts the object of the pointer word at `at` in `part`, and below it what `slot` says;
    // a far pointer's landing pad as framing.
    Result<void> follow(const std::uint8_t* at, const Slot& slot, Part part) {
        const WirePointer pointer = WirePointer::at(at);
        if (pointer.null()) return {};
        const auto target = wire_places::detail_places::follow(segments_, at);
        if (!target) return std::unexpected(outside(at));
        if (pointer.kind() == WirePointer::far_kind) {
            const std::uint64_t pad_words = pointer.double_far() ? 2 : 1;
            claim(wire_places::detail_places::segment_word(segments_, pointer.segment(), pointer.pad_word(), pad_words),
                  pad_words, Part::framing);
        }
        const WirePointer& object = target->pointer;
        const std::uint64_t words = object_words(object);
        // An empty object has nothing to count, and the message layer lets its pointer lead anywhere.
        if (words == 0) return {};
        if (!wire_places::detail_places::holds(segments_, *target, words * word_bytes)) {
            return std::unexpected(outside(at));
        }
        const std::uint8_t* place = target->object;
        const bool struct_list = slot.shape != nullptr && slot.list;
        if (object.kind() == WirePointer::struct_kind) {
            touched(place + words * word_bytes);
            if (claim(place, words, part) == 0 || slot.shape == nullptr || slot.list) return {};
            return walk_pointers(place + object.data_words() * word_bytes, object.pointers(), *slot.shape, part);
        }
        if (object.element_size() == WirePointer::pointer_elements && struct_list) {
            // A list of pointers read as structs: each element a struct of one pointer.
            touched(place + words * word_bytes);
            if (claim(place, words, part) == 0) return {};
            for (std::uint64_t i = 0; i < words; ++i) {
                if (auto r = walk_pointers(place + i * word_bytes, 1, *slot.shape, part); !r) return r;
            }
            return {};
        }
        if (object.element_size() != WirePointer::composite_elements) {
            claim(place, words, part);
            return {};
        }
        touched(place + word_bytes);
        if (claim(place, words, part) == 0 || !struct_list) return {};
        return walk_elements(place, object.element_count(), *slot.shape, part);
    }

    // The elements of the composite list whose tag is at `tag_place`, followed by `count` words.
    Result<void> walk_elements(const std::uint8_t* tag_place, std::uint64_t count, const Shape& shape, Part part) {
        const WirePointer tag = WirePointer::at(tag_place);
        const std::uint64_t element_words = tag.data_words() + tag.pointers();
        if (element_words != 0 && tag.tag_elements() > count / element_words) {
            return std::unexpected(fault(fmt::format("the list at word {} holds more than its words", word_of(tag_place))));
        }
        if (tag.pointers() == 0) return {};
        for (std::uint64_t i = 0; i < tag.tag_elements(); ++i) {
            const std::uint8_t* element_pointers = tag_place + (1 + i * element_words + tag.data_words()) * word_bytes;
            touched(element_pointers + tag.pointers() * word_bytes);
            if (auto r = walk_pointers(element_pointers, tag.pointers(), shape, part); !r) return r;
            release_behind();
        }
        return {};
    }

    // The pointers of a struct whose pointer section of `count` words starts at `first`.
    Result<void> walk_pointers(const std::uint8_t* first, std::uint64_t count, const Shape& shape, Part part) {
        for (const Slot& slot : shape.slots) {
            if (slot.pointer >= count) continue;
            if (slot.part == Part::profile_plan && claim_checked_plans(first + slot.pointer * word_bytes)) continue;
            if (auto r = follow(first + slot.pointer * word_bytes, slot, slot.part.value_or(part)); !r) return r;
        }
        return {};
    }

    // Counts the plans that the pointer at `at` leads to, when the view's check found them
    // filling plans_ and no word of those is counted yet: then walking them would count each
    // of their objects whole and fresh in the plans' part, each landing pad on the way as
    // framing, and nothing else. false: they are walked.
    bool claim_checked_plans(const std::uint8_t* at) {
        if (plans_ == nullptr || WirePointer::at(at).null()) return false;
        // The check's runs began at this pointer too: its plans' list is in one of them.
        const auto target = wire_places::detail_places::follow(segments_, at);
        if (!target || target->object < message_.data()) return false;
        const std::uint64_t list = word_of(target->object);
        const auto after = std::ranges::upper_bound(*plans_, list, {}, &WordRun::begin);
        if (after == plans_->begin() || std::prev(after)->end <= list) return false;
        for (const WordRun& run : *plans_) {
            if (run.end > message_.size() / word_bytes ||
                !counted_.none_of(static_cast<std::int64_t>(run.begin), static_cast<std::int64_t>(run.end))) {
                return false;
            }
        }
        for (const WordRun& run : *plans_) {
            counted_.add(static_cast<std::int64_t>(run.begin), static_cast<std::int64_t>(run.end));
            words_by_part_[static_cast<std::size_t>(Part::profile_plan)] += run.end - run.begin - run.pads;
            words_by_part_[static_cast<std::size_t>(Part::framing)] += run.pads;
        }
        return true;
    }

    // Notes that the walk read the bytes before `end`.
    void touched(const std::uint8_t* end) { furthest_ = std::max(furthest_, end); }

    // Gives back what lies between the last release and the furthest byte read, once there is
    // enough of it.
    void release_behind() {
        constexpr std::ptrdiff_t release_step_bytes = std::ptrdiff_t{2} << 20;
        if (!release_ || furthest_ == nullptr) return;
        const std::uint8_t* from = released_ != nullptr ? released_ : message_.data();
        if (furthest_ - from < release_step_bytes) return;
        release_({from, static_cast<std::size_t>(furthest_ - from)});
        released_ = furthest_;
    }

    std::span<const std::uint8_t> message_;
    wire_places::Segments segments_;
    WordSet counted_;
    std::array<std::uint64_t, part_names.size()> words_by_part_{};
    std::function<void(std::span<const std::uint8_t>)> release_;
    const std::uint8_t* furthest_ = nullptr;
    const std::uint8_t* released_ = nullptr;
    const PlanWords* plans_;
};

// The bytes of the message in each part, in part order.
Result<std::vector<SizePart>> message_parts(const PackageView& package) {
    const std::span<const std::uint8_t> bytes = package.bytes();
    auto message = wire_io::take_message(bytes);
    if (!message) return std::unexpected(std::move(message.error()));
    const kj::ArrayPtr<const capnp::word> words = message->words();
    // A mapped file's pages that the walk is past are given back (words copied out of an
    // unaligned input are not the view's: release ignores them).
    SizeWalk walk({reinterpret_cast<const std::uint8_t*>(words.begin()), words.size() * word_bytes},
                  [&package](std::span<const std::uint8_t> behind) { package.release(behind); },
                  PackageViewAccess::plan_words(package));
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
