// Application::profile_report: pairs every planned step with its cycle counter readings.
//
// A profiled run returns all output bindings back to back in `outputs` order, each taking
// its extent (the largest file_offset + size of its slices). The binding "profile.cycles"
// holds, per profiled tile, a block of little-endian u32 readings: one at the start of each
// step and one after the last. Step i runs from reading i to reading i + 1.
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "invalid_messages.hpp"
#include "little_endian.hpp"
#include "qor_package/model.hpp"
#include "seeded_hash.hpp"

namespace qor_package {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Largest file_offset + size over the binding's slices, each sum saturating; 0 without slices.
std::uint64_t binding_extent(const Binding& binding) noexcept {
    std::uint64_t extent = 0;
    for (const RegionSlice& slice : binding.slices) {
        const std::uint64_t end = slice.size > u64_max - slice.file_offset ? u64_max : slice.file_offset + slice.size;
        if (end > extent) extent = end;
    }
    return extent;
}

struct CycleBinding {
    const Binding* binding;
    std::uint64_t start;  // byte offset of the binding in the runtime output
};

// The first output named "profile.cycles" and the sum of the extents of the outputs before it.
Result<CycleBinding> find_cycle_binding(const std::vector<Binding>& outputs) {
    std::uint64_t offset = 0;
    for (const Binding& binding : outputs) {
        if (binding.name == cycle_profile_binding_name) return CycleBinding{&binding, offset};
        const std::uint64_t extent = binding_extent(binding);
        if (extent > u64_max - offset) return std::unexpected(invalid::output_binding_size_overflow());
        offset += extent;
    }
    return std::unexpected(invalid::application_has_no_cycle_profile_binding());
}

}  // namespace

Result<ProfileReport> detail::application_profile_report(const Application& app,
                                                         std::span<const std::uint8_t> runtime_output,
                                                         std::uint64_t clock_hz) {
    auto cycles = find_cycle_binding(app.outputs);
    if (!cycles) return std::unexpected(std::move(cycles.error()));

    // Tile -> slice; a later slice for the same tile replaces an earlier one.
    std::unordered_map<std::uint32_t, const RegionSlice*, SeededHash> slice_of_tile;
    slice_of_tile.reserve(cycles->binding->slices.size());
    for (const RegionSlice& slice : cycles->binding->slices) slice_of_tile.insert_or_assign(slice.tile, &slice);

    ProfileReport report;
    report.clock_hz = clock_hz;
    if (app.profile_tiles.empty()) return report;
    report.tiles.reserve(app.profile_tiles.size());

    std::vector<std::uint32_t> readings;
    for (const TileProfilePlan& plan : app.profile_tiles) {
        const auto found = slice_of_tile.find(plan.physical_tile);
        if (found == slice_of_tile.end()) return std::unexpected(invalid::cycle_profile_has_no_slice(plan.physical_tile));
        const RegionSlice& slice = *found->second;

        // A vector's size is far below 2^62, so this cannot overflow.
        const std::uint64_t expected = (static_cast<std::uint64_t>(plan.steps.size()) + 1) * 4;
        if (slice.size != expected) {
            return std::unexpected(invalid::cycle_profile_slice_size(plan.physical_tile, slice.size, expected));
        }
        if (slice.file_offset > u64_max - cycles->start) return std::unexpected(invalid::profile_output_range_overflow());
        const std::uint64_t start = cycles->start + slice.file_offset;
        if (expected > u64_max - start) return std::unexpected(invalid::profile_output_range_overflow());
        const std::uint64_t end = start + expected;
        if (end > runtime_output.size()) return std::unexpected(invalid::profile_binding_exceeds_runtime_output());

        const std::size_t count = plan.steps.size() + 1;
        const std::uint8_t* block = runtime_output.data() + start;
        readings.assign(count, 0);
        for (std::size_t i = 0; i < count; ++i) readings[i] = load_u32_le(block + 4 * i);

        TileProfile& tile = report.tiles.emplace_back();
        tile.physical_tile = plan.physical_tile;
        tile.samples.reserve(plan.steps.size());
        // Each sample is built in place: the step is copied once, straight into the list.
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
            tile.samples.emplace_back(plan.steps[i], readings[i], readings[i + 1]);
        }
    }
    return report;
}

}  // namespace qor_package
