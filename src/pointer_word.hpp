// The pointer words of the message format, read by hand where the message layer is not used
// (a mapped package's segment lists, telling packages and reports apart):
//   bits 0-1    kind: 0 struct, 1 list, 2 far, 3 other (a capability)
//   bits 2-31   signed offset in words from the word after the pointer to the object
//   a struct:   bits 32-47 its data words, bits 48-63 its pointers
//   a list:     bits 32-34 element size (2 bytes, 7 composite), bits 35-63 the element count,
//               or for a composite list the number of words after its tag
//   a far pointer: bit 2 set for a double-far one, bits 3-31 the word of the landing pad in
//               its segment, bits 32-63 the segment
//   the tag that opens a composite list: bits 2-31 the element count, bits 32-47 the data words
//               and bits 48-63 the pointers of one element
// An all-zero word is the null pointer.
#pragma once

#include <cstdint>

namespace qor_package {

struct PointerWord {
    static constexpr unsigned struct_kind = 0;
    static constexpr unsigned list_kind = 1;
    static constexpr unsigned far_kind = 2;
    static constexpr unsigned byte_elements = 2;
    static constexpr unsigned composite_elements = 7;

    std::uint64_t word;

    [[nodiscard]] bool null() const { return word == 0; }
    [[nodiscard]] unsigned kind() const { return word & 3; }
    [[nodiscard]] std::int64_t offset() const {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
    }
    [[nodiscard]] unsigned element_size() const { return (word >> 32) & 7; }
    [[nodiscard]] std::uint64_t element_count() const { return word >> 35; }
    // As a struct pointer, or as a composite list's tag.
    [[nodiscard]] std::uint64_t tag_elements() const { return static_cast<std::uint32_t>(word) >> 2; }
    [[nodiscard]] std::uint64_t tag_data_words() const { return (word >> 32) & 0xffff; }
    [[nodiscard]] std::uint64_t tag_pointers() const { return word >> 48; }
    // As a far pointer.
    [[nodiscard]] bool far_double() const { return (word & 4) != 0; }
    [[nodiscard]] std::uint64_t far_pad() const { return static_cast<std::uint32_t>(word) >> 3; }
    [[nodiscard]] std::uint64_t far_segment() const { return word >> 32; }
};

}  // namespace qor_package
