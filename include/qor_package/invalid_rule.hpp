// The rules of the format whose breach is an `Invalid` error, each with a stable code and the
// template of its message. Programs test the code; people read the message:
//
//   if (const auto* invalid = error.invalid_error();
//       invalid != nullptr && invalid->rule == qor_package::InvalidRule::duplicate_physical_tile) {
//       // invalid->message is "duplicate physical tile 3"
//   }
//   qor_package::enumerant_name(qor_package::InvalidRule::duplicate_physical_tile);  // "duplicate_physical_tile"
//
// A code is the enumerant's name; codes and ordinals never change meaning, and new rules are
// added at the end. The tool's --json output and the Python module's InvalidError.rule carry
// the name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qor_package/fields.hpp"

namespace qor_package {

enum class InvalidRule : std::uint8_t {
    // Package reader.
    incompatible_package_header,
    // Validation, in the order the rules are tested.
    application_has_no_tiles,
    unaligned_or_duplicate_device_configuration_write,
    duplicate_physical_tile,
    segment_address_overflow,
    invalid_segment,
    overlapping_segments,
    invalid_tile_profile_plan,
    invalid_package_debug_map,
    empty_or_duplicate_binding,
    binding_slice_too_large,
    binding_address_overflow,
    binding_references_invalid_tile_memory,
    invalid_host_page_table,
    invalid_host_startup_protocol,
    host_call_has_no_invocations,
    host_call_invalid_batch_boundary,
    host_call_batches_cover,
    host_call_references_missing_page,
    host_call_exceeds_page_bounds,
    // Tile images.
    unknown_tile,
    tile_has_no_loadable_segments,
    segment_beyond_address_space,
    segment_data_beyond_image,
    // Profile report builder.
    output_binding_size_overflow,
    application_has_no_cycle_profile_binding,
    cycle_profile_has_no_slice,
    cycle_profile_slice_size,
    profile_output_range_overflow,
    profile_binding_exceeds_runtime_output,
    // Profile report file.
    unsupported_profile_schema_version,
};

// One rule: its code and its message template, in fmt's syntax: {} is a number in decimal
// or a name inserted as it is, 0x{:x} a number in lower-case hexadecimal.
struct InvalidRuleDeclaration {
    std::string_view code;
    std::string_view message;
};

// By ordinal.
inline constexpr std::array<InvalidRuleDeclaration, 31> invalid_rules{{
    {"incompatible_package_header", "incompatible package header"},
    {"application_has_no_tiles", "application has no tiles"},
    {"unaligned_or_duplicate_device_configuration_write", "unaligned or duplicate device configuration write"},
    {"duplicate_physical_tile", "duplicate physical tile {}"},
    {"segment_address_overflow", "segment address overflow"},
    {"invalid_segment", "invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}"},
    {"overlapping_segments", "overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}"},
    {"invalid_tile_profile_plan", "invalid tile profile plan"},
    {"invalid_package_debug_map", "invalid package debug map"},
    {"empty_or_duplicate_binding", "empty or duplicate binding {}"},
    {"binding_slice_too_large", "binding {} slice is too large"},
    {"binding_address_overflow", "binding address overflow"},
    {"binding_references_invalid_tile_memory", "binding {} references invalid tile memory"},
    {"invalid_host_page_table", "invalid host page table"},
    {"invalid_host_startup_protocol", "invalid host startup protocol"},
    {"host_call_has_no_invocations", "host call {} has no invocations"},
    // The second name is "input" or "output".
    {"host_call_invalid_batch_boundary", "host call {} has invalid {} batch boundary {}"},
    {"host_call_batches_cover", "host call {} {} batches cover {} of {} slices"},
    {"host_call_references_missing_page", "host call {} references missing page"},
    {"host_call_exceeds_page_bounds", "host call {} exceeds page bounds"},
    {"unknown_tile", "unknown tile {}"},
    {"tile_has_no_loadable_segments", "tile has no loadable segments"},
    // Only for packages that validation rejects: a segment whose memory or data cannot be placed.
    {"segment_beyond_address_space", "segment at 0x{:x} on tile {} ends beyond the 32-bit address space"},
    {"segment_data_beyond_image", "segment at 0x{:x} on tile {} has {} data bytes, more than fit in the tile image"},
    {"output_binding_size_overflow", "output binding size overflow"},
    {"application_has_no_cycle_profile_binding", "application has no cycle profile binding"},
    {"cycle_profile_has_no_slice", "cycle profile has no slice for tile {}"},
    {"cycle_profile_slice_size", "cycle profile slice for tile {} has size {}, expected {}"},
    {"profile_output_range_overflow", "profile output range overflow"},
    {"profile_binding_exceeds_runtime_output", "profile binding exceeds runtime output"},
    {"unsupported_profile_schema_version", "unsupported profile schema version {}"},
}};
static_assert(invalid_rules.size() == static_cast<std::size_t>(InvalidRule::unsupported_profile_schema_version) + 1,
              "one declaration per rule");

template <>
struct Enumerants<InvalidRule> {
    static constexpr std::string_view name = "InvalidRule";
    static constexpr auto names = [] {
        std::array<std::string_view, invalid_rules.size()> codes{};
        for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = invalid_rules[i].code;
        return codes;
    }();
};

// The message template of `rule`; empty for a number outside the enumeration.
[[nodiscard]] constexpr std::string_view invalid_rule_message(InvalidRule rule) noexcept {
    const auto ordinal = static_cast<std::size_t>(rule);
    return ordinal < invalid_rules.size() ? invalid_rules[ordinal].message : std::string_view();
}

}  // namespace qor_package
