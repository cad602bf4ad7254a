// The rules of the format whose breach is an `Invalid` error, each with a stable code and the
// template of its message. Programs test the code; people read the message:
//
//   if (const auto* invalid = error.invalid_error();
//       invalid != nullptr && invalid->rule == qor_package::InvalidRule::duplicate_physical_tile) {
//       // invalid->message is "duplicate physical tile 3"
//   }
//   qor_package::enumerant_name(qor_package::InvalidRule::duplicate_physical_tile);  // "duplicate_physical_tile"
//
// A code is the enumerant's name and never changes meaning (ordinals are stored nowhere). The
// tool's --json output and the Python module's InvalidError.rule carry it.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qor_package/fields.hpp"

// Each rule as RULE(code, message template), the one list the enumeration, its names and the
// messages come from. A template is in fmt's syntax: {} is a number in decimal or a name
// inserted as it is, 0x{:x} a number in lower-case hexadecimal. A new rule is one line here;
// the library raises it with invalid::make<InvalidRule::code>(arguments...) (invalid_messages.hpp).
#define QOR_PACKAGE_INVALID_RULES(RULE)                                                                                \
    /* Package reader. */                                                                                              \
    RULE(incompatible_package_header, "incompatible package header")                                                   \
    /* Validation, in the order the rules are tested. */                                                               \
    RULE(application_has_no_tiles, "application has no tiles")                                                         \
    RULE(unaligned_or_duplicate_device_configuration_write, "unaligned or duplicate device configuration write")       \
    RULE(duplicate_physical_tile, "duplicate physical tile {}")                                                        \
    RULE(segment_address_overflow, "segment address overflow")                                                         \
    RULE(invalid_segment, "invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}")         \
    RULE(overlapping_segments, "overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}")                   \
    RULE(invalid_tile_profile_plan, "invalid tile profile plan")                                                       \
    RULE(invalid_package_debug_map, "invalid package debug map")                                                       \
    RULE(empty_or_duplicate_binding, "empty or duplicate binding {}")                                                  \
    RULE(binding_slice_too_large, "binding {} slice is too large")                                                     \
    RULE(binding_address_overflow, "binding address overflow")                                                         \
    RULE(binding_references_invalid_tile_memory, "binding {} references invalid tile memory")                          \
    RULE(invalid_host_page_table, "invalid host page table")                                                           \
    RULE(invalid_host_startup_protocol, "invalid host startup protocol")                                               \
    RULE(host_call_has_no_invocations, "host call {} has no invocations")                                              \
    /* The second name is "input" or "output". */                                                                      \
    RULE(host_call_invalid_batch_boundary, "host call {} has invalid {} batch boundary {}")                            \
    RULE(host_call_batches_cover, "host call {} {} batches cover {} of {} slices")                                     \
    RULE(host_call_references_missing_page, "host call {} references missing page")                                    \
    RULE(host_call_exceeds_page_bounds, "host call {} exceeds page bounds")                                            \
    /* Tile images. */                                                                                                 \
    RULE(unknown_tile, "unknown tile {}")                                                                              \
    RULE(tile_has_no_loadable_segments, "tile has no loadable segments")                                               \
    /* Only for packages that validation rejects: a segment whose memory or data cannot be placed. */                  \
    RULE(segment_beyond_address_space, "segment at 0x{:x} on tile {} ends beyond the 32-bit address space")            \
    RULE(segment_data_beyond_image, "segment at 0x{:x} on tile {} has {} data bytes, more than fit in the tile image") \
    /* Profile report builder. */                                                                                      \
    RULE(output_binding_size_overflow, "output binding size overflow")                                                 \
    RULE(application_has_no_cycle_profile_binding, "application has no cycle profile binding")                         \
    RULE(cycle_profile_has_no_slice, "cycle profile has no slice for tile {}")                                         \
    RULE(cycle_profile_slice_size, "cycle profile slice for tile {} has size {}, expected {}")                         \
    RULE(profile_output_range_overflow, "profile output range overflow")                                               \
    RULE(profile_binding_exceeds_runtime_output, "profile binding exceeds runtime output")                             \
    /* Simulated runs. */                                                                                              \
    RULE(slowdown_factor_out_of_range, "slowdown factor {} of tile {} is out of range (above 0, at most {})")          \
    RULE(slowed_tile_not_profiled, "slowed tile {} has no profile plan")                                               \
    RULE(simulated_output_too_large, "run output of {} bytes is larger than a simulated run writes ({} at most)")     \
    /* Profile report file. */                                                                                         \
    RULE(unsupported_profile_schema_version, "unsupported profile schema version {}")                                  \
    /* Analyses of profile reports. */                                                                                 \
    RULE(duplicate_tile_in_profile_report, "duplicate physical tile {} in profile report")                             \
    RULE(tiles_not_in_report, "tiles not in the report: {}")                                                       \
    /* Analyses of packages. */                                                                                        \
    RULE(tiles_not_in_package, "tiles not in the package: {}")                                                     \
    /* Files: a package where a profile report belongs (it would read as one). */                                     \
    RULE(package_given_for_report, "{} is an application package, not a profile report")                             \
    /* Files: a mapped file that changed while a view read it. */                                                     \
    RULE(input_changed, "{} changed while it was being read")

namespace qor_package {

enum class InvalidRule : std::uint8_t {
#define QOR_PACKAGE_INVALID_RULE_ENUMERANT(code, message) code,
    QOR_PACKAGE_INVALID_RULES(QOR_PACKAGE_INVALID_RULE_ENUMERANT)
#undef QOR_PACKAGE_INVALID_RULE_ENUMERANT
};

// One rule: its code and its message template.
struct InvalidRuleDeclaration {
    std::string_view code;
    std::string_view message;
};

// By ordinal.
inline constexpr std::array invalid_rules{
#define QOR_PACKAGE_INVALID_RULE_DECLARATION(code, message) InvalidRuleDeclaration{#code, message},
    QOR_PACKAGE_INVALID_RULES(QOR_PACKAGE_INVALID_RULE_DECLARATION)
#undef QOR_PACKAGE_INVALID_RULE_DECLARATION
};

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

#pragma GCC visibility pop
