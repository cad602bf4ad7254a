// Texts kept once each and numbered, for the analyses and pages that refer to a report's texts
// millions of times (a group's leading operation, a step's description): a number is 4 bytes
// where a view takes 16, and what is written at the end reads the copies, not the report,
// whose pages the views would fault in again all over the file. Not part of the API.
//
//   detail::TextNumbers<Hash> texts;        // Hash: text -> 64 bits
//   const std::uint32_t n = texts.number("matmul");   // 0 for the first text kept, then 1, ...
//   texts.text(n);                          // "matmul", as long as `texts` lives
//
// The table is open addressing of 32-bit numbers (find_or_add_number), also for numbered values
// kept elsewhere.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_package::detail {

// The number among `slots` (linear probing, a power-of-two size at most three quarters full,
// `kept` numbers in it) that `same(number)` accepts, of those whose value hashes to `hash`; or
// else `kept`, put there now, and true. `hash_of(number)` is a kept value's hash, to grow.
template <class Same, class HashOf>
[[nodiscard]] std::pair<std::uint32_t, bool> find_or_add_number(std::vector<std::uint32_t>& slots, std::uint32_t kept,
                                                               std::uint64_t hash, Same same, HashOf hash_of) {
    constexpr std::uint32_t none = 0xFFFFFFFF;
    // 2^32 - 1 values would take far more memory than there is before they ran out of numbers.
    if (kept == none) throw std::bad_alloc();
    if (4 * (std::uint64_t{kept} + 1) > 3 * std::uint64_t{slots.size()}) {
        std::vector<std::uint32_t> old =
            std::exchange(slots, std::vector<std::uint32_t>(slots.empty() ? 16 : 2 * slots.size(), none));
        const std::size_t mask = slots.size() - 1;
        for (const std::uint32_t number : old) {
            if (number == none) continue;
            std::size_t at = hash_of(number) & mask;
            while (slots[at] != none) at = (at + 1) & mask;
            slots[at] = number;
        }
    }
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        if (slots[at] == none) {
            slots[at] = kept;
            return {kept, true};
        }
        if (same(slots[at])) return {slots[at], false};
    }
}

template <class Hash>
class TextNumbers {
public:
    [[nodiscard]] std::uint32_t number(std::string_view text) {
        const auto [number, added] = find_or_add_number(
            slots_, static_cast<std::uint32_t>(views_.size()), hash_(text),
            [&](std::uint32_t kept) { return views_[kept] == text; },
            [&](std::uint32_t kept) { return hash_(views_[kept]); });
        if (added) views_.push_back(kept_.emplace_back(text));
        return number;
    }
    [[nodiscard]] std::string_view text(std::uint32_t number) const noexcept { return views_[number]; }

private:
    Hash hash_;
    std::deque<std::string> kept_;         // a deque never moves them: views_ see them
    std::vector<std::string_view> views_;  // by number
    std::vector<std::uint32_t> slots_;
};

}  // namespace qor_package::detail

#pragma GCC visibility pop
