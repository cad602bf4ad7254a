#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qor_package {

namespace {

// Width of the sequence that a lead byte starts; 0 for bytes that cannot lead one
// (continuation bytes, the overlong leads 0xc0 and 0xc1, and 0xf5 and above).
constexpr unsigned sequence_width(std::uint8_t lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}

constexpr bool is_continuation(std::uint8_t byte) noexcept { return (byte & 0xc0) == 0x80; }

// The allowed range of the second byte excludes overlong forms, surrogates and code
// points above U+10FFFF.
constexpr bool second_byte_ok(std::uint8_t lead, std::uint8_t second) noexcept {
    switch (lead) {
        case 0xe0: return second >= 0xa0 && second <= 0xbf;
        case 0xed: return second >= 0x80 && second <= 0x9f;
        case 0xf0: return second >= 0x90 && second <= 0xbf;
        case 0xf4: return second >= 0x80 && second <= 0x8f;
        default: return is_continuation(second);
    }
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::size_t index = 0;
    while (index < size) {
        // Skip ASCII eight bytes at a time: most texts of a package are plain names.
        while (index + 8 <= size) {
            std::uint64_t chunk;
            std::memcpy(&chunk, bytes + index, 8);
            if ((chunk & 0x8080808080808080ULL) != 0) break;
            index += 8;
        }
        if (index >= size) break;
        const std::size_t start = index;
        const std::uint8_t lead = bytes[index];
        const unsigned width = sequence_width(lead);
        if (width == 1) {
            ++index;
            continue;
        }
        if (width == 0) return Utf8Error{start, 1};
        for (unsigned k = 1; k < width; ++k) {
            if (start + k >= size) return Utf8Error{start, std::nullopt};
            const std::uint8_t byte = bytes[start + k];
            const bool ok = k == 1 ? second_byte_ok(lead, byte) : is_continuation(byte);
            if (!ok) return Utf8Error{start, k};
        }
        index = start + width;
    }
    return std::nullopt;
}

}  // namespace qor_package
