// The demo package of `qor-package demo`: a realistic application on 16 tiles, and the raw
// output of a simulated profiled run of it.
#pragma once

#include <cstdint>
#include <vector>

#include <qor_package/model.hpp>

namespace qor_package::cli {

inline constexpr std::uint64_t demo_clock_hz = 1'330'000'000;

// 16 tiles (physical 0-7 and 64-71), each with code, data, scratch and exchange segments;
// input, output and weight bindings; a host exchange with batched calls; a profile plan
// with steps of every kind on every tile; a debug map.
[[nodiscard]] Application demo_application();

inline constexpr std::uint64_t demo_seed = 7;

// The bytes a profiled run of `application` returns: its output bindings back to back, with
// plausible cycle counters in "profile.cycles". The counters start just below 2^32, so that
// they wrap during the run. Another seed gives another run of the same package.
[[nodiscard]] std::vector<std::uint8_t> simulate_run_output(const Application& application,
                                                            std::uint64_t seed = demo_seed);

}  // namespace qor_package::cli
