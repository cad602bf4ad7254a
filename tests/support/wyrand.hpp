// wyrand, the small generator of the wyhash family, with the bounded draws the randomized
// profile check takes from it. Every draw comes from the one state, in call order; a draw
// that Lemire's method rejects still counts as a draw.
#pragma once

#include <cstdint>

namespace qor_package::test {

__extension__ typedef unsigned __int128 wyrand_u128;

class Wyrand {
public:
    explicit constexpr Wyrand(std::uint64_t seed) noexcept : state_(seed) {}

    // One draw: the state advances by a fixed odd constant; the draw folds the 128-bit
    // product of the new state and (state ^ a second constant) to 64 bits.
    constexpr std::uint64_t next() noexcept {
        state_ += 0x2D358DCCAA6C78A5u;
        const wyrand_u128 product =
            static_cast<wyrand_u128>(state_) * static_cast<wyrand_u128>(state_ ^ 0x8BB84B93962EACC9u);
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }

    // Uniform in [0, n), n > 0 (Lemire's multiply-and-reject over 64-bit draws).
    constexpr std::uint64_t below_u64(std::uint64_t n) noexcept {
        const std::uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
        for (;;) {
            const wyrand_u128 product = static_cast<wyrand_u128>(next()) * n;
            if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::uint64_t>(product >> 64);
        }
    }

    // Uniform in [0, n), n > 0, from the low 32 bits of each draw.
    constexpr std::uint32_t below_u32(std::uint32_t n) noexcept {
        const std::uint32_t threshold = (0u - n) % n;  // (2^32 - n) mod n
        for (;;) {
            const std::uint64_t product = std::uint64_t{static_cast<std::uint32_t>(next())} * n;
            if (static_cast<std::uint32_t>(product) >= threshold) return static_cast<std::uint32_t>(product >> 32);
        }
    }

    // A value below 2^31: the low 32 bits of a draw, shifted right by one.
    constexpr std::uint32_t u31() noexcept { return static_cast<std::uint32_t>(next()) >> 1; }

    // One draw; true when its lowest bit is 0.
    constexpr bool coin_even() noexcept { return (next() & 1) == 0; }

    [[nodiscard]] constexpr std::uint64_t state() const noexcept { return state_; }

private:
    std::uint64_t state_;
};

}  // namespace qor_package::test
