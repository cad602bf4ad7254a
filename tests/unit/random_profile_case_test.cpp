// The generator behind the randomized profile check: known facts of its first cases, the
// coverage of its 64 cases, and the bounded draws at their rejection thresholds.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "support/random_profile_case.hpp"
#include "support/wyrand.hpp"

using namespace qor_package;
using qor_package::test::Wyrand;

namespace {

std::vector<ProfileStepKind> kinds_of(const std::vector<ProfileStep>& steps) {
    std::vector<ProfileStepKind> kinds;
    for (const ProfileStep& step : steps) kinds.push_back(step.kind);
    return kinds;
}

}  // namespace

// Both cases draw from one generator, so the second starts at the state the first leaves behind. A
// change in how many draws the first case takes shifts the second's values too, even if the
// first's own counts still match.
TEST(RandomProfileCase, FirstTwoCasesMatchTheKnownDraws) {
    Wyrand rng(test::random_profile_seed);
    const test::RandomProfileCase first = test::make_random_profile_case(rng);
    EXPECT_EQ(first.expected.size(), 7u);
    EXPECT_EQ(first.prefix_words, 1u);
    ASSERT_FALSE(first.expected.empty());
    using enum ProfileStepKind;
    // The order matters as well as the counts: nine kinds are compared position by position.
    EXPECT_EQ(kinds_of(first.expected[0].steps),
              (std::vector{Compute, Exchange, Exchange, Exchange, Exchange, Compute, Exchange, Compute, Compute}));

    const test::RandomProfileCase second = test::make_random_profile_case(rng);
    EXPECT_EQ(second.prefix_words, 3u);
    ASSERT_EQ(second.expected.size(), 1u);
    EXPECT_EQ(second.expected[0].steps.size(), 7u);
}

// One generator runs through the 64 cases, so the coverage and the total hold for this seed and
// this order of draws. The sets show that each count occurs at least once; the tile total also
// pins how often, which the sets alone would miss.
TEST(RandomProfileCase, SixtyFourCasesCoverEveryCount) {
    Wyrand rng(test::random_profile_seed);
    std::set<std::size_t> tile_counts, prefix_words, step_counts;
    std::size_t tiles = 0;
    for (int i = 0; i < 64; ++i) {
        const test::RandomProfileCase generated = test::make_random_profile_case(rng);
        tile_counts.insert(generated.expected.size());
        prefix_words.insert(generated.prefix_words);
        tiles += generated.expected.size();
        for (const auto& tile : generated.expected) {
            step_counts.insert(tile.steps.size());
            // Readings rise by 1 to 10000 per step and never wrap.
            for (std::size_t j = 1; j < tile.readings.size(); ++j) {
                ASSERT_GE(tile.readings[j], tile.readings[j - 1] + 1);
                ASSERT_LE(tile.readings[j], tile.readings[j - 1] + 10000);
            }
        }
    }
    EXPECT_EQ(tiles, 290u);
    EXPECT_EQ(tile_counts, (std::set<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(prefix_words, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    std::set<std::size_t> all_step_counts;
    for (std::size_t n = 1; n <= 16; ++n) all_step_counts.insert(n);
    EXPECT_EQ(step_counts, all_step_counts);
}

// The case's runtime output puts each tile's readings where its slice says, after the prefix.
TEST(RandomProfileCase, RuntimeOutputMatchesSlices) {
    Wyrand rng(test::random_profile_seed);
    const test::RandomProfileCase generated = test::make_random_profile_case(rng);
    const auto& outputs = generated.application.outputs;
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].name, "prefix");
    EXPECT_EQ(outputs[1].name, "profile.cycles");
    // A slice's file_offset counts from the start of its own output, and the prefix output lies
    // before it. With a one-word prefix, as in this seed's first case, a slice at offset 0 has its
    // first reading at byte 4.
    const std::size_t prefix_bytes = 4 * generated.prefix_words;
    for (std::size_t i = 0; i < prefix_bytes; ++i) ASSERT_EQ(generated.runtime_output[i], 0xA5);
    for (std::size_t k = 0; k < generated.expected.size(); ++k) {
        const RegionSlice& slice = outputs[1].slices[k];
        const auto& readings = generated.expected[k].readings;
        ASSERT_EQ(slice.size, 4 * readings.size());
        for (std::size_t j = 0; j < readings.size(); ++j) {
            const std::size_t at = prefix_bytes + slice.file_offset + 4 * j;
            // Readings are stored low byte first: 78 56 34 12 gives 0x12345678. The top byte is
            // cast before its shift because a promoted int could not hold a byte of 0x80 or more
            // moved up by 24.
            const std::uint32_t stored = generated.runtime_output[at] | generated.runtime_output[at + 1] << 8 |
                                         generated.runtime_output[at + 2] << 16 |
                                         static_cast<std::uint32_t>(generated.runtime_output[at + 3]) << 24;
            ASSERT_EQ(stored, readings[j]) << "tile " << k << " reading " << j;
        }
    }
    // shape[0] counts four-byte words, so the output ends exactly where the prefix and the cycle
    // words end.
    EXPECT_EQ(generated.runtime_output.size(), prefix_bytes + 4 * outputs[1].shape[0]);
}

// Bounded draws against the definition, with thresholds formed in wider arithmetic: a draw
// whose low product part is below (2^w - n) mod n is discarded and still advances the state.
// Bounds near 2^(w-1) reject about half the draws, so the loop is exercised.
TEST(Wyrand, BoundedDrawsFollowMultiplyAndReject) {
    using test::wyrand_u128;
    for (const std::uint64_t n : {std::uint64_t{3}, std::uint64_t{9}, (std::uint64_t{1} << 63) + 1, ~std::uint64_t{0}}) {
        // 2^64 needs the wider type. For n = 3 the threshold is 1; for n = 2^63 + 1 it is 2^63 -
        // 1, which rejects nearly half the draws.
        const auto threshold = static_cast<std::uint64_t>(((wyrand_u128{1} << 64) - n) % n);
        Wyrand rng(test::random_profile_seed), reference(test::random_profile_seed);
        for (int i = 0; i < 200; ++i) {
            wyrand_u128 product;
            // Widening before the multiplication keeps the high half, which is the result, while
            // the low half decides rejection.
            do product = wyrand_u128{reference.next()} * n;
            while (static_cast<std::uint64_t>(product) < threshold);
            ASSERT_EQ(rng.below_u64(n), static_cast<std::uint64_t>(product >> 64)) << "n " << n << " draw " << i;
            // Equal states show that both sides discarded the same number of draws, which equal
            // results alone would not prove.
            ASSERT_EQ(rng.state(), reference.state()) << "n " << n << " draw " << i;
        }
    }
    for (const std::uint32_t n : {3u, 10000u, (1u << 31) + 1, ~0u}) {
        const auto threshold = static_cast<std::uint32_t>(((std::uint64_t{1} << 32) - n) % n);
        Wyrand rng(test::random_profile_seed), reference(test::random_profile_seed);
        for (int i = 0; i < 200; ++i) {
            std::uint64_t product;
            // Each attempt uses up a whole 64-bit draw but keeps only its low 32 bits, so the
            // product with a 32-bit bound fits in 64 bits.
            do product = (reference.next() & 0xFFFFFFFFu) * n;
            while (static_cast<std::uint32_t>(product) < threshold);
            ASSERT_EQ(rng.below_u32(n), static_cast<std::uint32_t>(product >> 32)) << "n " << n << " draw " << i;
            ASSERT_EQ(rng.state(), reference.state()) << "n " << n << " draw " << i;
        }
    }
}

TEST(Wyrand, SmallDrawsTakeTheTopBits) {
    Wyrand a(test::random_profile_seed), b(test::random_profile_seed);
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t r = a.next();
        // Multiplying by 16 shifts left by 4, so the high half of the product is the draw's top
        // four bits.
        ASSERT_EQ(b.below_u64(16), r >> 60);  // t = 0 for powers of two: never rejects
    }
    Wyrand c(1), d(1);
    // The cast comes before the shift, so the result is bits 1 to 31 of the draw and stays below
    // 2^31.
    EXPECT_EQ(c.u31(), static_cast<std::uint32_t>(d.next()) >> 1);
}
