// Hash functions for the lookup tables that validation and the profile report builder build
// from file contents. std::hash of an integer is the integer itself, so a file whose tile,
// page or offset numbers are chosen to share a bucket would make every lookup walk one long
// chain (quadratic time on a few megabytes). Mixing each hash with a key drawn once per
// process keeps such collisions from being precomputed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>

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

}  // namespace detail

struct SeededHash {
    std::size_t operator()(std::uint32_t value) const noexcept {
        return static_cast<std::size_t>(detail::mix(value ^ key));
    }
    std::size_t operator()(std::string_view value) const noexcept {
        return static_cast<std::size_t>(detail::mix(std::hash<std::string_view>{}(value) ^ key));
    }
    std::uint64_t key = detail::process_hash_key();
};

}  // namespace qor_package
