// One pseudo-random profiled run for the randomized profile check: an application whose
// outputs are a "prefix" binding of P words and then "profile.cycles", the runtime output
// those bindings produce, and the readings and steps each tile was given.
//
// Draws per case, in order: T, P (with rejected draws), then per tile n, r0, the n
// increments (with rejected draws) and one coin per step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qor_package/model.hpp>

#include "support/wyrand.hpp"

namespace qor_package::test {

inline constexpr std::uint64_t random_profile_seed = 0x70726F66;

struct ExpectedTileProfile {
    std::uint32_t tile = 0;
    std::vector<ProfileStep> steps;
    std::vector<std::uint32_t> readings;  // one more than steps
};

struct RandomProfileCase {
    Application application;
    std::vector<std::uint8_t> runtime_output;
    std::vector<ExpectedTileProfile> expected;
    std::uint64_t prefix_words = 0;  // P
};

inline void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline RandomProfileCase make_random_profile_case(Wyrand& rng) {
    RandomProfileCase generated;
    const std::uint64_t tile_count = 1 + rng.below_u64(8);
    const std::uint64_t prefix_words = rng.below_u64(9);
    generated.prefix_words = prefix_words;

    Application& application = generated.application;
    Binding prefix{.name = "prefix", .dtype = "u8", .shape = {static_cast<std::uint32_t>(4 * prefix_words)}};
    if (prefix_words > 0) {
        prefix.slices.push_back({.tile = 0, .tile_address = 0x4C000, .file_offset = 0, .size = 4 * prefix_words});
    }
    application.outputs.push_back(std::move(prefix));
    generated.runtime_output.assign(static_cast<std::size_t>(4 * prefix_words), 0xA5);

    std::uint64_t offset = 0;
    std::vector<RegionSlice> profile_slices;
    for (std::uint32_t k = 0; k < tile_count; ++k) {
        const std::uint64_t step_count = 1 + rng.below_u64(16);
        std::vector<std::uint32_t> readings;
        readings.push_back(rng.u31());
        for (std::uint64_t j = 1; j <= step_count; ++j) readings.push_back(readings.back() + 1 + rng.below_u32(10000));
        for (std::uint32_t reading : readings) append_u32_le(generated.runtime_output, reading);
        profile_slices.push_back({.tile = k, .tile_address = 0x4C100, .file_offset = offset, .size = 4 * step_count + 4});

        std::vector<ProfileStep> steps;
        for (std::uint32_t a = 0; a < step_count; ++a) {
            steps.push_back({
                .local_index = a,
                .phase = a,
                .epoch = 0,
                .operation = "operation." + std::to_string(a),
                .kind = rng.coin_even() ? ProfileStepKind::Compute : ProfileStepKind::Exchange,
                .kernel = "kernel." + std::to_string(a),
                .metadata = {},
                .exchange_activities = {},
                .exchange_event_cycles = 0,
            });
        }
        generated.expected.push_back({.tile = k, .steps = steps, .readings = std::move(readings)});
        application.profile_tiles.push_back({.physical_tile = k, .steps = std::move(steps)});
        offset += 4 * step_count + 4;
    }
    application.outputs.push_back({.name = "profile.cycles",
                                   .dtype = "u32",
                                   .shape = {static_cast<std::uint32_t>(offset / 4)},
                                   .slices = std::move(profile_slices)});
    return generated;
}

}  // namespace qor_package::test
