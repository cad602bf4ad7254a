// Where a profiled run's raw output holds each profiled tile's cycle counter readings: what
// Application::profile_report and ProfiledRun both pair steps with, checked the same way.
//
// A profiled run returns all output bindings back to back in `outputs` order, each taking
// its extent (the largest file_offset + size of its slices). The binding "profile.cycles"
// holds, per profiled tile, a block of little-endian u32 readings: one at the start of each
// step and one after the last. Step i runs from reading i to reading i + 1.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "qor_package/detail/little_endian.hpp"
#include "qor_package/model.hpp"
#include "seeded_hash.hpp"

namespace qor_package {

// One tile's readings in the run's output.
class CounterBlock {
public:
    explicit CounterBlock(const std::uint8_t* first) noexcept : first_(first) {}
    // Reading `i`, at most the plan's step count.
    [[nodiscard]] std::uint32_t operator[](std::size_t i) const noexcept { return load_u32_le(first_ + 4 * i); }

private:
    const std::uint8_t* first_;
};

class CycleBlocks {
public:
    // The first output named "profile.cycles", placed after the outputs before it. The result
    // refers to `outputs`, which must outlive it.
    // Errors: Invalid (output_binding_size_overflow, application_has_no_cycle_profile_binding).
    [[nodiscard]] static Result<CycleBlocks> find(const std::vector<Binding>& outputs);

    // The block of a plan for `physical_tile` with `steps` steps (a list's length, far below
    // 2^62), which must lie within `runtime_output`. A later slice for the same tile
    // replaces an earlier one.
    // Errors: Invalid (cycle_profile_has_no_slice, cycle_profile_slice_size,
    // profile_output_range_overflow, profile_binding_exceeds_runtime_output), in that order.
    [[nodiscard]] Result<CounterBlock> block(std::uint32_t physical_tile, std::uint64_t steps,
                                             std::span<const std::uint8_t> runtime_output) const;
    // Where that block starts in a runtime output of `output_size` bytes: what block() checks
    // and reads from, for a writer of runs (simulate.hpp).
    [[nodiscard]] Result<std::uint64_t> place(std::uint32_t physical_tile, std::uint64_t steps,
                                              std::uint64_t output_size) const;

private:
    CycleBlocks() = default;

    std::uint64_t start_ = 0;  // byte offset of the binding in the runtime output
    std::unordered_map<std::uint32_t, const RegionSlice*, SeededHash> slice_of_tile_;  // into the outputs
};

}  // namespace qor_package
