// The message format's pointer words, for code that reads a message's words itself rather
// than through the message layer:
//   bits 0-1    kind: 0 struct, 1 list, 2 far, 3 other
//   bits 2-31   signed offset in words from the word after the pointer to the object
//   a struct:   bits 32-47 its data words, bits 48-63 its pointers
//   a list:     bits 32-34 element size (0 none, 1 bit, 2 byte, 3 two bytes, 4 four, 5 eight,
//               6 pointer, 7 composite), bits 35-63 the element count, or for a composite list
//               the number of words after its tag
//   a far pointer: bit 2 set for a double-far one, bits 3-31 the word of the landing pad in
//               its segment, bits 32-63 the segment
//   the tag that opens a composite list: bits 2-30 the element count (bit 31 unused), bits 32-47 the data words
//               and bits 48-63 the pointers of one element
// A single-far pointer's landing pad is one word, a pointer to the object placed as if it
// stood there. A double-far pointer's pad is two words: a far pointer to the object's first
// word, then a tag that describes the object with an offset of 0.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>

#include "qor_package/detail/little_endian.hpp"

namespace qor_package {

struct WirePointer {
    static constexpr unsigned struct_kind = 0;
    static constexpr unsigned list_kind = 1;
    static constexpr unsigned far_kind = 2;

    static constexpr unsigned bit_elements = 1;
    static constexpr unsigned byte_elements = 2;
    static constexpr unsigned pointer_elements = 6;
    static constexpr unsigned composite_elements = 7;

    std::uint64_t word;

    [[nodiscard]] static WirePointer at(const std::uint8_t* bytes) noexcept { return {load_u64_le(bytes)}; }

    [[nodiscard]] bool null() const noexcept { return word == 0; }
    [[nodiscard]] unsigned kind() const noexcept { return word & 3; }
    [[nodiscard]] std::int64_t offset() const noexcept {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
    }
    // A struct pointer, or a composite list's tag.
    [[nodiscard]] std::uint64_t data_words() const noexcept { return (word >> 32) & 0xffff; }
    [[nodiscard]] std::uint64_t pointers() const noexcept { return word >> 48; }
    // A list pointer.
    [[nodiscard]] unsigned element_size() const noexcept { return (word >> 32) & 7; }
    [[nodiscard]] std::uint64_t element_count() const noexcept { return word >> 35; }
    // A composite list's tag. The message layer reads 29 bits of the count, as in a list
    // pointer, and ignores the 30th.
    [[nodiscard]] std::uint64_t tag_elements() const noexcept {
        return (static_cast<std::uint32_t>(word) >> 2) & ((std::uint32_t{1} << 29) - 1);
    }
    // A far pointer.
    [[nodiscard]] bool double_far() const noexcept { return (word & 4) != 0; }
    [[nodiscard]] std::uint64_t pad_word() const noexcept { return static_cast<std::uint32_t>(word) >> 3; }
    [[nodiscard]] std::uint32_t segment() const noexcept { return static_cast<std::uint32_t>(word >> 32); }
};

}  // namespace qor_package

#pragma GCC visibility pop
