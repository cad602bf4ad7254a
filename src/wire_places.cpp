/*
 * Splits a framed message into its segments and resolves a far pointer to the word describing its
 * object, paired with the object's place.
 */
#include "qor_package/detail/wire_places.hpp"

namespace qor_package::wire_places {

std::optional<detail_places::Target> detail_places::follow_far(const Segments& segments, WirePointer pointer) {
    if (!pointer.double_far()) {
        const std::uint8_t* pad = segment_word(segments, pointer.segment(), pointer.pad_word(), 1);
        if (pad == nullptr) return std::nullopt;
        const WirePointer landed = WirePointer::at(pad);
        // A pad that is itself far is refused, so resolution takes one hop and cannot loop.
        if (landed.kind() == WirePointer::far_kind) return std::nullopt;
        return Target{landed, words_after(segments, pad + word_bytes, landed.offset())};
    }
    // The pad's first word leads to the object (the message layer reads its segment and word
    // whatever its double-far bit says); the second describes it.
    const std::uint8_t* pad = segment_word(segments, pointer.segment(), pointer.pad_word(), 2);
    if (pad == nullptr) return std::nullopt;
    const WirePointer content = WirePointer::at(pad);
    if (content.kind() != WirePointer::far_kind) return std::nullopt;
    // The tag's own offset is not used: the place comes from the pad's first word.
    return Target{WirePointer::at(pad + word_bytes), segment_word(segments, content.segment(), content.pad_word(), 0)};
}

Segments::Segments(std::span<const std::uint8_t> message) : message_(message) {
    if (message.size() < 4) return;
    const std::uint64_t count = std::uint64_t{load_u32_le(message.data())} + 1;
    // Count and lengths are count + 1 u32s, rounded up to whole words: 2 segments need 12 bytes,
    // so (2 + 2) / 2 * 8 = 16.
    const std::uint64_t table_bytes = (count + 2) / 2 * word_bytes;
    if (table_bytes > message.size()) return;
    std::uint64_t at = table_bytes;
    segments_.reserve(count);
    for (std::uint64_t id = 0; id < count; ++id) {
        const std::uint64_t bytes = std::uint64_t{load_u32_le(message.data() + 4 + 4 * id)} * word_bytes;
        // at never exceeds the message size, so the subtraction cannot wrap; segments already
        // stored stay under their ids.
        if (bytes > message.size() - at) return;
        segments_.push_back(message.subspan(at, bytes));
        at += bytes;
    }
}

}  // namespace qor_package::wire_places
