// A profiled run simulated as the device runs a bulk-synchronous program, for trying scripts,
// gates and the analyses without a device: the bytes a profiled run of a package returns, its
// output bindings back to back, with the cycle counter readings of every profiled tile in
// "profile.cycles" where Application::profile_report looks for them.
//
//   qor_package::SimulationOptions options{.seed = 8};
//   options.slow.push_back({.physical_tile = 700, .epochs = *qor_package::TileSelection::parse("3-4"), .factor = 2});
//   auto output = qor_package::simulate_run(application, options);   // or a PackageView
//   if (!output) { /* Invalid: the package's outputs cannot hold its plans' readings, or a bad option */ }
//   auto report = application.profile_report(*output, 1'330'000'000);
//
// How the run goes:
// - All tiles count on one clock, and every counter starts at the same reading,
//   `first_reading`, a little before the 32-bit counter wraps, so that reports show a wrap.
// - An Exchange, Compute or Idle step takes a number of cycles drawn by kind (Exchange 600 to
//   1200, Compute 8000 to 12000, Idle 100 to 400). The draw is fixed by the step's tile and
//   position, as the work a compiler gave each tile is, and the seed then scales it by a
//   jitter within 3% either way: runs with other seeds differ as runs of one program on a
//   device do, a little, while the tiles differ from each other as their work does.
// - The k-th Synchronization step of every tile that has one is one barrier: each of them
//   ends at the same reading, `barrier_latency_cycles` after the last of them began. So at a
//   barrier every tile waits for the slowest, and a tile that arrives last waits the latency
//   only. A tile with fewer Synchronization steps takes no part in the later barriers.
// - A slowdown makes a tile's Compute steps in the epochs it names take `factor` times as
//   long (several naming one step multiply); a step lasts at most 2^31 cycles.
// - The bytes of the outputs other than the readings are drawn from the seed (a tensor's
//   values).
// The same package and options give the same bytes.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <span>
#include <vector>

#include "qor_package/error.hpp"
#include "qor_package/model.hpp"
#include "qor_package/package_view.hpp"
#include "qor_package/tile_selection.hpp"

namespace qor_package {

// One tile's Compute steps in some epochs, slowed.
struct Slowdown {
    std::uint32_t physical_tile = 0;
    TileSelection epochs;  // epoch numbers, in the notation of tiles ("3-4,7")
    double factor = 1;     // above 0, at most 1000

    friend bool operator==(const Slowdown&, const Slowdown&) = default;
};

struct SimulationOptions {
    std::uint64_t seed = 7;
    std::vector<Slowdown> slow;
    std::uint32_t first_reading = 0xFFFF'A000;
    std::uint32_t barrier_latency_cycles = 100;

    friend bool operator==(const SimulationOptions&, const SimulationOptions&) = default;
};

// The largest factor a slowdown takes.
inline constexpr double max_slowdown_factor = 1000;
// The most bytes a simulated run's output takes: it is built in memory.
inline constexpr std::uint64_t max_simulated_output = std::uint64_t{1} << 34;

// The bytes a profiled run returns: the extents of the output bindings (each the largest
// file_offset + size of its slices) one after another.
// Errors: Invalid (output_binding_size_overflow).
[[nodiscard]] Result<std::uint64_t> run_output_size(std::span<const Binding> outputs);

// The output of a simulated profiled run of the package, as described above. A package
// without profile plans gives its outputs' bytes only.
// Errors: Invalid: slowdown_factor_out_of_range, slowed_tile_not_profiled (a slowdown of a
// tile without a plan), simulated_output_too_large (more than max_simulated_output bytes);
// for a package with plans, those of Application::profile_report that the layout of its
// outputs gives (no "profile.cycles" binding, a plan without a slice or with one of the wrong
// size), in that order; for a view, those of PackageView::profile_plan.
[[nodiscard]] Result<std::vector<std::uint8_t>> simulate_run(const Application& application,
                                                             const SimulationOptions& options = {});
[[nodiscard]] Result<std::vector<std::uint8_t>> simulate_run(const PackageView& package,
                                                             const SimulationOptions& options = {});

}  // namespace qor_package

#pragma GCC visibility pop
