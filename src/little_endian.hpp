// Little-endian numbers in byte buffers: the segment table of the message framing and the
// cycle counter blocks of a profiled run's output both store them so.
#pragma once

#include <cstdint>

namespace qor_package {

[[nodiscard]] constexpr std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace qor_package
