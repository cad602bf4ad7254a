// The message format's pointer words, for code that follows pointers by hand rather than
// through the message layer (segment_lists, package_size):
//   bits 0-1    kind: 0 struct, 1 list, 2 far, 3 other
//   bits 2-31   signed offset in words from the word after the pointer to the object
//   a struct:   bits 32-47 its data words, bits 48-63 its pointers
//   a list:     bits 32-34 element size (0 void, 1 bit, 2 byte, 3 two bytes, 4 four bytes,
//               5 eight bytes, 6 pointer, 7 composite), bits 35-63 the element count, or for a
//               composite list the number of words after its tag
//   a far pointer: bit 2 set for a double-far one, bits 3-31 the word of the landing pad in
//               its segment, bits 32-63 the segment
//   the tag that opens a composite list: bits 2-31 the element count, bits 32-47 the data words
//               and bits 48-63 the pointers of one element
// A single-far pointer's landing pad is a pointer to the object from the pad's own place; a
// double-far pointer's pad is two words: a far pointer to the object's first word, and a tag
// that describes the object as a pointer would, with offset 0.
#pragma once

#include "capnp_compat.hpp"

#include <capnp/message.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "little_endian.hpp"

namespace qor_package::wire_pointers {

inline constexpr std::uint64_t word_bytes = sizeof(capnp::word);
inline constexpr unsigned struct_kind = 0;
inline constexpr unsigned list_kind = 1;
inline constexpr unsigned far_kind = 2;
inline constexpr unsigned bit_elements = 1;
inline constexpr unsigned byte_elements = 2;
inline constexpr unsigned pointer_elements = 6;
inline constexpr unsigned composite_elements = 7;

struct Pointer {
    std::uint64_t word;

    [[nodiscard]] bool null() const { return word == 0; }
    [[nodiscard]] unsigned kind() const { return word & 3; }
    [[nodiscard]] std::int64_t offset() const {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
    }
    // As a struct pointer.
    [[nodiscard]] std::uint64_t data_words() const { return (word >> 32) & 0xffff; }
    [[nodiscard]] std::uint64_t pointers() const { return word >> 48; }
    // As a list pointer.
    [[nodiscard]] unsigned element_size() const { return (word >> 32) & 7; }
    [[nodiscard]] std::uint64_t element_count() const { return word >> 35; }
    // As a far pointer.
    [[nodiscard]] bool double_far() const { return (word & 4) != 0; }
    [[nodiscard]] std::uint64_t pad_word() const { return static_cast<std::uint32_t>(word) >> 3; }
    [[nodiscard]] std::uint64_t pad_segment() const { return word >> 32; }
    // As a composite list's tag.
    [[nodiscard]] std::uint64_t tag_elements() const { return static_cast<std::uint32_t>(word) >> 2; }
    [[nodiscard]] std::uint64_t tag_data_words() const { return (word >> 32) & 0xffff; }
    [[nodiscard]] std::uint64_t tag_pointers() const { return word >> 48; }
};

// Word `at` of `words`.
[[nodiscard]] inline Pointer pointer_at(const capnp::word* words, std::uint64_t at) {
    return {load_u64_le(reinterpret_cast<const std::uint8_t*>(words + at))};
}

// Words [begin, end) of the message (counted from the segment table's first word).
struct WordRange {
    std::int64_t begin;
    std::int64_t end;

    [[nodiscard]] bool holds(std::int64_t at, std::int64_t words) const {
        return at >= begin && words >= 0 && at <= end && words <= end - at;
    }
};

// The message's segments as the message layer found them in the framing, as word ranges of
// the whole message.
class SegmentRanges {
public:
    SegmentRanges(capnp::MessageReader& reader, kj::ArrayPtr<const capnp::word> words) {
        const std::uint32_t count = load_u32_le(reinterpret_cast<const std::uint8_t*>(words.begin())) + 1;
        for (std::uint32_t id = 0; id < count; ++id) {
            const kj::ArrayPtr<const capnp::word> segment = reader.getSegment(id);
            const std::int64_t begin = segment.begin() - words.begin();
            ranges_.push_back({begin, begin + static_cast<std::int64_t>(segment.size())});
        }
    }

    [[nodiscard]] std::size_t count() const { return ranges_.size(); }
    [[nodiscard]] WordRange operator[](std::size_t id) const { return ranges_[id]; }

    // The segment that holds word `at`, which lies inside the message.
    [[nodiscard]] WordRange containing(std::uint64_t at) const {
        return *std::upper_bound(ranges_.begin(), ranges_.end(), static_cast<std::int64_t>(at),
                                 [](std::int64_t word, const WordRange& range) { return word < range.end; });
    }

private:
    std::vector<WordRange> ranges_;
};

}  // namespace qor_package::wire_pointers
