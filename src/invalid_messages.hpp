// Every `Invalid` error the library raises, one function per rule: the rule's code and its
// message made from the template in invalid_rule.hpp (where the wording lives) with the
// function's arguments, in the template's order. fmt checks each template against its
// arguments when this compiles. A new rule: its line in QOR_PACKAGE_INVALID_RULES, its
// function here (`return make<InvalidRule::code>(arguments...);`), its case in error_test.cpp.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "qor_package/error.hpp"
#include "qor_package/invalid_rule.hpp"

namespace qor_package::invalid {

template <InvalidRule rule, class... Args>
PackageError make(Args&&... args) {
    static constexpr std::string_view message = invalid_rule_message(rule);
    return PackageError::invalid(rule, fmt::format(fmt::format_string<Args...>(message), std::forward<Args>(args)...));
}

// Package reader.
inline PackageError incompatible_package_header() { return make<InvalidRule::incompatible_package_header>(); }

// Validation, in the order the rules are tested.
inline PackageError application_has_no_tiles() { return make<InvalidRule::application_has_no_tiles>(); }
inline PackageError unaligned_or_duplicate_device_configuration_write() {
    return make<InvalidRule::unaligned_or_duplicate_device_configuration_write>();
}
inline PackageError duplicate_physical_tile(std::uint32_t tile) {
    return make<InvalidRule::duplicate_physical_tile>(tile);
}
inline PackageError segment_address_overflow() { return make<InvalidRule::segment_address_overflow>(); }
inline PackageError invalid_segment(std::uint32_t tile, std::uint32_t address, std::uint32_t end,
                                    std::uint32_t memory_size, std::uint64_t data_size) {
    return make<InvalidRule::invalid_segment>(tile, address, end, memory_size, data_size);
}
inline PackageError overlapping_segments(std::uint32_t tile, std::uint32_t first_start, std::uint32_t first_end,
                                         std::uint32_t second_start, std::uint32_t second_end) {
    return make<InvalidRule::overlapping_segments>(tile, first_start, first_end, second_start, second_end);
}
inline PackageError invalid_tile_profile_plan() { return make<InvalidRule::invalid_tile_profile_plan>(); }
inline PackageError invalid_package_debug_map() { return make<InvalidRule::invalid_package_debug_map>(); }
inline PackageError empty_or_duplicate_binding(std::string_view name) {
    return make<InvalidRule::empty_or_duplicate_binding>(name);
}
inline PackageError binding_slice_too_large(std::string_view name) {
    return make<InvalidRule::binding_slice_too_large>(name);
}
inline PackageError binding_address_overflow() { return make<InvalidRule::binding_address_overflow>(); }
inline PackageError binding_references_invalid_tile_memory(std::string_view name) {
    return make<InvalidRule::binding_references_invalid_tile_memory>(name);
}
inline PackageError invalid_host_page_table() { return make<InvalidRule::invalid_host_page_table>(); }
inline PackageError invalid_host_startup_protocol() { return make<InvalidRule::invalid_host_startup_protocol>(); }
inline PackageError host_call_has_no_invocations(std::string_view call) {
    return make<InvalidRule::host_call_has_no_invocations>(call);
}
inline PackageError host_call_invalid_batch_boundary(std::string_view call, std::string_view direction,
                                                     std::uint32_t boundary) {
    return make<InvalidRule::host_call_invalid_batch_boundary>(call, direction, boundary);
}
inline PackageError host_call_batches_cover(std::string_view call, std::string_view direction, std::uint64_t last,
                                            std::uint64_t slice_count) {
    return make<InvalidRule::host_call_batches_cover>(call, direction, last, slice_count);
}
inline PackageError host_call_references_missing_page(std::string_view call) {
    return make<InvalidRule::host_call_references_missing_page>(call);
}
inline PackageError host_call_exceeds_page_bounds(std::string_view call) {
    return make<InvalidRule::host_call_exceeds_page_bounds>(call);
}

// Tile images.
inline PackageError unknown_tile(std::uint32_t tile) { return make<InvalidRule::unknown_tile>(tile); }
inline PackageError tile_has_no_loadable_segments() { return make<InvalidRule::tile_has_no_loadable_segments>(); }
// Only for packages that validation rejects: a segment whose memory or data cannot be placed.
inline PackageError segment_beyond_address_space(std::uint32_t tile, std::uint32_t address) {
    return make<InvalidRule::segment_beyond_address_space>(address, tile);
}
inline PackageError segment_data_beyond_image(std::uint32_t tile, std::uint32_t address, std::uint64_t data_size) {
    return make<InvalidRule::segment_data_beyond_image>(address, tile, data_size);
}

// Profile report builder.
inline PackageError output_binding_size_overflow() { return make<InvalidRule::output_binding_size_overflow>(); }
inline PackageError application_has_no_cycle_profile_binding() {
    return make<InvalidRule::application_has_no_cycle_profile_binding>();
}
inline PackageError cycle_profile_has_no_slice(std::uint32_t tile) {
    return make<InvalidRule::cycle_profile_has_no_slice>(tile);
}
inline PackageError cycle_profile_slice_size(std::uint32_t tile, std::uint64_t size, std::uint64_t expected) {
    return make<InvalidRule::cycle_profile_slice_size>(tile, size, expected);
}
inline PackageError profile_output_range_overflow() { return make<InvalidRule::profile_output_range_overflow>(); }
inline PackageError profile_binding_exceeds_runtime_output() {
    return make<InvalidRule::profile_binding_exceeds_runtime_output>();
}

// Simulated runs.
inline PackageError slowdown_factor_out_of_range(double factor, std::uint32_t tile, double maximum) {
    return make<InvalidRule::slowdown_factor_out_of_range>(factor, tile, maximum);
}
inline PackageError slowed_tile_not_profiled(std::uint32_t tile) {
    return make<InvalidRule::slowed_tile_not_profiled>(tile);
}
inline PackageError simulated_output_too_large(std::uint64_t size, std::uint64_t maximum) {
    return make<InvalidRule::simulated_output_too_large>(size, maximum);
}

// Profile report file.
inline PackageError unsupported_profile_schema_version(std::uint32_t version) {
    return make<InvalidRule::unsupported_profile_schema_version>(version);
}

// Analyses of profile reports.
inline PackageError duplicate_tile_in_profile_report(std::uint32_t tile) {
    return make<InvalidRule::duplicate_tile_in_profile_report>(tile);
}
// `tiles` in the notation of TileSelection::to_string.
inline PackageError tiles_not_in_report(std::string_view tiles) { return make<InvalidRule::tiles_not_in_report>(tiles); }

// Analyses of packages. `tiles` in the notation of TileSelection::to_string.
inline PackageError tiles_not_in_package(std::string_view tiles) {
    return make<InvalidRule::tiles_not_in_package>(tiles);
}

// Files.
inline PackageError package_given_for_report(std::string_view file) {
    return make<InvalidRule::package_given_for_report>(file);
}
inline PackageError input_changed(std::string_view file) { return make<InvalidRule::input_changed>(file); }

}  // namespace qor_package::invalid
