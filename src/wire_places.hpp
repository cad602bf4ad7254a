// Structs, struct lists and texts of a message that the message layer has already read whole
// and accepted, found again with pointer arithmetic on its words (wire_pointer.hpp): what a
// ProfileReportView visits after its check.
//
// The message layer is not used here, so nothing is charged against its traversal limit and
// nothing allocates. The rules are the message layer's: a null pointer is the default (an
// empty struct, list or text); a struct read beyond its data section or pointer count reads
// defaults; a list of bytes, numbers or pointers read as a struct list gives structs of that
// one element (the message layer's rule for lists written with an older, smaller struct).
// Only pointers that the message layer followed during the check may be given here, so every
// one is of the expected kind. Still, every object's place is checked against the message's
// bytes before it is used: a pointer that does not hold up (which the check makes impossible)
// reads as null instead of reading outside the message.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "little_endian.hpp"
#include "qor_package/profile_report_view.hpp"

namespace qor_package::wire_places {

// The segments of a framed message, from its segment table (which take_message has checked
// against the bytes present).
class Segments {
public:
    // `message`: the framed message, table included, 8-byte aligned.
    explicit Segments(std::span<const std::uint8_t> message);

    [[nodiscard]] const std::uint8_t* begin() const noexcept { return message_.data(); }
    // Segment `id`'s bytes; empty for a segment the table does not have.
    [[nodiscard]] std::span<const std::uint8_t> segment(std::uint64_t id) const noexcept;
    // The place `offset` bytes from the message's first byte, or nullptr beyond its ends.
    [[nodiscard]] const std::uint8_t* at(std::int64_t offset) const noexcept;
    // Whether [at, at + bytes) lies inside the message.
    [[nodiscard]] bool holds(const std::uint8_t* at, std::uint64_t bytes) const noexcept;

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
[[nodiscard]] inline StructPlace element(const detail::WireListPlace& list, std::uint32_t index) noexcept {
    return {list.first + std::uint64_t{index} * list.stride, list.data_bytes, list.pointers};
}

// What the pointer word at `pointer` (nullptr: a null pointer) refers to.
[[nodiscard]] StructPlace struct_at(const Segments& segments, const std::uint8_t* pointer) noexcept;
[[nodiscard]] detail::WireListPlace struct_list_at(const Segments& segments, const std::uint8_t* pointer) noexcept;
[[nodiscard]] std::string_view text_at(const Segments& segments, const std::uint8_t* pointer) noexcept;

// The root struct: the pointer that opens segment 0.
[[nodiscard]] StructPlace root(const Segments& segments) noexcept;

}  // namespace qor_package::wire_places
