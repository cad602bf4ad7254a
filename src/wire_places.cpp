#include "wire_places.hpp"

#include <optional>

#include "wire_pointer.hpp"

namespace qor_package::wire_places {

namespace {

constexpr std::uint64_t word_bytes = 8;

// Data bytes of one element of a list of `element_size` that is read as a struct list (bit
// lists are not: the message layer refuses them there).
constexpr std::uint32_t element_data_bytes[8] = {0, 0, 1, 2, 4, 8, 0, 0};

// A pointer that describes an object, and where the object starts: for a far pointer, the
// landing pad's pointer (or tag) and the place it leads to.
struct Target {
    WirePointer pointer;
    const std::uint8_t* object;
};

// The place `words` words from `after` (a pointer's offset counts from the word after it), if
// it lies inside the message.
const std::uint8_t* words_after(const Segments& segments, const std::uint8_t* after, std::int64_t words) {
    return segments.at((after - segments.begin()) + words * static_cast<std::int64_t>(word_bytes));
}

// A word of segment `id`, if the segment has it.
const std::uint8_t* segment_word(const Segments& segments, std::uint64_t id, std::uint64_t word,
                                 std::uint64_t words) {
    const std::span<const std::uint8_t> segment = segments.segment(id);
    if (word > segment.size() / word_bytes || words > segment.size() / word_bytes - word) return nullptr;
    return segment.data() + word * word_bytes;
}

std::optional<Target> follow(const Segments& segments, const std::uint8_t* at) {
    const WirePointer pointer = WirePointer::at(at);
    if (pointer.kind() != WirePointer::far_kind) {
        const std::uint8_t* object = words_after(segments, at + word_bytes, pointer.offset());
        if (object == nullptr) return std::nullopt;
        return Target{pointer, object};
    }
    if (!pointer.double_far()) {
        const std::uint8_t* pad = segment_word(segments, pointer.segment(), pointer.pad_word(), 1);
        if (pad == nullptr) return std::nullopt;
        const WirePointer landed = WirePointer::at(pad);
        if (landed.kind() == WirePointer::far_kind) return std::nullopt;
        const std::uint8_t* object = words_after(segments, pad + word_bytes, landed.offset());
        if (object == nullptr) return std::nullopt;
        return Target{landed, object};
    }
    const std::uint8_t* pad = segment_word(segments, pointer.segment(), pointer.pad_word(), 2);
    if (pad == nullptr) return std::nullopt;
    const WirePointer content = WirePointer::at(pad);
    if (content.kind() != WirePointer::far_kind || content.double_far()) return std::nullopt;
    const std::uint8_t* object = segment_word(segments, content.segment(), content.pad_word(), 0);
    if (object == nullptr) return std::nullopt;
    return Target{WirePointer::at(pad + word_bytes), object};
}

}  // namespace

Segments::Segments(std::span<const std::uint8_t> message) : message_(message) {
    if (message.size() < 4) return;
    const std::uint64_t count = std::uint64_t{load_u32_le(message.data())} + 1;
    const std::uint64_t table_bytes = (count + 2) / 2 * word_bytes;
    if (table_bytes > message.size()) return;
    std::uint64_t at = table_bytes;
    segments_.reserve(count);
    for (std::uint64_t id = 0; id < count; ++id) {
        const std::uint64_t bytes = std::uint64_t{load_u32_le(message.data() + 4 + 4 * id)} * word_bytes;
        if (bytes > message.size() - at) return;
        segments_.push_back(message.subspan(at, bytes));
        at += bytes;
    }
}

std::span<const std::uint8_t> Segments::segment(std::uint64_t id) const noexcept {
    return id < segments_.size() ? segments_[id] : std::span<const std::uint8_t>();
}

const std::uint8_t* Segments::at(std::int64_t offset) const noexcept {
    if (offset < 0 || static_cast<std::uint64_t>(offset) > message_.size()) return nullptr;
    return message_.data() + offset;
}

bool Segments::holds(const std::uint8_t* at, std::uint64_t bytes) const noexcept {
    const auto offset = at - message_.data();
    return offset >= 0 && static_cast<std::uint64_t>(offset) <= message_.size() &&
           bytes <= message_.size() - static_cast<std::uint64_t>(offset);
}

StructPlace struct_at(const Segments& segments, const std::uint8_t* pointer) noexcept {
    if (pointer == nullptr || WirePointer::at(pointer).null()) return {};
    const auto target = follow(segments, pointer);
    if (!target || target->pointer.kind() != WirePointer::struct_kind) return {};
    const std::uint64_t data_words = target->pointer.data_words();
    const std::uint64_t pointers = target->pointer.pointers();
    if (!segments.holds(target->object, (data_words + pointers) * word_bytes)) return {};
    return {target->object, static_cast<std::uint32_t>(data_words * word_bytes), static_cast<std::uint16_t>(pointers)};
}

detail::WireListPlace struct_list_at(const Segments& segments, const std::uint8_t* pointer) noexcept {
    if (pointer == nullptr || WirePointer::at(pointer).null()) return {};
    const auto target = follow(segments, pointer);
    if (!target || target->pointer.kind() != WirePointer::list_kind) return {};
    const unsigned size = target->pointer.element_size();
    const std::uint64_t count = target->pointer.element_count();
    detail::WireListPlace list{.message = &segments};
    if (size == WirePointer::composite_elements) {
        // `count` is the words after the tag; the tag gives the elements and their size.
        if (!segments.holds(target->object, (count + 1) * word_bytes)) return {};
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
    list.data_bytes = element_data_bytes[size];
    list.pointers = size == WirePointer::pointer_elements ? 1 : 0;
    list.stride = list.data_bytes + word_bytes * list.pointers;
    if (!segments.holds(target->object, count * list.stride)) return {};
    list.first = target->object;
    list.count = static_cast<std::uint32_t>(count);
    return list;
}

std::string_view text_at(const Segments& segments, const std::uint8_t* pointer) noexcept {
    if (pointer == nullptr || WirePointer::at(pointer).null()) return {};
    const auto target = follow(segments, pointer);
    if (!target || target->pointer.kind() != WirePointer::list_kind ||
        target->pointer.element_size() != WirePointer::byte_elements) {
        return {};
    }
    // The byte list holds the text and its terminating NUL.
    const std::uint64_t bytes = target->pointer.element_count();
    if (bytes == 0 || !segments.holds(target->object, bytes)) return {};
    return {reinterpret_cast<const char*>(target->object), static_cast<std::size_t>(bytes - 1)};
}

StructPlace root(const Segments& segments) noexcept {
    const std::span<const std::uint8_t> first = segments.segment(0);
    if (first.size() < word_bytes) return {};
    return struct_at(segments, first.data());
}

}  // namespace qor_package::wire_places
