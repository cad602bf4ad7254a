#include "wire_places.hpp"

namespace qor_package::wire_places {

namespace {

// Data bytes of one element of a list of `element_size` that is read as a struct list (bit
// lists are not: the message layer refuses them there).
constexpr std::uint32_t element_data_bytes[8] = {0, 0, 1, 2, 4, 8, 0, 0};

}  // namespace

std::optional<detail_places::Target> detail_places::follow_far(const Segments& segments, WirePointer pointer) {
    if (!pointer.double_far()) {
        const std::uint8_t* pad = segment_word(segments, pointer.segment(), pointer.pad_word(), 1);
        if (pad == nullptr) return std::nullopt;
        const WirePointer landed = WirePointer::at(pad);
        if (landed.kind() == WirePointer::far_kind) return std::nullopt;
        return Target{landed, words_after(segments, pad + word_bytes, landed.offset())};
    }
    // The pad's first word leads to the object (the message layer reads its segment and word
    // whatever its double-far bit says); the second describes it.
    const std::uint8_t* pad = segment_word(segments, pointer.segment(), pointer.pad_word(), 2);
    if (pad == nullptr) return std::nullopt;
    const WirePointer content = WirePointer::at(pad);
    if (content.kind() != WirePointer::far_kind) return std::nullopt;
    return Target{WirePointer::at(pad + word_bytes), segment_word(segments, content.segment(), content.pad_word(), 0)};
}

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

detail::WireListPlace struct_list_at(const Segments& segments, const std::uint8_t* pointer) noexcept {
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
    list.data_bytes = element_data_bytes[size];
    list.pointers = size == WirePointer::pointer_elements ? 1 : 0;
    list.stride = list.data_bytes + word_bytes * list.pointers;
    if (!detail_places::holds(segments, *target, count * list.stride)) return {};
    list.first = target->object;
    list.count = static_cast<std::uint32_t>(count);
    return list;
}

}  // namespace qor_package::wire_places
