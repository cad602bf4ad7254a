// The consistency rules of a package, tested in a fixed order; the first rule broken ends
// validation and its error names the first offender in list order.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "invalid_messages.hpp"
#include "package_core.hpp"
#include "qor_package/model.hpp"
#include "seeded_hash.hpp"

namespace qor_package {

namespace {

// Held in 64 bits so that sums of 32-bit values can be compared with it before they are narrowed.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// True when [offset, offset + size) lies inside a page of `page_size` bytes; a sum beyond
// the 64-bit range lies beyond every page.
constexpr bool fits_in_page(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) noexcept {
    // The first test keeps the addition from wrapping: offset u64_max with size 1 fails it, as 1 >
    // 0. A size of 0 at an offset equal to page_size still fits.
    return size <= u64_max - offset && offset + size <= page_size;
}

using Range = std::pair<std::uint32_t, std::uint32_t>;  // [start, end)

// Runs over `app`, whose tiles own their data or point into a message.
template <TileRecord Tile>
class Validator {
public:
    // Keeps a reference and spans, not copies, so the package and the summaries must outlive the
    // validator.
    Validator(const BasicApplication<Tile>& app, std::span<const PlanSummary> plans)
        : app_(app), tiles_(app.tiles), plans_(plans) {}

    // The order matters beyond which error is reported: check_tiles fills known_tiles_, which the
    // plan, debug and binding rules read, and check_page_table fills page_sizes_, which the
    // startup and host call rules read. Moving a reader ahead of its filler would make it refuse
    // good packages.
    Result<void> run() {
        if (tiles_.empty()) return std::unexpected(invalid::make<InvalidRule::application_has_no_tiles>());
        if (auto r = check_device_config_writes(); !r) return r;
        if (auto r = check_tiles(); !r) return r;
        if (auto r = check_profile_plans(); !r) return r;
        if (auto r = check_debug_map(); !r) return r;
        if (auto r = check_bindings(); !r) return r;
        if (auto r = check_page_table(); !r) return r;
        // Without host calls the command page and offset are not looked at, though the page table
        // has already been checked.
        if (app_.host_exchange.calls.empty()) return {};
        if (auto r = check_startup_protocol(); !r) return r;
        return check_host_calls();
    }

private:
    Result<void> check_device_config_writes() const {
        std::unordered_set<std::uint32_t, SeededHash> offsets;
        offsets.reserve(app_.device_config_writes.size());
        for (const DeviceConfigWrite& write : app_.device_config_writes) {
            // Offsets 0, 4 and 8 pass; 6, or a second 4, is refused. insert reports false in
            // `second` when the offset is already in the set.
            if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
                return std::unexpected(invalid::make<InvalidRule::unaligned_or_duplicate_device_configuration_write>());
            }
        }
        return {};
    }

    // Besides checking, this records the physical tile numbers for the later rules. A tile without
    // segments passes.
    Result<void> check_tiles() {
        known_tiles_.reserve(tiles_.size());
        std::vector<Range> ranges;
        for (const Tile& tile : tiles_) {
            if (!known_tiles_.insert(tile.physical_tile).second) {
                return std::unexpected(invalid::make<InvalidRule::duplicate_physical_tile>(tile.physical_tile));
            }
            for (const auto& segment : tile.segments) {
                // Address 0xfffffff0 with size 0x20 gives 0x100000010 here, where a 32-bit sum
                // would wrap to 0x10 and look valid. Once the next test has passed, `end` fits 32
                // bits, which makes the narrowing cast and the 32-bit sum further down exact.
                const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
                if (end > u32_max) return std::unexpected(invalid::make<InvalidRule::segment_address_overflow>());
                // `end` is exclusive, so it may equal tile_memory_end. The data may be shorter
                // than memory_size; tile_image fills the rest with zeros.
                if (segment.address < tile_memory_base || end > tile_memory_end ||
                    segment.data.size() > segment.memory_size) {
                    return std::unexpected(invalid::make<InvalidRule::invalid_segment>(
                        tile.physical_tile, segment.address, static_cast<std::uint32_t>(end), segment.memory_size,
                        segment.data.size()));
                }
            }
            // Segments of size 0 occupy no memory and overlap nothing. Among sorted ranges any
            // overlap shows between neighbours.
            ranges.clear();
            for (const auto& segment : tile.segments) {
                if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
            }
            std::sort(ranges.begin(), ranges.end());
            // Starting at 1 leaves nothing to compare for a tile with no range or one. Ranges that
            // only touch, such as [0x100, 0x200) and [0x200, 0x300), do not overlap.
            for (std::size_t i = 1; i < ranges.size(); ++i) {
                const Range& earlier = ranges[i - 1];
                const Range& later = ranges[i];
                if (earlier.second > later.first) {
                    return std::unexpected(invalid::make<InvalidRule::overlapping_segments>(
                        tile.physical_tile, earlier.first, earlier.second, later.first, later.second));
                }
            }
        }
        return {};
    }

    // Each plan must belong to a known tile, be the only one for it, and have its steps in order
    // as found by summarize_plan. A tile without a plan is accepted.
    Result<void> check_profile_plans() const {
        std::unordered_set<std::uint32_t, SeededHash> planned;
        planned.reserve(plans_.size());
        for (const PlanSummary& plan : plans_) {
            if (!known_tiles_.contains(plan.physical_tile) || !planned.insert(plan.physical_tile).second ||
                !plan.steps_in_order) {
                return std::unexpected(invalid::make<InvalidRule::invalid_tile_profile_plan>());
            }
        }
        return {};
    }

    Result<void> check_debug_map() const {
        for (const DebugSymbol& symbol : app_.debug_symbols) {
            if (symbol.name.empty()) return std::unexpected(invalid::make<InvalidRule::invalid_package_debug_map>());
        }
        for (const DebugRegion& region : app_.debug_regions) {
            // A region either carries the marker for any tile or names a tile that check_tiles has
            // recorded.
            const bool tile_ok = region.physical_tile == debug_region_any_tile || known_tiles_.contains(region.physical_tile);
            // The 64-bit sum catches a region that would run past the 32-bit address range instead
            // of letting it wrap to a low address.
            if (region.name.empty() || region.size == 0 || std::uint64_t{region.address} + region.size > u32_max ||
                !tile_ok) {
                return std::unexpected(invalid::make<InvalidRule::invalid_package_debug_map>());
            }
        }
        return {};
    }

    Result<void> check_bindings() const {
        // One set serves inputs, outputs and weights, so an input and an output cannot share a
        // name. It holds views of the names, which stay valid because app_ is not changed here.
        std::unordered_set<std::string_view, SeededHash> names;
        names.reserve(app_.inputs.size() + app_.outputs.size() + app_.weights.size());
        for (const auto* list : {&app_.inputs, &app_.outputs, &app_.weights}) {
            for (const Binding& binding : *list) {
                if (binding.name.empty() || !names.insert(binding.name).second) {
                    return std::unexpected(invalid::make<InvalidRule::empty_or_duplicate_binding>(binding.name));
                }
                for (const RegionSlice& slice : binding.slices) {
                    // Tested before the sum, so an oversized slice is reported as such and never
                    // reaches the addition.
                    if (slice.size > u32_max) {
                        return std::unexpected(invalid::make<InvalidRule::binding_slice_too_large>(binding.name));
                    }
                    const std::uint64_t end = slice.tile_address + slice.size;
                    if (end > u32_max) return std::unexpected(invalid::make<InvalidRule::binding_address_overflow>());
                    // The end is exclusive and may equal tile_memory_end. A slice of size 0 still
                    // needs a known tile and an address within bounds.
                    if (!known_tiles_.contains(slice.tile) || end > tile_memory_end ||
                        slice.tile_address < tile_memory_base) {
                        return std::unexpected(
                            invalid::make<InvalidRule::binding_references_invalid_tile_memory>(binding.name));
                    }
                }
            }
        }
        return {};
    }

    // Builds page_sizes_ while checking it: emplace does not replace an existing entry, so a
    // repeated page index shows as false in `second` and ends validation.
    Result<void> check_page_table() {
        const HostExchange& exchange = app_.host_exchange;
        page_sizes_.reserve(exchange.pages.size());
        for (const HostPage& page : exchange.pages) {
            if (!page_sizes_.emplace(page.index, page.size).second) {
                return std::unexpected(invalid::make<InvalidRule::invalid_host_page_table>());
            }
        }
        // The attach order may name only pages of the table; it is not required to name all of
        // them.
        for (const std::uint32_t index : exchange.attach_order) {
            if (!page_sizes_.contains(index)) {
                return std::unexpected(invalid::make<InvalidRule::invalid_host_page_table>());
            }
        }
        return {};
    }

    // The startup command word is 4 bytes at command_offset in the command page.
    Result<void> check_startup_protocol() const {
        const HostExchange& exchange = app_.host_exchange;
        const auto page = page_sizes_.find(exchange.command_page);
        // The lookup result is tested first, since `page` can be dereferenced only when it was
        // found. In a page of 4 bytes, offset 0 is the only one that passes.
        if (page == page_sizes_.end() || !fits_in_page(exchange.command_offset, 4, page->second)) {
            return std::unexpected(invalid::make<InvalidRule::invalid_host_startup_protocol>());
        }
        return {};
    }

    // For each call the batch ends are checked against the slice counts first, then the slices
    // against their pages. Inputs and outputs follow the same rules; the direction text only tells
    // them apart in the error.
    Result<void> check_host_calls() const {
        for (const HostCall& call : app_.host_exchange.calls) {
            if (call.invocations == 0) {
                return std::unexpected(invalid::make<InvalidRule::host_call_has_no_invocations>(call.name));
            }
            if (auto r = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !r) return r;
            if (auto r = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()); !r) {
                return r;
            }
            for (const auto* slices : {&call.inputs, &call.outputs}) {
                for (const HostSlice& slice : *slices) {
                    const auto page = page_sizes_.find(slice.page);
                    if (page == page_sizes_.end()) {
                        return std::unexpected(
                            invalid::make<InvalidRule::host_call_references_missing_page>(call.name));
                    }
                    // A slice may end exactly at the end of its page: offset 96 with size 32 fits
                    // a page of 128 bytes, offset 100 does not.
                    if (!fits_in_page(slice.page_offset, slice.size, page->second)) {
                        return std::unexpected(invalid::make<InvalidRule::host_call_exceeds_page_bounds>(call.name));
                    }
                }
            }
        }
        return {};
    }

    const BasicApplication<Tile>& app_;
    std::span<const Tile> tiles_;
    std::span<const PlanSummary> plans_;
    std::unordered_set<std::uint32_t, SeededHash> known_tiles_;               // filled by the tile rule
    std::unordered_map<std::uint32_t, std::uint64_t, SeededHash> page_sizes_;  // page index -> size
};

}  // namespace

// Reduces a plan to the facts that check_profile_plans needs, plus counts of steps and exchange
// activities, so that validation can run without the steps themselves.
PlanSummary summarize_plan(const TileProfilePlan& plan) noexcept {
    PlanSummary summary{.physical_tile = plan.physical_tile, .steps = plan.steps.size()};
    for (std::size_t k = 0; k < plan.steps.size(); ++k) {
        const ProfileStep& step = plan.steps[k];
        // Step k must carry local_index k: 0, 1, 2 keeps the flag, while 0, 2 clears it at k = 1.
        // Once cleared it stays cleared. A plan without steps leaves the flag at its default.
        summary.steps_in_order = summary.steps_in_order && step.local_index == k;
        // A record made in memory can hold any number as its kind; those of no enumerant count nowhere.
        if (const auto kind = static_cast<std::size_t>(step.kind); kind < summary.steps_by_kind.size()) {
            ++summary.steps_by_kind[kind];
        }
        summary.exchange_activities += step.exchange_activities.size();
    }
    return summary;
}

template <TileRecord Tile>
Result<void> validate_package(const BasicApplication<Tile>& app, std::span<const PlanSummary> plans) {
    return Validator<Tile>(app, plans).run();
}
// The template body and Validator exist only in this source file, so the two package forms are
// instantiated here for other files to link against.
template Result<void> validate_package(const Application&, std::span<const PlanSummary>);
template Result<void> validate_package(const ApplicationView&, std::span<const PlanSummary>);

// For callers without ready summaries: derives them from the package's own plans in list order,
// then applies the same rules. The vector lives until the call returns, as the span passed on
// requires.
template <TileRecord Tile>
Result<void> validate_package(const BasicApplication<Tile>& app) {
    std::vector<PlanSummary> plans;
    plans.reserve(app.profile_tiles.size());
    for (const TileProfilePlan& plan : app.profile_tiles) plans.push_back(summarize_plan(plan));
    return validate_package(app, plans);
}
template Result<void> validate_package(const Application&);
template Result<void> validate_package(const ApplicationView&);

Result<void> detail::validate_application(const Application& app) { return validate_package(app); }

// Each batch end is the exclusive index of the last slice of its batch, counted from the start of
// the list. With 5 slices, ends 2 and 5 split them into slices 0 to 1 and 2 to 4.
Result<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                      std::span<const std::uint32_t> batch_ends, std::uint64_t slice_count) {
    std::uint64_t previous = 0;
    for (const std::uint32_t boundary : batch_ends) {
        // Ends must rise strictly, so no batch is empty; as `previous` starts at 0, a first end of
        // 0 is refused too. With 5 slices, 2 then 2 fails, and so does 2 then 6.
        if (boundary > slice_count || boundary <= previous) {
            return std::unexpected(
                invalid::make<InvalidRule::host_call_invalid_batch_boundary>(call.name, direction, boundary));
        }
        previous = boundary;
    }
    // The last end must reach the slice count: ends 2 and 4 leave the fifth slice of 5 in no
    // batch. Without batch ends `previous` is still 0, so only an empty slice list passes.
    if (previous != slice_count) {
        return std::unexpected(
            invalid::make<InvalidRule::host_call_batches_cover>(call.name, direction, previous, slice_count));
    }
    return {};
}

}  // namespace qor_package
