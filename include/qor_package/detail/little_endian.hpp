// Little-endian numbers in byte buffers: the segment table and the pointer words of the message
// framing and the cycle counter blocks of a profiled run's output all store them so. On a
// little-endian machine a load is one move, which the readers of a report run for every word.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <bit>
#include <cstdint>
#include <cstring>

namespace qor_package {

template <class T>
[[nodiscard, gnu::always_inline]] inline T load_le(const std::uint8_t* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
}

[[nodiscard, gnu::always_inline]] inline std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
    return load_le<std::uint32_t>(p);
}

[[nodiscard, gnu::always_inline]] inline std::uint64_t load_u64_le(const std::uint8_t* p) noexcept {
    return load_le<std::uint64_t>(p);
}

}  // namespace qor_package

#pragma GCC visibility pop
