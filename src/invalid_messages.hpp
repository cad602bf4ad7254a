// Every `Invalid` error the library raises, one function per message template, so that the
// wording lives in one place. Numbers are decimal unless the template shows "0x", where they
// are lower-case hexadecimal without leading zeros; names are inserted as they are.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "qor_package/error.hpp"

namespace qor_package::invalid {

inline PackageError make(std::string message) { return PackageError::invalid(std::move(message)); }

// Package reader.
inline PackageError incompatible_package_header() { return make("incompatible package header"); }

// Validation, in the order the rules are tested.
inline PackageError application_has_no_tiles() { return make("application has no tiles"); }
inline PackageError unaligned_or_duplicate_device_configuration_write() {
    return make("unaligned or duplicate device configuration write");
}
inline PackageError duplicate_physical_tile(std::uint32_t tile) {
    return make(fmt::format("duplicate physical tile {}", tile));
}
inline PackageError segment_address_overflow() { return make("segment address overflow"); }
inline PackageError invalid_segment(std::uint32_t tile, std::uint32_t address, std::uint32_t end,
                                    std::uint32_t memory_size, std::uint64_t data_size) {
    return make(fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}", tile,
                            address, end, memory_size, data_size));
}
inline PackageError overlapping_segments(std::uint32_t tile, std::uint32_t first_start, std::uint32_t first_end,
                                         std::uint32_t second_start, std::uint32_t second_end) {
    return make(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", tile, first_start,
                            first_end, second_start, second_end));
}
inline PackageError invalid_tile_profile_plan() { return make("invalid tile profile plan"); }
inline PackageError invalid_package_debug_map() { return make("invalid package debug map"); }
inline PackageError empty_or_duplicate_binding(std::string_view name) {
    return make(fmt::format("empty or duplicate binding {}", name));
}
inline PackageError binding_slice_too_large(std::string_view name) {
    return make(fmt::format("binding {} slice is too large", name));
}
inline PackageError binding_address_overflow() { return make("binding address overflow"); }
inline PackageError binding_references_invalid_tile_memory(std::string_view name) {
    return make(fmt::format("binding {} references invalid tile memory", name));
}
inline PackageError invalid_host_page_table() { return make("invalid host page table"); }
inline PackageError invalid_host_startup_protocol() { return make("invalid host startup protocol"); }
inline PackageError host_call_has_no_invocations(std::string_view call) {
    return make(fmt::format("host call {} has no invocations", call));
}
inline PackageError host_call_invalid_batch_boundary(std::string_view call, std::string_view direction,
                                                     std::uint32_t boundary) {
    return make(fmt::format("host call {} has invalid {} batch boundary {}", call, direction, boundary));
}
inline PackageError host_call_batches_cover(std::string_view call, std::string_view direction, std::uint64_t last,
                                            std::uint64_t slice_count) {
    return make(fmt::format("host call {} {} batches cover {} of {} slices", call, direction, last, slice_count));
}
inline PackageError host_call_references_missing_page(std::string_view call) {
    return make(fmt::format("host call {} references missing page", call));
}
inline PackageError host_call_exceeds_page_bounds(std::string_view call) {
    return make(fmt::format("host call {} exceeds page bounds", call));
}

// Tile images.
inline PackageError unknown_tile(std::uint32_t tile) { return make(fmt::format("unknown tile {}", tile)); }
inline PackageError tile_has_no_loadable_segments() { return make("tile has no loadable segments"); }
// Only for packages that validation rejects: a segment whose memory or data cannot be placed.
inline PackageError segment_beyond_address_space(std::uint32_t tile, std::uint32_t address) {
    return make(fmt::format("segment at 0x{:x} on tile {} ends beyond the 32-bit address space", address, tile));
}
inline PackageError segment_data_beyond_image(std::uint32_t tile, std::uint32_t address, std::uint64_t data_size) {
    return make(fmt::format("segment at 0x{:x} on tile {} has {} data bytes, more than fit in the tile image", address,
                            tile, data_size));
}

// Profile report builder.
inline PackageError output_binding_size_overflow() { return make("output binding size overflow"); }
inline PackageError no_cycle_profile_binding() { return make("application has no cycle profile binding"); }
inline PackageError cycle_profile_has_no_slice(std::uint32_t tile) {
    return make(fmt::format("cycle profile has no slice for tile {}", tile));
}
inline PackageError cycle_profile_slice_size(std::uint32_t tile, std::uint64_t size, std::uint64_t expected) {
    return make(fmt::format("cycle profile slice for tile {} has size {}, expected {}", tile, size, expected));
}
inline PackageError profile_output_range_overflow() { return make("profile output range overflow"); }
inline PackageError profile_binding_exceeds_runtime_output() {
    return make("profile binding exceeds runtime output");
}

// Profile report file.
inline PackageError unsupported_profile_schema_version(std::uint32_t version) {
    return make(fmt::format("unsupported profile schema version {}", version));
}

// Analyses of profile reports.
inline PackageError duplicate_tile_in_profile_report(std::uint32_t tile) {
    return make(fmt::format("duplicate physical tile {} in profile report", tile));
}
// `tiles` in the notation of TileSelection::to_string.
inline PackageError tiles_not_in_report(std::string_view tiles) {
    return make(fmt::format("tiles not in the report: {}", tiles));
}

}  // namespace qor_package::invalid
