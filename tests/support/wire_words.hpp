// Builds Cap'n Proto messages word by word, for inputs that no writer produces: pointers that
// share one object, lists that claim more elements than their bytes hold, far pointers,
// deep chains, segment tables that lie. The counterpart of WireView, which reads; this one
// has no test-framework dependency, so the fuzz corpus generator uses it too.
//
//   test::WireWords m;                       // segment 0, word 0 is the root pointer
//   const std::size_t root = m.alloc(3);     // a struct of 2 data words and 1 pointer
//   m.set_struct_pointer(0, root, 2, 1);
//   m.words[root] = 5;                       // data word 0
//   m.set_text(root + 2, "qor21");           // pointer 0 -> a new text object
//   std::vector<std::uint8_t> bytes = m.framed();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qor_package::test {

// Element size codes of a list pointer.
enum class ListElement : std::uint8_t {
    void_ = 0, bit = 1, byte = 2, two_bytes = 3, four_bytes = 4, eight_bytes = 5, pointer = 6, composite = 7
};

// A pointer word at `from` to an object at `to` (word indices in one segment): the signed
// 30-bit offset counts from the word after the pointer.
constexpr std::uint64_t pointer_offset_bits(std::size_t from, std::size_t to) {
    const auto offset = static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from) - 1;
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2);
}

constexpr std::uint64_t struct_pointer(std::size_t from, std::size_t to, std::uint16_t data_words,
                                       std::uint16_t pointers) {
    return pointer_offset_bits(from, to) | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}

// `count` is the element count, or for a composite list the word count after the tag.
constexpr std::uint64_t list_pointer(std::size_t from, std::size_t to, ListElement size, std::uint32_t count) {
    return pointer_offset_bits(from, to) | 1 | std::uint64_t{static_cast<std::uint8_t>(size)} << 32 |
           std::uint64_t{count} << 35;
}

// The tag word that opens a composite list: element count and the size of one element.
constexpr std::uint64_t composite_tag(std::uint32_t elements, std::uint16_t data_words, std::uint16_t pointers) {
    return std::uint64_t{elements} << 2 | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}

// A far pointer to the landing pad at word `pad` of segment `segment`.
constexpr std::uint64_t far_pointer(std::uint32_t segment, std::size_t pad, bool double_far = false) {
    return 2 | std::uint64_t{double_far} << 2 | static_cast<std::uint64_t>(pad) << 3 | std::uint64_t{segment} << 32;
}

// `words` as little-endian bytes, as they stand in a message.
inline std::vector<std::uint8_t> little_endian_bytes(const std::vector<std::uint64_t>& words) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(8 * words.size());
    for (const std::uint64_t word : words) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    return bytes;
}

// The segment table for segments of `sizes` words: count - 1, each size, padding to a word.
// Alone it makes the tables that claim more than follows them.
inline std::vector<std::uint8_t> segment_table(const std::vector<std::uint32_t>& sizes) {
    std::vector<std::uint32_t> table{static_cast<std::uint32_t>(sizes.size() - 1)};
    table.insert(table.end(), sizes.begin(), sizes.end());
    if (table.size() % 2 != 0) table.push_back(0);
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t entry : table) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(entry >> (8 * i)));
    }
    return bytes;
}

// The stream framing of `segments`: the table, then the segments.
inline std::vector<std::uint8_t> frame_segments(const std::vector<std::vector<std::uint64_t>>& segments) {
    std::vector<std::uint32_t> sizes;
    for (const auto& segment : segments) sizes.push_back(static_cast<std::uint32_t>(segment.size()));
    std::vector<std::uint8_t> bytes = segment_table(sizes);
    for (const auto& segment : segments) {
        const std::vector<std::uint8_t> body = little_endian_bytes(segment);
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    return bytes;
}

// One segment under construction. Word 0 is the root pointer.
struct WireWords {
    std::vector<std::uint64_t> words = std::vector<std::uint64_t>(1, 0);

    // Appends `count` zero words; returns the index of the first.
    std::size_t alloc(std::size_t count) {
        const std::size_t first = words.size();
        words.resize(first + count, 0);
        return first;
    }

    void set_struct_pointer(std::size_t at, std::size_t target, std::uint16_t data_words, std::uint16_t pointers) {
        words[at] = struct_pointer(at, target, data_words, pointers);
    }
    void set_list_pointer(std::size_t at, std::size_t target, ListElement size, std::uint32_t count) {
        words[at] = list_pointer(at, target, size, count);
    }

    // A new struct of the given size, pointed to from `at`; returns its first word.
    std::size_t new_struct(std::size_t at, std::uint16_t data_words, std::uint16_t pointers) {
        const std::size_t target = alloc(std::size_t{data_words} + pointers);
        set_struct_pointer(at, target, data_words, pointers);
        return target;
    }

    // A new composite list of `count` elements, pointed to from `at`; returns the first word
    // of element 0 (the tag sits just before it).
    std::size_t new_struct_list(std::size_t at, std::uint32_t count, std::uint16_t data_words,
                                std::uint16_t pointers) {
        const std::uint32_t element_words = std::uint32_t{data_words} + pointers;
        const std::size_t tag = alloc(1 + std::size_t{count} * element_words);
        words[tag] = composite_tag(count, data_words, pointers);
        set_list_pointer(at, tag, ListElement::composite, count * element_words);
        return tag + 1;
    }

    // A new byte list holding `bytes` (plus a NUL when `nul`), pointed to from `at`.
    std::size_t new_bytes(std::size_t at, std::string_view bytes, bool nul) {
        const std::size_t count = bytes.size() + (nul ? 1 : 0);
        const std::size_t target = alloc((count + 7) / 8);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            words[target + i / 8] |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * (i % 8));
        }
        set_list_pointer(at, target, ListElement::byte, static_cast<std::uint32_t>(count));
        return target;
    }
    std::size_t set_text(std::size_t at, std::string_view text) { return new_bytes(at, text, true); }

    // Stores a 32-bit value at byte `byte` of the struct data starting at word `data`.
    void set_u32(std::size_t data, std::size_t byte, std::uint32_t value) {
        const std::size_t word = data + byte / 8;
        const unsigned shift = 8 * (byte % 8);
        words[word] = (words[word] & ~(std::uint64_t{0xFFFFFFFF} << shift)) | std::uint64_t{value} << shift;
    }

    [[nodiscard]] std::vector<std::uint8_t> framed() const { return frame_segments({words}); }
};

// The root of a package with a correct header (format_version 5, target "qor21", tile
// memory base and size) and 12 pointers, compiler_version "0.1.0"; returns the root's first
// word. Pointer i of the root is word root + 2 + i.
inline std::size_t package_root(WireWords& m) {
    const std::size_t root = m.new_struct(0, 2, 12);
    m.set_u32(root, 0, 5);
    m.set_u32(root, 4, 0x4c000);
    m.set_u32(root, 8, 0x9c000);
    m.set_text(root + 2, "0.1.0");
    m.set_text(root + 3, "qor21");
    return root;
}

// The root of a profile report, schema_version 5; pointer 0 (tiles) is word root + 2.
inline std::size_t report_root(WireWords& m, std::uint64_t clock_hz = 0) {
    const std::size_t root = m.new_struct(0, 2, 1);
    m.set_u32(root, 0, 5);
    m.words[root + 1] = clock_hz;
    return root;
}

// A report of one tile whose `samples` samples all point at one step with `operation`: a
// message that stays small however many samples decode a copy of that step.
inline std::vector<std::uint8_t> report_sharing_one_step(std::uint32_t samples, std::string_view operation) {
    WireWords m;
    const std::size_t tile = m.new_struct_list(report_root(m) + 2, 1, 1, 1);
    const std::size_t first = m.new_struct_list(tile + 1, samples, 1, 1);
    const std::size_t step = m.new_struct(first + 1, 3, 4);
    m.set_text(step + 3, operation);
    for (std::uint32_t i = 1; i < samples; ++i) m.set_struct_pointer(first + 2 * i + 1, step, 3, 4);
    return m.framed();
}

}  // namespace qor_package::test
