// Little-endian numbers in byte buffers: the segment table and the pointer words of the message
// framing and the cycle counter blocks of a profiled run's output all store them so.
#pragma once

#include <cstdint>

namespace qor_package {

[[nodiscard]] constexpr std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

[[nodiscard]] constexpr std::uint64_t load_u64_le(const std::uint8_t* p) noexcept {
    return std::uint64_t{load_u32_le(p)} | std::uint64_t{load_u32_le(p + 4)} << 32;
}

}  // namespace qor_package
