// The demo package of `qor-package demo`: a realistic application on 16 tiles, whose
// profiled runs the library simulates (simulate.hpp).
#pragma once

#include <cstdint>

#include <qor_package/model.hpp>
#include <qor_package/simulate.hpp>

namespace qor_package::cli {

inline constexpr std::uint64_t demo_clock_hz = 1'330'000'000;

// 16 tiles (physical 0-7 and 64-71), each with code, data, scratch and exchange segments;
// input, output and weight bindings; a host exchange with batched calls; a profile plan
// with steps of every kind on every tile, each epoch ending at a barrier; a debug map.
[[nodiscard]] Application demo_application();

// The seed of the demo's simulated run: the library's default.
inline constexpr std::uint64_t demo_seed = SimulationOptions{}.seed;

}  // namespace qor_package::cli
