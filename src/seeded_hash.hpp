// Hash functions for the lookup tables that validation and the profile report builder build
// from file contents. std::hash of an integer is the integer itself, so a file whose tile,
// page or offset numbers are chosen to share a bucket would make every lookup walk one long
// chain (quadratic time on a few megabytes). Mixing each hash with a key drawn once per
// process keeps such collisions from being precomputed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

#include "qor_package/detail/little_endian.hpp"

namespace qor_package {

namespace detail {

inline std::uint64_t process_hash_key() {
    static const std::uint64_t key = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    return key;
}

// The finalizer of splitmix64: every input bit affects every output bit.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// A text's hash under `key`: each 8 bytes (the last few read as one word) folded in by a
// multiply, then the result mixed once. The key enters before the first byte, so texts chosen
// to collide under one key do not collide under another, as they would with a fixed hash
// mixed with the key afterwards. Short: an analysis hashes a text for every sample.
inline std::uint64_t hash_text(std::string_view text, std::uint64_t key) noexcept {
    constexpr std::uint64_t odd = 0x9e3779b97f4a7c15ULL;  // 2^64 / golden ratio
    const auto* at = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    std::uint64_t hash = key ^ left;
    for (; left > 8; at += 8, left -= 8) {
        hash = (hash ^ load_u64_le(at)) * odd;
        hash ^= hash >> 32;
    }
    std::uint64_t last = 0;
    if (left >= 4) {
        last = load_u32_le(at) | std::uint64_t{load_u32_le(at + left - 4)} << 32;
    } else if (left > 0) {
        last = std::uint64_t{at[0]} | std::uint64_t{at[left / 2]} << 8 | std::uint64_t{at[left - 1]} << 16;
    }
    hash = (hash ^ last) * odd;
    hash ^= hash >> 29;
    return hash * 0xbf58476d1ce4e5b9ULL;
}

}  // namespace detail

struct SeededHash {
    std::size_t operator()(std::uint32_t value) const noexcept {
        return static_cast<std::size_t>(detail::mix(value ^ key));
    }
    std::size_t operator()(std::string_view value) const noexcept {
        return static_cast<std::size_t>(detail::hash_text(value, key));
    }
    std::uint64_t key = detail::process_hash_key();
};

}  // namespace qor_package
