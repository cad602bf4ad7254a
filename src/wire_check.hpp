// WireCheck: the checks that the message layer makes as a decoder follows a message's
// pointers, made by reading the message's words directly, for the shape writers give the
// package and report formats: near and single-far pointers, struct lists as composite lists of
// elements of at least one word, texts as byte lists. A quick check of a whole message
// (quick_check_report, the package's profile plans) is written over it.
//
// What is checked is what a decoder makes the message layer check as it follows the same
// pointers: every pointer of the kind its field needs, every object inside its segment, texts
// NUL-terminated and UTF-8, composite lists within their word counts, kinds among the
// enumerants, and the words charged against the traversal limit (a struct its data and pointer
// words, a composite list its words and its tag, a text its words, a landing pad its word),
// counted as they are charged so that a message whose pointers share one object stops as soon
// as the message layer would.
//
// Anything else makes it give up (false), accepted by the message layer or not: zero-sized
// objects, double-far pointers, lists of another encoding, an object outside its segment, a bad
// text or kind. The message layer's decoder then decides, with its exact error. So what passes
// here the message layer reads, with the values wire_places reads from it.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "qor_package/detail/report_elements.hpp"
#include "qor_package/detail/wire_places.hpp"
#include "qor_package/detail/wire_pointer.hpp"
#include "qor_package/text.hpp"

namespace qor_package::wire_check {

using wire_places::StructPlace;
using wire_places::word_bytes;

// The stored kinds that name an enumerant: below these.
inline constexpr auto step_kinds = static_cast<std::uint16_t>(Enumerants<ProfileStepKind>::names.size());
inline constexpr auto activity_kinds = static_cast<std::uint16_t>(Enumerants<ProfileExchangeActivityKind>::names.size());

// The bits of a pointer word that say what it points to: its kind and a list's element size.
inline constexpr std::uint64_t shape_bits = 0x0000'0007'0000'0003;
inline constexpr std::uint64_t text_shape = 0x0000'0002'0000'0001;       // a list of bytes
inline constexpr std::uint64_t composite_shape = 0x0000'0007'0000'0001;  // a composite (struct) list

// The sizes writers give the structs of a step: a pointer to one (or a composite list's tag) has
// these bits beside its offset.
struct PlainStruct {
    std::uint32_t data_bytes;
    std::uint16_t pointers;
    std::uint64_t pointer_bits = std::uint64_t{data_bytes / 8} << 32 | std::uint64_t{pointers} << 48;

    [[nodiscard]] constexpr std::uint64_t stride() const noexcept { return data_bytes + 8 * std::uint64_t{pointers}; }
};
inline constexpr PlainStruct plain_step_struct{.data_bytes = 24, .pointers = 4};
inline constexpr PlainStruct plain_metadata{.data_bytes = 0, .pointers = 2};
inline constexpr PlainStruct plain_activity{.data_bytes = 16, .pointers = 0};

// How far ahead of a step, and how much, the check asks the processor to load: the next few
// steps, texts and lists (some 150 bytes a step as writers lay a report out).
inline constexpr std::size_t prefetch_from = 1024;
inline constexpr std::size_t prefetch_bytes = 192;

// A segment of the message, as the addresses of its bytes.
struct Segment {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;

    // Whether `bytes` bytes from `at` lie inside; `at` may be any address, one computed from a
    // hostile offset included.
    [[nodiscard]] bool holds(std::uintptr_t at, std::uint64_t bytes) const noexcept {
        return at - begin <= end - begin && bytes <= end - at;
    }
};

// A struct and the segment that holds it (its pointers lead from there).
struct Struct {
    StructPlace place;
    Segment segment;
};

// A composite list: its elements and the segment that holds them.
struct List {
    const std::uint8_t* first = nullptr;
    std::uint64_t count = 0;
    std::uint64_t stride = 0;  // bytes
    std::uint32_t data_bytes = 0;
    std::uint16_t pointers = 0;
    Segment segment;

    [[nodiscard]] Struct element(std::uint64_t index) const noexcept {
        return {{first + index * stride, data_bytes, pointers}, segment};
    }
};

// Whether the `words` words at `text` hold only ASCII bytes: then so do the text, its NUL and
// the padding after it, which lie in the words it is charged. Padding that is not ASCII only
// sends the text to the exact check.
[[gnu::always_inline]] inline bool ascii_words(const std::uint8_t* text, std::uint64_t words) noexcept {
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    std::uint64_t seen = 0;
    for (std::uint64_t at = 0; at < words; ++at) seen |= load_u64_le(text + at * word_bytes);
    return (seen & high_bits) == 0;
}

// Whether the text of `bytes` bytes at `text`, the last of them its NUL, is UTF-8.
[[gnu::always_inline]] inline bool utf8_text(const std::uint8_t* text, std::uint64_t bytes) noexcept {
    return ascii_words(text, (bytes + word_bytes - 1) / word_bytes) ||
           !find_utf8_error({reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes - 1)});
}

// The address a near pointer word at `at` leads to: the word after it plus its signed offset
// in words (bits 2-31), in unsigned arithmetic, so that any offset gives some address.
[[gnu::always_inline]] inline std::uintptr_t near_target(const std::uint8_t* at, std::uint64_t word) noexcept {
    const auto offset_bytes = static_cast<std::int64_t>(static_cast<std::int32_t>(word & ~std::uint64_t{3})) * 2;
    return reinterpret_cast<std::uintptr_t>(at) + word_bytes + static_cast<std::uint64_t>(offset_bytes);
}

class WireCheck {
public:
    WireCheck(const wire_places::Segments& segments, std::uint64_t traversal_limit)
        : segments_(segments), limit_(traversal_limit) {}

    // Words charged so far, and a return to an earlier count (a plain check that gave up, to
    // be made again the general way).
    [[nodiscard]] std::uint64_t charged() const noexcept { return charged_; }
    void set_charged(std::uint64_t words) noexcept { charged_ = words; }

    [[nodiscard]] const wire_places::Segments& segments() const noexcept { return segments_; }

    // The exchange activities of the steps checked so far.
    [[nodiscard]] std::uint64_t activities() const noexcept { return activities_; }
    void set_activities(std::uint64_t count) noexcept { activities_ = count; }

    [[nodiscard]] static Segment segment_of(std::span<const std::uint8_t> bytes) noexcept {
        const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
        return {begin, begin + bytes.size() / word_bytes * word_bytes};
    }

    [[nodiscard]] bool charge(std::uint64_t words) noexcept {
        charged_ += words;
        return charged_ <= limit_;
    }

    // Runs an Extent keeps at most (24 bytes each). A writer lays a message's objects out in
    // the order they are written, a few runs per segment.
    static constexpr std::size_t max_extent_runs = std::size_t{1} << 16;
    // The words reached since start_extent(), the objects and the landing pads of single-far
    // pointers, as runs of adjacent words in the order reached, each with the count of its
    // words that are pads. `kept` while they made at most max_extent_runs runs (and memory was
    // found for them); a check that did not start an extent keeps none. A word reached twice
    // is in two runs: finding that is the caller's.
    struct Extent {
        struct Run {
            std::uintptr_t first = 0;  // 0: none
            std::uintptr_t end = 0;
            std::uint64_t pads = 0;  // words of landing pads among them
        };
        Run growing;              // the run reached last
        std::vector<Run> before;  // the runs before it, in the order reached
        bool kept = true;

        // Every run, in the order reached; none when not kept.
        [[nodiscard]] std::vector<Run> runs() const {
            if (!kept) return {};
            std::vector<Run> all = before;
            if (growing.first != 0) all.push_back(growing);
            return all;
        }
        // Adds the run `next`, reached after all of these.
        void add(const Run& next) noexcept {
            if (growing.first != 0 && next.first == growing.end) {
                growing.end = next.end;
                growing.pads += next.pads;
                return;
            }
            if (growing.first != 0 && kept) {
                // Once not kept, `before` stays as it is.
                kept = before.size() < max_extent_runs;
                try {
                    if (kept) before.push_back(growing);
                } catch (const std::bad_alloc&) {
                    kept = false;
                }
            }
            // Grown even when not kept, so that objects that follow one another cost no call.
            growing = next;
        }
        // `next`, reached after all of these, added to them.
        void append(const Extent& next) {
            if (!next.kept) kept = false;
            for (const Run& run : next.runs()) add(run);
        }

        // What the extent is at a time, to come back to.
        struct Mark {
            Run growing;
            std::size_t before = 0;
            bool kept = true;
        };
        [[nodiscard]] Mark mark() const noexcept { return {growing, before.size(), kept}; }
        // Forgets what was reached since `mark` was taken.
        void back_to(const Mark& mark) noexcept {
            growing = mark.growing;
            kept = mark.kept;
            if (kept) before.resize(mark.before);
        }
    };
    [[nodiscard]] const Extent& extent() const noexcept { return extent_; }
    void start_extent() noexcept { extent_ = {}; }  // kept
    // The extent as it was at `mark` (a plain check that gave up, to be made again).
    void set_extent(const Extent::Mark& mark) noexcept { extent_.back_to(mark); }

    // The longest text and step list checked so far: what a view's visits may find at most
    // once the check has passed (wire_places::VisitLimits).
    [[nodiscard]] const wire_places::VisitLimits& found() const noexcept { return found_; }

    // Where the object of the non-null pointer `word`, which stands at `at` in `segment`,
    // starts; `word` becomes the pointer that describes the object: itself, or a single-far
    // pointer's landing pad, which moves `segment` to the pad's. 0 for a pointer not followed
    // here.
    [[nodiscard, gnu::always_inline]] std::uintptr_t follow(const std::uint8_t* at, Segment& segment,
                                                            std::uint64_t& word) noexcept {
        if ((word & 3) == WirePointer::far_kind) [[unlikely]] {
            const Landed landed = follow_far(word);
            if (landed.object != 0) {
                segment = landed.segment;
                word = landed.word;
            }
            return landed.object;
        }
        return near_target(at, word);
    }

    // Where a single-far pointer lands: the object, the pointer that describes it and the
    // segment that holds it; object 0 when it leads nowhere. Returned whole rather than
    // through references, so that the callers' segments stay in registers: stored to memory
    // for every sample and read back whole, a segment cost a stalled load a sample.
    struct Landed {
        std::uintptr_t object = 0;
        std::uint64_t word = 0;
        Segment segment;
    };

    [[nodiscard, gnu::noinline]] Landed follow_far(std::uint64_t word) noexcept {
        const WirePointer far{word};
        if (far.double_far()) return {};
        const std::span<const std::uint8_t> landing = segments_.segment(far.segment());
        if (far.pad_word() >= landing.size() / word_bytes || !charge(1)) return {};
        const std::uint8_t* pad = landing.data() + far.pad_word() * word_bytes;
        const auto pad_at = reinterpret_cast<std::uintptr_t>(pad);
        extent_.add({.first = pad_at, .end = pad_at + word_bytes, .pads = 1});
        const std::uint64_t pad_word = load_u64_le(pad);
        if ((pad_word & 3) == WirePointer::far_kind) return {};
        return {near_target(pad, pad_word), pad_word, segment_of(landing)};
    }

    // The struct of the non-null pointer at `at`.
    [[nodiscard]] bool struct_at(Segment segment, const std::uint8_t* at, Struct& out) noexcept {
        std::uint64_t word = load_u64_le(at);
        const std::uintptr_t object = follow(at, segment, word);
        if (object == 0 || (word & 3) != WirePointer::struct_kind) return false;
        const WirePointer pointer{word};
        const std::uint64_t words = pointer.data_words() + pointer.pointers();
        if (words == 0 || !segment.holds(object, words * word_bytes) || !charge(words)) return false;
        reached(object, words);
        out = {{reinterpret_cast<const std::uint8_t*>(object), static_cast<std::uint32_t>(pointer.data_words() * word_bytes),
                static_cast<std::uint16_t>(pointer.pointers())},
               segment};
        return true;
    }

    // The struct list at pointer `index` of `parent`: empty when the pointer is null or beyond
    // the pointer section.
    [[nodiscard]] bool list_at(const Struct& parent, std::uint16_t index, List& out) noexcept {
        const std::uint8_t* at = parent.place.pointer(index);
        std::uint64_t word = at != nullptr ? load_u64_le(at) : 0;
        if (word == 0) {
            out = {};
            return true;
        }
        Segment segment = parent.segment;
        const std::uintptr_t object = follow(at, segment, word);
        if (object == 0 || (word & shape_bits) != composite_shape) return false;
        const std::uint64_t words = WirePointer{word}.element_count();
        if (!segment.holds(object, (words + 1) * word_bytes) || !charge(words + 1)) return false;
        reached(object, words + 1);
        const WirePointer tag = WirePointer::at(reinterpret_cast<const std::uint8_t*>(object));
        const std::uint64_t element_words = tag.data_words() + tag.pointers();
        const std::uint64_t count = tag.tag_elements();
        if (tag.kind() != WirePointer::struct_kind || element_words == 0 || count * element_words > words) return false;
        out = {.first = reinterpret_cast<const std::uint8_t*>(object) + word_bytes,
               .count = count,
               .stride = element_words * word_bytes,
               .data_bytes = static_cast<std::uint32_t>(tag.data_words() * word_bytes),
               .pointers = static_cast<std::uint16_t>(tag.pointers()),
               .segment = segment};
        return true;
    }

    // The text at pointer `index` of `parent`: NUL-terminated UTF-8, or null (empty).
    [[nodiscard]] bool text_at(const Struct& parent, std::uint16_t index) noexcept {
        const std::uint8_t* at = parent.place.pointer(index);
        std::uint64_t word = at != nullptr ? load_u64_le(at) : 0;
        if (word == 0) return true;
        Segment segment = parent.segment;
        const std::uintptr_t object = follow(at, segment, word);
        return object != 0 && text_of(object, word, segment);
    }

    // Whether the pointer `word` describes a text, at `object` in `segment`, that is
    // NUL-terminated UTF-8; it is charged.
    [[nodiscard, gnu::always_inline]] bool text_of(std::uintptr_t object, std::uint64_t word,
                                                   const Segment& segment) noexcept {
        if ((word & shape_bits) != text_shape) return false;
        const std::uint64_t bytes = WirePointer{word}.element_count();
        const std::uint64_t words = (bytes + word_bytes - 1) / word_bytes;
        if (bytes == 0 || !segment.holds(object, words * word_bytes) || !charge(words)) return false;
        reached(object, words);
        if (bytes - 1 > found_.text_bytes) found_.text_bytes = bytes - 1;
        const auto* text = reinterpret_cast<const std::uint8_t*>(object);
        return text[bytes - 1] == 0 && utf8_text(text, bytes);
    }

    // The step at the pointer word `at` of a sample in `segment`, when it has the plain shape:
    // a near or single-far pointer to a step, texts and lists of the sizes writers give them,
    // and every object of the step in the step's segment.
    // false for anything else, faults included; the caller then checks it with step_at(),
    // after taking back what was charged here (charged(), set_charged()).
    [[nodiscard, gnu::always_inline]] bool plain_step_at(const std::uint8_t* at, Segment segment) noexcept {
        std::uint64_t word = load_u64_le(at);
        if (word == 0) return true;
        // A writer puts a step in the next segment, through a landing pad, when the sample
        // list's segment is full: the step's own objects then follow it there.
        const std::uintptr_t object = follow(at, segment, word);
        constexpr std::uint64_t step_bytes = plain_step_struct.stride();
        if (object == 0 || (word & ~std::uint64_t{0xffff'fffc}) != plain_step_struct.pointer_bits) return false;
        if (!segment.holds(object, step_bytes) || !charge(step_bytes / word_bytes)) return false;
        reached(object, step_bytes / word_bytes);
        return plain_step(reinterpret_cast<const std::uint8_t*>(object), segment);
    }

    // The fields of a step of the plain size at `step` in `segment` (a struct read or a list
    // element already charged): its kind, texts and lists of the sizes writers give them, every
    // object in `segment`. false as for plain_step_at.
    [[nodiscard, gnu::always_inline]] bool plain_step(const std::uint8_t* step, const Segment& segment) noexcept {
        // A writer lays the next steps out after this one: ask for them ahead of time.
        for (std::size_t ahead = prefetch_from; ahead < prefetch_from + prefetch_bytes; ahead += 64) {
            __builtin_prefetch(step + ahead);
        }
        const std::uint8_t* pointers = step + plain_step_struct.data_bytes;
        using namespace report_layout::step;
        if (load_le<std::uint16_t>(step + kind) >= step_kinds) return false;
        if (!plain_text(pointers + 8 * operation, segment) || !plain_text(pointers + 8 * kernel, segment)) return false;
        const std::uint8_t* entry = nullptr;
        std::uint64_t count = 0;
        if (!plain_list(pointers + 8 * metadata, segment, plain_metadata, entry, count)) return false;
        step_list(count);
        for (; count > 0; --count, entry += plain_metadata.stride()) {
            if (!plain_text(entry + 8 * report_layout::metadata::name, segment) ||
                !plain_text(entry + 8 * report_layout::metadata::value, segment)) {
                return false;
            }
        }
        if (!plain_list(pointers + 8 * exchange_activities, segment, plain_activity, entry, count)) return false;
        activities_ += count;
        step_list(count);
        for (; count > 0; --count, entry += plain_activity.stride()) {
            if (load_le<std::uint16_t>(entry + report_layout::activity::kind) >= activity_kinds) return false;
        }
        return true;
    }

    // The text at the pointer word `at`, a near pointer into `segment` (or null), checked.
    [[nodiscard, gnu::always_inline]] bool plain_text(const std::uint8_t* at, const Segment& segment) noexcept {
        const std::uint64_t word = load_u64_le(at);
        if (word == 0) return true;
        return text_of(near_target(at, word), word, segment);  // a far pointer is no text's shape
    }

    // The composite list at the pointer word `at`, a near pointer into `segment` (or null),
    // with elements of `shape`: its first element and count. list_at's checks, with the tag
    // compared whole against the shape's: going through list_at's record cost half again the
    // time of a sample.
    [[nodiscard, gnu::always_inline]] bool plain_list(const std::uint8_t* at, const Segment& segment,
                                                      const PlainStruct& shape, const std::uint8_t*& first,
                                                      std::uint64_t& count) noexcept {
        const std::uint64_t word = load_u64_le(at);
        count = 0;
        if (word == 0) return true;
        if ((word & shape_bits) != composite_shape) return false;
        const std::uintptr_t object = near_target(at, word);
        const std::uint64_t words = word >> 35;
        if (!segment.holds(object, (words + 1) * word_bytes) || !charge(words + 1)) return false;
        reached(object, words + 1);
        const std::uint64_t tag = load_u64_le(reinterpret_cast<const std::uint8_t*>(object));
        if ((tag & ~std::uint64_t{0xffff'fffc}) != shape.pointer_bits) return false;
        count = WirePointer{tag}.tag_elements();
        if (count * shape.stride() > words * word_bytes) return false;
        first = reinterpret_cast<const std::uint8_t*>(object) + word_bytes;
        return true;
    }

    // The step at pointer `index` of `parent` (null is the all-default step) with its texts and
    // lists.
    [[nodiscard]] bool step_at(const Struct& parent, std::uint16_t index) noexcept {
        const std::uint8_t* at = parent.place.pointer(index);
        if (at == nullptr || load_u64_le(at) == 0) return true;
        Struct found;
        return struct_at(parent.segment, at, found) && step(found);
    }

    // The fields of `step` (a struct read or a list element already charged): its kind, texts
    // and lists.
    [[nodiscard]] bool step(const Struct& fields) noexcept {
        if (fields.place.u16(report_layout::step::kind) >= step_kinds) return false;
        if (!text_at(fields, report_layout::step::operation) || !text_at(fields, report_layout::step::kernel)) {
            return false;
        }
        List metadata;
        if (!list_at(fields, report_layout::step::metadata, metadata)) return false;
        step_list(metadata.count);
        for (std::uint64_t i = 0; i < metadata.count; ++i) {
            const Struct entry = metadata.element(i);
            if (!text_at(entry, report_layout::metadata::name) || !text_at(entry, report_layout::metadata::value)) {
                return false;
            }
        }
        List activities;
        if (!list_at(fields, report_layout::step::exchange_activities, activities)) return false;
        activities_ += activities.count;
        step_list(activities.count);
        for (std::uint64_t i = 0; i < activities.count; ++i) {
            if (activities.element(i).place.u16(report_layout::activity::kind) >= activity_kinds) return false;
        }
        return true;
    }

private:
    // Notes the object of `words` words at `object`, charged (extent()).
    [[gnu::always_inline]] void reached(std::uintptr_t object, std::uint64_t words) noexcept {
        if (object == extent_.growing.end && object != 0) [[likely]] {
            extent_.growing.end += words * word_bytes;
            return;
        }
        reached_apart(object, words);
    }
    // An object that does not continue the run reached last.
    [[gnu::noinline]] void reached_apart(std::uintptr_t object, std::uint64_t words) noexcept {
        extent_.add({.first = object, .end = object + words * word_bytes});
    }

    // A step's list of `count` elements.
    [[gnu::always_inline]] void step_list(std::uint64_t count) noexcept {
        if (count > found_.step_list_elements) found_.step_list_elements = static_cast<std::uint32_t>(count);
    }

    const wire_places::Segments& segments_;
    std::uint64_t limit_;
    std::uint64_t charged_ = 0;
    std::uint64_t activities_ = 0;
    wire_places::VisitLimits found_{.text_bytes = 0, .step_list_elements = 0};
    Extent extent_{.growing = {}, .before = {}, .kept = false};
};

}  // namespace qor_package::wire_check
