// Follows pointers through a one-segment Cap'n Proto message by hand, so that tests can pin
// where the writer put a value by looking at bytes rather than through generated accessors.
// Only what a one-segment message needs: struct pointers and inline-composite list pointers
// (no far pointers); a malformed pointer fails the calling test through ADD_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qor_package::test {

class WireView {
public:
    struct Struct {
        std::size_t data = 0;  // word index of the data section
        std::uint16_t data_words = 0;
        std::uint16_t pointers = 0;
        [[nodiscard]] std::size_t pointer(std::size_t i) const { return data + data_words + i; }
    };
    struct StructList {
        std::size_t count = 0;
        std::size_t first = 0;  // word index of element 0
        std::uint16_t data_words = 0;
        std::uint16_t pointers = 0;
        [[nodiscard]] Struct element(std::size_t i) const {
            return {first + i * (std::size_t{data_words} + pointers), data_words, pointers};
        }
    };

    // `message` starts with a one-segment table.
    explicit WireView(std::span<const std::uint8_t> message) : message_(message) {}

    [[nodiscard]] std::uint32_t u32_at_byte(std::size_t offset) const {
        std::uint32_t value = 0;
        std::memcpy(&value, message_.data() + offset, 4);
        return value;
    }
    [[nodiscard]] std::uint16_t u16_at_byte(std::size_t offset) const {
        std::uint16_t value = 0;
        std::memcpy(&value, message_.data() + offset, 2);
        return value;
    }
    [[nodiscard]] std::uint64_t word(std::size_t index) const {
        std::uint64_t value = 0;
        std::memcpy(&value, message_.data() + byte_of(index), 8);
        return value;
    }
    // Byte offset in the message of segment word `index` (the table is one word long).
    [[nodiscard]] static std::size_t byte_of(std::size_t index) { return 8 + 8 * index; }

    [[nodiscard]] Struct root() const { return struct_at(0); }

    [[nodiscard]] Struct struct_at(std::size_t pointer_word) const {
        const std::uint64_t p = word(pointer_word);
        EXPECT_EQ(p & 3, 0u) << "not a struct pointer at word " << pointer_word;
        return {target(pointer_word, p), static_cast<std::uint16_t>(p >> 32), static_cast<std::uint16_t>(p >> 48)};
    }

    // A list pointer's element size code (bits 32-34) and count (bits 35-63).
    [[nodiscard]] std::uint64_t list_pointer(std::size_t pointer_word) const {
        const std::uint64_t p = word(pointer_word);
        EXPECT_EQ(p & 3, 1u) << "not a list pointer at word " << pointer_word;
        return p;
    }
    [[nodiscard]] static unsigned element_size(std::uint64_t list_pointer) { return (list_pointer >> 32) & 7; }
    [[nodiscard]] static std::uint64_t list_count(std::uint64_t list_pointer) { return list_pointer >> 35; }
    [[nodiscard]] std::size_t list_target(std::size_t pointer_word) const {
        return target(pointer_word, word(pointer_word));
    }

    [[nodiscard]] StructList struct_list_at(std::size_t pointer_word) const {
        const std::uint64_t p = list_pointer(pointer_word);
        EXPECT_EQ(element_size(p), 7u) << "not an inline-composite list at word " << pointer_word;
        const std::size_t tag_index = target(pointer_word, p);
        const std::uint64_t tag = word(tag_index);
        return {static_cast<std::size_t>((tag >> 2) & 0x3fffffff), tag_index + 1, static_cast<std::uint16_t>(tag >> 32),
                static_cast<std::uint16_t>(tag >> 48)};
    }

private:
    // Word index a pointer at `pointer_word` refers to: its signed 30-bit offset counts from
    // the word after the pointer.
    static std::size_t target(std::size_t pointer_word, std::uint64_t p) {
        const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(p)) >> 2;
        return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(pointer_word) + 1 + offset);
    }

    std::span<const std::uint8_t> message_;
};

}  // namespace qor_package::test
