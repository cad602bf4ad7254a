// KeyIndex: where each key of an analysis's groups stands in its list of groups, for keys read
// from a report (texts as views into it, or numbers). An analysis looks a key up for every
// sample, so this is an open-addressing table (linear probing, a power-of-two size at most
// three quarters full) of slots holding the key, its index and, for a text, its hash, hashed
// with the process's key (seeded_hash.hpp). Which index a key gets depends only on the order keys are first seen,
// never on the table.
//
//   KeyIndex<std::string_view> index_of;
//   const auto [index, added] = index_of.find_or_add(text, groups.size());
//   if (added) groups.push_back(...);
#pragma once

#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor_package/detail/little_endian.hpp"
#include "seeded_hash.hpp"

namespace qor_package {

// Equality of keys, without a call for the short texts of a report's operations and kernels:
// a word at a time, the last word overlapping the one before.
[[nodiscard]] inline bool same_key(std::string_view a, std::string_view b) noexcept {
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    const auto* x = reinterpret_cast<const std::uint8_t*>(a.data());
    const auto* y = reinterpret_cast<const std::uint8_t*>(b.data());
    if (size >= 8) {
        for (std::size_t at = 0; at + 8 < size; at += 8) {
            if (load_u64_le(x + at) != load_u64_le(y + at)) return false;
        }
        return load_u64_le(x + size - 8) == load_u64_le(y + size - 8);
    }
    if (size >= 4) {
        return load_u32_le(x) == load_u32_le(y) && load_u32_le(x + size - 4) == load_u32_le(y + size - 4);
    }
    for (std::size_t at = 0; at < size; ++at) {
        if (x[at] != y[at]) return false;
    }
    return true;
}
[[nodiscard]] inline bool same_key(std::uint32_t a, std::uint32_t b) noexcept { return a == b; }

template <class Key>
class KeyIndex {
public:
    // The index given to `key` when it was first seen; or, for a new key, `next`, which it is
    // given now, and true.
    [[nodiscard]] std::pair<std::size_t, bool> find_or_add(Key key, std::size_t next) {
        if (4 * (size_ + 1) > 3 * slots_.size()) grow();
        const std::uint64_t hash = hash_(key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.index == unused) {
                // A number's index is 32 bits: 2^32 - 1 groups of numbers would take hundreds
                // of GiB before this table had room for them.
                if (next >= unused) throw std::bad_alloc();
                slot.key = key;
                slot.index = static_cast<Index>(next);
                if constexpr (stores_hash) slot.hash = hash;
                ++size_;
                return {next, true};
            }
            if (same_hash(slot, hash) && same_key(slot.key, key)) return {slot.index, false};
        }
    }

private:
    // A text's slot keeps its hash, which saves comparing texts that differ and hashing them
    // again to grow; a number is compared and hashed as fast as a hash, and its slot, without
    // one and with a 32-bit index, is 8 bytes (millions of epochs make millions of slots).
    static constexpr bool stores_hash = !std::is_same_v<Key, std::uint32_t>;
    using Index = std::conditional_t<stores_hash, std::size_t, std::uint32_t>;
    static constexpr Index unused = ~Index{0};  // an index no group has
    struct NumberSlot {
        Key key{};
        Index index = unused;
    };
    struct TextSlot {
        std::uint64_t hash = 0;
        Key key{};
        Index index = unused;
    };
    using Slot = std::conditional_t<stores_hash, TextSlot, NumberSlot>;

    [[nodiscard]] std::uint64_t hash_of(const Slot& slot) const noexcept {
        if constexpr (stores_hash) {
            return slot.hash;
        } else {
            return hash_(slot.key);
        }
    }
    [[nodiscard]] static bool same_hash(const Slot& slot, std::uint64_t hash) noexcept {
        if constexpr (stores_hash) {
            return slot.hash == hash;
        } else {
            return true;
        }
    }

    void grow() {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 16 : 2 * slots_.size()));
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index == unused) continue;
            std::size_t at = hash_of(slot) & mask;
            while (slots_[at].index != unused) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    SeededHash hash_;
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace qor_package
