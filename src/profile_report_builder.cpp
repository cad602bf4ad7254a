// Application::profile_report: pairs every planned step with its cycle counter readings
// (profile_pairing.hpp).
#include <cstdint>
#include <limits>
#include <vector>

#include "invalid_messages.hpp"
#include "profile_pairing.hpp"
#include "qor_package/model.hpp"
#include "qor_package/simulate.hpp"

namespace qor_package {

namespace {

// Turns a run's raw output bytes into per-tile cycle samples. The outputs are taken to lie back to
// back in declaration order, each as long as its extent, so the cycle counters start where the
// extents before them end. CycleBlocks::find computes that start and indexes the slices by tile;
// block then checks one tile's range through place before handing out a pointer. Failures travel
// up as error results, and all offset sums are checked against u64_max first.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Largest file_offset + size over the binding's slices, each sum saturating; 0 without slices.
std::uint64_t binding_extent(const Binding& binding) noexcept {
    std::uint64_t extent = 0;
    for (const RegionSlice& slice : binding.slices) {
        // Tests by subtraction, since adding first could wrap to a small end and hide an oversized
        // slice.
        const std::uint64_t end = slice.size > u64_max - slice.file_offset ? u64_max : slice.file_offset + slice.size;
        // Takes the furthest end, not a sum of sizes, so gaps count: slices at 0 and 32, each 16
        // long, give 48.
        if (end > extent) extent = end;
    }
    return extent;
}

}  // namespace

Result<std::uint64_t> run_output_size(std::span<const Binding> outputs) {
    std::uint64_t size = 0;
    for (const Binding& binding : outputs) {
        const std::uint64_t extent = binding_extent(binding);
        if (extent > u64_max - size) return std::unexpected(invalid::make<InvalidRule::output_binding_size_overflow>());
        size += extent;
    }
    return size;
}

// Stops at the first binding with the profile name, so start_ holds only the extents of those
// before it.
Result<CycleBlocks> CycleBlocks::find(const std::vector<Binding>& outputs) {
    CycleBlocks blocks;
    for (const Binding& binding : outputs) {
        if (binding.name == cycle_profile_binding_name) {
            blocks.slice_of_tile_.reserve(binding.slices.size());
            // Stores pointers into outputs, which must therefore outlive the CycleBlocks
            // unchanged. If a tile has several slices, the last one wins.
            for (const RegionSlice& slice : binding.slices) blocks.slice_of_tile_.insert_or_assign(slice.tile, &slice);
            return blocks;
        }
        const std::uint64_t extent = binding_extent(binding);
        if (extent > u64_max - blocks.start_) {
            return std::unexpected(invalid::make<InvalidRule::output_binding_size_overflow>());
        }
        blocks.start_ += extent;
    }
    return std::unexpected(invalid::make<InvalidRule::application_has_no_cycle_profile_binding>());
}

Result<CounterBlock> CycleBlocks::block(std::uint32_t physical_tile, std::uint64_t steps,
                                        std::span<const std::uint8_t> runtime_output) const {
    const auto start = place(physical_tile, steps, runtime_output.size());
    if (!start) return std::unexpected(std::move(start.error()));
    // The pointer carries no length; place() has already proved that the whole block lies inside
    // runtime_output.
    return CounterBlock(runtime_output.data() + *start);
}

Result<std::uint64_t> CycleBlocks::place(std::uint32_t physical_tile, std::uint64_t steps,
                                         std::uint64_t output_size) const {
    const auto found = slice_of_tile_.find(physical_tile);
    if (found == slice_of_tile_.end()) {
        return std::unexpected(invalid::make<InvalidRule::cycle_profile_has_no_slice>(physical_tile));
    }
    const RegionSlice& slice = *found->second;

    // steps is far below 2^62, so this cannot overflow.
    const std::uint64_t expected = (steps + 1) * 4;
    // The match must be exact: 3 steps need 4 readings of 4 bytes, so any size but 16 is refused.
    if (slice.size != expected) {
        return std::unexpected(
            invalid::make<InvalidRule::cycle_profile_slice_size>(physical_tile, slice.size, expected));
    }
    if (slice.file_offset > u64_max - start_) {
        return std::unexpected(invalid::make<InvalidRule::profile_output_range_overflow>());
    }
    const std::uint64_t start = start_ + slice.file_offset;
    // Must precede the next test, whose start + expected could otherwise wrap and pass.
    if (expected > u64_max - start) return std::unexpected(invalid::make<InvalidRule::profile_output_range_overflow>());
    if (start + expected > output_size) {
        return std::unexpected(invalid::make<InvalidRule::profile_binding_exceeds_runtime_output>());
    }
    return start;
}

Result<ProfileReport> detail::application_profile_report(const Application& app,
                                                         std::span<const std::uint8_t> runtime_output,
                                                         std::uint64_t clock_hz) {
    auto blocks = CycleBlocks::find(app.outputs);
    if (!blocks) return std::unexpected(std::move(blocks.error()));

    ProfileReport report;
    report.clock_hz = clock_hz;
    report.tiles.reserve(app.profile_tiles.size());
    for (const TileProfilePlan& plan : app.profile_tiles) {
        // Checked before the tile is appended; one failing tile discards the whole report.
        auto block = blocks->block(plan.physical_tile, plan.steps.size(), runtime_output);
        if (!block) return std::unexpected(std::move(block.error()));

        TileProfile& tile = report.tiles.emplace_back();
        tile.physical_tile = plan.physical_tile;
        tile.samples.reserve(plan.steps.size());
        // Each sample is built in place: the step is copied once, straight into the list.
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
            // Neighbouring samples share a reading: with 3 steps, readings 0 to 3 give the pairs
            // 0-1, 1-2 and 2-3.
            tile.samples.emplace_back(plan.steps[i], (*block)[i], (*block)[i + 1]);
        }
    }
    return report;
}

}  // namespace qor_package
