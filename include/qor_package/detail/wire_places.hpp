// Structs, struct lists and texts of a message that a check has already read whole and
// accepted (the message layer's, or quick_check_report's of the same rules), found again with
// pointer arithmetic on its words (wire_pointer.hpp): what a ProfileReportView visits after its
// check. A detail of profile_report_view.hpp, public only so that its readers are inline.
//
// The message layer is not used here, so nothing is charged against its traversal limit and
// nothing allocates. The rules are the message layer's: a null pointer is the default (an
// empty struct, list or text); a struct read beyond its data section or pointer count reads
// defaults; a list of bytes, numbers or pointers read as a struct list gives structs of that
// one element (the message layer's rule for lists written with an older, smaller struct).
// Only pointers that the check followed may be given here, so every one is of the expected
// kind. Still, every object's place is checked against the message's bytes before it is used:
// a pointer that does not hold up (which the check makes impossible) reads as null instead of
// reading outside the message.
//
// Everything a visit runs is inline, and forced so: a view runs it several times for every
// sample it visits, and a reader that uses only some fields of a sample then costs only those.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qor_package/detail/little_endian.hpp"
#include "qor_package/detail/wire_pointer.hpp"

namespace qor_package::detail {

// Where a struct list of a report message lies: what a view's lists hold, read by the library.
struct WireListPlace {
    const std::uint8_t* first = nullptr;  // element 0
    const void* message = nullptr;        // the view's message, for pointers to other segments
    std::uint32_t count = 0;
    std::uint32_t stride = 0;      // bytes from one element to the next
    std::uint32_t data_bytes = 0;  // of one element's data section; its pointers follow it
    std::uint16_t pointers = 0;    // of one element
};

}  // namespace qor_package::detail

namespace qor_package::wire_places {

inline constexpr std::uint64_t word_bytes = 8;

// The most that a visit of a checked report may find in one place: the longest text and the
// longest list of a step (metadata, exchange activities) that its check found. Bytes rewritten
// after the check (another program writing into a mapped file) can give other values, but never
// a longer text or list than these (report_elements.hpp clamps to them), so that a rewrite
// cannot turn a visit of each sample into a read of the whole message. No limit by default.
struct VisitLimits {
    std::uint64_t text_bytes = UINT64_MAX;
    std::uint32_t step_list_elements = UINT32_MAX;
};

// The segments of a framed message, from its segment table (which take_message has checked
// against the bytes present), read once when made.
class Segments {
public:
    // `message`: the framed message, table included, 8-byte aligned.
    explicit Segments(std::span<const std::uint8_t> message);

    [[nodiscard]] const std::uint8_t* begin() const noexcept { return message_.data(); }
    // Segment `id`'s bytes; empty for a segment the table does not have.
    [[nodiscard]] std::span<const std::uint8_t> segment(std::uint64_t id) const noexcept {
        return id < segments_.size() ? segments_[id] : std::span<const std::uint8_t>();
    }
    // The place `offset` bytes from the message's first byte, or nullptr beyond its ends.
    [[nodiscard]] const std::uint8_t* at(std::int64_t offset) const noexcept {
        if (offset < 0 || static_cast<std::uint64_t>(offset) > message_.size()) return nullptr;
        return message_.data() + offset;
    }
    // Whether [at, at + bytes) lies inside the message; `at` is a place inside it or its end.
    [[nodiscard]] bool holds(const std::uint8_t* at, std::uint64_t bytes) const noexcept {
        return bytes <= static_cast<std::uint64_t>(message_.data() + message_.size() - at);
    }

    // Set by a report view once its check has passed.
    VisitLimits limits;

private:
    std::span<const std::uint8_t> message_;
    std::vector<std::span<const std::uint8_t>> segments_;
};

// A struct: its data section and, right after it, its pointers.
struct StructPlace {
    const std::uint8_t* data = nullptr;
    std::uint32_t data_bytes = 0;
    std::uint16_t pointers = 0;

    // The field at byte `offset`, 0 when the data section does not hold all of it.
    [[nodiscard]] std::uint16_t u16(std::uint32_t offset) const noexcept {
        return offset + 2 <= data_bytes ? static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8) : 0;
    }
    [[nodiscard]] std::uint32_t u32(std::uint32_t offset) const noexcept {
        return offset + 4 <= data_bytes ? load_u32_le(data + offset) : 0;
    }
    [[nodiscard]] std::uint64_t u64(std::uint32_t offset) const noexcept {
        return offset + 8 <= data_bytes ? load_u64_le(data + offset) : 0;
    }
    // Pointer `index`'s word, or nullptr (a null pointer) beyond the pointer section.
    [[nodiscard]] const std::uint8_t* pointer(std::uint16_t index) const noexcept {
        return index < pointers ? data + data_bytes + 8 * std::uint32_t{index} : nullptr;
    }
};

// Element `index` of a struct list (index < list.count).
[[gnu::always_inline]] [[nodiscard]] inline StructPlace element(const detail::WireListPlace& list, std::uint32_t index) noexcept {
    return {list.first + std::uint64_t{index} * list.stride, list.data_bytes, list.pointers};
}

namespace detail_places {

// A pointer that describes an object, and where the object starts: for a far pointer, the
// landing pad's pointer (or tag) and the place it leads to. `object` is nullptr when the
// offset leads outside the message: the message layer reads an object of no bytes there (an
// empty struct, a list of empty elements) as if it stood at the end of its segment, and
// refuses any other.
struct Target {
    WirePointer pointer;
    const std::uint8_t* object;
};

// The place `words` words from `after` (a pointer's offset counts from the word after it), if
// it lies inside the message.
[[gnu::always_inline]] inline const std::uint8_t* words_after(const Segments& segments, const std::uint8_t* after, std::int64_t words) {
    return segments.at((after - segments.begin()) + words * static_cast<std::int64_t>(word_bytes));
}

// Word `word` of segment `id` and `words` after it, if the segment has them.
inline const std::uint8_t* segment_word(const Segments& segments, std::uint64_t id, std::uint64_t word,
                                        std::uint64_t words) {
    const std::span<const std::uint8_t> segment = segments.segment(id);
    if (word > segment.size() / word_bytes || words > segment.size() / word_bytes - word) return nullptr;
    return segment.data() + word * word_bytes;
}

// The object of the pointer at `at`, through a landing pad for a far pointer; nullopt where
// the message does not hold what the pointer says. Pure: a reader that drops what it found
// drops the call.
[[gnu::pure]] std::optional<Target> follow_far(const Segments& segments, WirePointer pointer);

// Data bytes of one element of a list of each element size that is read as a struct list (bit
// lists are not: the message layer refuses them there).
inline constexpr std::uint32_t element_data_bytes[8] = {0, 0, 1, 2, 4, 8, 0, 0};

[[gnu::always_inline]] inline std::optional<Target> follow(const Segments& segments, const std::uint8_t* at) {
    const WirePointer pointer = WirePointer::at(at);
    if (pointer.kind() == WirePointer::far_kind) return follow_far(segments, pointer);
    return Target{pointer, words_after(segments, at + word_bytes, pointer.offset())};
}

// Whether `target` holds `bytes` bytes inside the message (none always fit).
[[gnu::always_inline]] inline bool holds(const Segments& segments, const Target& target, std::uint64_t bytes) {
    return bytes == 0 || (target.object != nullptr && segments.holds(target.object, bytes));
}

}  // namespace detail_places

// What the pointer word at `pointer` (nullptr: a null pointer) refers to.
[[gnu::always_inline]] [[nodiscard]] inline StructPlace struct_at(const Segments& segments, const std::uint8_t* pointer) noexcept {
    if (pointer == nullptr || WirePointer::at(pointer).null()) return {};
    const auto target = detail_places::follow(segments, pointer);
    if (!target || target->pointer.kind() != WirePointer::struct_kind) return {};
    const std::uint64_t data_words = target->pointer.data_words();
    const std::uint64_t pointers = target->pointer.pointers();
    if (!detail_places::holds(segments, *target, (data_words + pointers) * word_bytes)) return {};
    return {target->object, static_cast<std::uint32_t>(data_words * word_bytes), static_cast<std::uint16_t>(pointers)};
}

[[gnu::always_inline]] [[nodiscard]] inline detail::WireListPlace struct_list_at(const Segments& segments, const std::uint8_t* pointer) noexcept {
    if (pointer == nullptr || WirePointer::at(pointer).null()) return {};
    const auto target = detail_places::follow(segments, pointer);
    if (!target || target->pointer.kind() != WirePointer::list_kind) return {};
    const unsigned size = target->pointer.element_size();
    const std::uint64_t count = target->pointer.element_count();
    detail::WireListPlace list{.message = &segments};
    if (size == WirePointer::composite_elements) {
        // `count` is the words after the tag; the tag gives the elements and their size.
        if (!detail_places::holds(segments, *target, (count + 1) * word_bytes)) return {};
        const WirePointer tag = WirePointer::at(target->object);
        const std::uint64_t element_bytes = (tag.data_words() + tag.pointers()) * word_bytes;
        if (tag.tag_elements() * element_bytes > count * word_bytes) return {};
        list.first = target->object + word_bytes;
        list.count = static_cast<std::uint32_t>(tag.tag_elements());
        list.stride = static_cast<std::uint32_t>(element_bytes);
        list.data_bytes = static_cast<std::uint32_t>(tag.data_words() * word_bytes);
        list.pointers = static_cast<std::uint16_t>(tag.pointers());
        return list;
    }
    if (size == WirePointer::bit_elements) return {};
    list.data_bytes = detail_places::element_data_bytes[size];
    list.pointers = size == WirePointer::pointer_elements ? 1 : 0;
    list.stride = list.data_bytes + word_bytes * list.pointers;
    if (!detail_places::holds(segments, *target, count * list.stride)) return {};
    list.first = target->object;
    list.count = static_cast<std::uint32_t>(count);
    return list;
}

[[gnu::always_inline]] [[nodiscard]] inline std::string_view text_at(const Segments& segments, const std::uint8_t* pointer) noexcept {
    if (pointer == nullptr || WirePointer::at(pointer).null()) return {};
    const auto target = detail_places::follow(segments, pointer);
    if (!target || target->pointer.kind() != WirePointer::list_kind ||
        target->pointer.element_size() != WirePointer::byte_elements) {
        return {};
    }
    // The byte list holds the text and its terminating NUL.
    const std::uint64_t bytes = target->pointer.element_count();
    if (bytes == 0 || !detail_places::holds(segments, *target, bytes)) return {};
    return {reinterpret_cast<const char*>(target->object), static_cast<std::size_t>(bytes - 1)};
}

// The root struct: the pointer that opens segment 0.
[[nodiscard]] inline StructPlace root(const Segments& segments) noexcept {
    const std::span<const std::uint8_t> first = segments.segment(0);
    if (first.size() < word_bytes) return {};
    return struct_at(segments, first.data());
}

}  // namespace qor_package::wire_places

#pragma GCC visibility pop
