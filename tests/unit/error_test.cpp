// PackageError: variants, diagnostic and human-readable forms, and the rules of Invalid.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <qor_package/error.hpp>

#include "invalid_messages.hpp"

using namespace qor_package;

namespace {

// Goes through the stream operator, so it yields the variant name with its payload fields, such as
// "SchemaEnum(SchemaEnumError { value: 4 })", and not the sentence that message() returns.
std::string diagnostic(const PackageError& error) {
    std::ostringstream out;
    out << error;
    return out.str();
}

}  // namespace

// Each row goes through the same checks in the loop below. Utf8 and Io have two rows each because
// part of their payload is optional: an error length or a path that is present prints as
// Some(...), an absent one as None. For Utf8 the absent length also changes the message, from
// "invalid utf-8 sequence" to "incomplete utf-8 byte sequence".
TEST(PackageError, FormsOfEachVariant) {
    struct Case {
        PackageError error;
        PackageError::Kind kind;
        // Expected text of the stream operator. Control characters in the payload must come out
        // escaped: the newline in the path "a\n.qpkg" is expected as a backslash followed by n.
        std::string diagnostic;
        // Expected text of message(), which leaves out the path: the ENOENT row expects no trace
        // of "a\n.qpkg" here, although its diagnostic form shows it.
        std::string message;
    };
    // The Capnp description is built with an explicit length of 8, since a string made from the
    // bare literal would end at the embedded NUL and hold only "bad". The Io rows take their text
    // from generic_category, so the expected strings depend on the platform's C library wording
    // and on its numbers for ENOENT (2) and EIO (5).
    const Case cases[] = {
        {PackageError::invalid(InvalidRule::application_has_no_tiles, "application has no tiles"),
         PackageError::Kind::Invalid,
         "Invalid(\"application has no tiles\")", "application has no tiles"},
        {PackageError::schema_enum(4), PackageError::Kind::SchemaEnum, "SchemaEnum(SchemaEnumError { value: 4 })",
         "enumeration value 4 is not in the schema"},
        {PackageError::utf8(3, 1), PackageError::Kind::Utf8, "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })",
         "invalid utf-8 sequence of 1 bytes from index 3"},
        {PackageError::utf8(2, std::nullopt), PackageError::Kind::Utf8,
         "Utf8(Utf8Error { valid_up_to: 2, error_len: None })", "incomplete utf-8 byte sequence from index 2"},
        {PackageError::capnp(CapnpErrorKind::failed, std::string("bad\0byte", 8)), PackageError::Kind::Capnp,
         "Capnp(CapnpError { type: failed, description: \"bad\\x00byte\" })", "capnp error (failed): bad\\x00byte"},
        {PackageError::io(std::error_code(ENOENT, std::generic_category()), "a\n.qpkg"), PackageError::Kind::Io,
         "Io(IoError { code: 2, message: \"No such file or directory\", path: Some(\"a\\n.qpkg\") })",
         "i/o error: No such file or directory (os error 2)"},
        {PackageError::io(std::error_code(EIO, std::generic_category())), PackageError::Kind::Io,
         "Io(IoError { code: 5, message: \"Input/output error\", path: None })", "i/o error: Input/output error (os error 5)"},
    };
    // The checks are EXPECT rather than ASSERT, so one wrong row does not hide the results of the
    // rows after it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(diagnostic(c.error), c.diagnostic);
        EXPECT_EQ(c.error.message(), c.message);
        // what() puts the file an error names before the message.
        EXPECT_EQ(c.error.what(), c.error.path().empty() ? c.message : std::string(c.error.path()) + ": " + c.message);
    }
}

TEST(PackageError, IoCarriesTheOsError) {
    const auto error = PackageError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    // Has to be an ASSERT: the next line dereferences the pointer, so the test must stop here when
    // it is null.
    ASSERT_NE(error.io_error(), nullptr);
    EXPECT_EQ(error.io_error()->value(), ENOENT);
    EXPECT_EQ(error.kind(), PackageError::Kind::Io);
    // Looks for a fragment only; the ENOENT row of the forms table already pins the whole
    // sentence.
    EXPECT_NE(error.message().find("No such file"), std::string::npos);
}

// Each unequal pair differs in a single part of the payload, so a comparison that skipped that
// part would fail on exactly one line.
TEST(PackageError, EqualityComparesVariantAndPayload) {
    const auto rule = InvalidRule::unknown_tile;
    EXPECT_EQ(PackageError::invalid(rule, "x"), PackageError::invalid(rule, "x"));
    EXPECT_NE(PackageError::invalid(rule, "x"), PackageError::invalid(rule, "y"));
    // Both texts are "x", so only the rule can tell these two apart; comparing messages alone
    // would call them equal.
    EXPECT_NE(PackageError::invalid(rule, "x"), PackageError::invalid(InvalidRule::application_has_no_tiles, "x"));
    EXPECT_NE(PackageError::schema_enum(3), PackageError::schema_enum(4));
    // The valid length is 1 on both sides, so a missing error length must count as different from
    // a length of 1.
    EXPECT_NE(PackageError::utf8(1, 1), PackageError::utf8(1, std::nullopt));
}

// Every rule raises its code with its exact message (the message of each filled in here); the
// codes are distinct lower-case identifiers. A rule added to the table without its case here
// fails the coverage check.
TEST(InvalidRules, EachRuleRaisesItsCodeWithItsMessage) {
    using R = InvalidRule;
    // The arguments fill the placeholders of the rule's message, and the expected text also pins
    // how they print: addresses in hexadecimal (0x4c100), sizes in decimal (1u << 20 becomes
    // 1048576). Their order varies by rule: invalid_segment takes the tile first,
    // segment_beyond_address_space takes the address first.
    const struct {
        PackageError error;
        const char* message;
    } cases[] = {
        {invalid::make<R::incompatible_package_header>(), "incompatible package header"},
        {invalid::make<R::application_has_no_tiles>(), "application has no tiles"},
        {invalid::make<R::unaligned_or_duplicate_device_configuration_write>(),
         "unaligned or duplicate device configuration write"},
        {invalid::make<R::duplicate_physical_tile>(3), "duplicate physical tile 3"},
        {invalid::make<R::segment_address_overflow>(), "segment address overflow"},
        {invalid::make<R::invalid_segment>(3, 0x4c100, 0x4c200, 256, 257),
         "invalid segment on tile 3: address=0x4c100 end=0x4c200 memory_size=256 data_size=257"},
        {invalid::make<R::overlapping_segments>(1, 0x4c000, 0x4c010, 0x4c008, 0x4c0ff),
         "overlapping segments on tile 1: 0x4c000..0x4c010 and 0x4c008..0x4c0ff"},
        {invalid::make<R::invalid_tile_profile_plan>(), "invalid tile profile plan"},
        {invalid::make<R::invalid_package_debug_map>(), "invalid package debug map"},
        {invalid::make<R::empty_or_duplicate_binding>("x"), "empty or duplicate binding x"},
        {invalid::make<R::binding_slice_too_large>("w"), "binding w slice is too large"},
        {invalid::make<R::binding_address_overflow>(), "binding address overflow"},
        {invalid::make<R::binding_references_invalid_tile_memory>("in"), "binding in references invalid tile memory"},
        {invalid::make<R::invalid_host_page_table>(), "invalid host page table"},
        {invalid::make<R::invalid_host_startup_protocol>(), "invalid host startup protocol"},
        {invalid::make<R::host_call_has_no_invocations>("c"), "host call c has no invocations"},
        {invalid::make<R::host_call_invalid_batch_boundary>("c", "input", 0),
         "host call c has invalid input batch boundary 0"},
        {invalid::make<R::host_call_batches_cover>("c", "output", 3, 4),
         "host call c output batches cover 3 of 4 slices"},
        {invalid::make<R::host_call_references_missing_page>("c"), "host call c references missing page"},
        {invalid::make<R::host_call_exceeds_page_bounds>("c"), "host call c exceeds page bounds"},
        {invalid::make<R::unknown_tile>(9), "unknown tile 9"},
        {invalid::make<R::tile_has_no_loadable_segments>(), "tile has no loadable segments"},
        {invalid::make<R::segment_beyond_address_space>(0xffffff00, 2),
         "segment at 0xffffff00 on tile 2 ends beyond the 32-bit address space"},
        {invalid::make<R::segment_data_beyond_image>(0x4c000, 2, 1u << 20),
         "segment at 0x4c000 on tile 2 has 1048576 data bytes, more than fit in the tile image"},
        {invalid::make<R::output_binding_size_overflow>(), "output binding size overflow"},
        {invalid::make<R::application_has_no_cycle_profile_binding>(), "application has no cycle profile binding"},
        {invalid::make<R::cycle_profile_has_no_slice>(5), "cycle profile has no slice for tile 5"},
        {invalid::make<R::cycle_profile_slice_size>(5, 8, 12),
         "cycle profile slice for tile 5 has size 8, expected 12"},
        {invalid::make<R::profile_output_range_overflow>(), "profile output range overflow"},
        {invalid::make<R::profile_binding_exceeds_runtime_output>(), "profile binding exceeds runtime output"},
        {invalid::make<R::slowdown_factor_out_of_range>(0, 7, 1000),
         "slowdown factor 0 of tile 7 is out of range (above 0, at most 1000)"},
        {invalid::make<R::slowed_tile_not_profiled>(7), "slowed tile 7 has no profile plan"},
        {invalid::make<R::simulated_output_too_large>(1u << 20, 1024),
         "run output of 1048576 bytes is larger than a simulated run writes (1024 at most)"},
        {invalid::make<R::unsupported_profile_schema_version>(6), "unsupported profile schema version 6"},
        {invalid::make<R::duplicate_tile_in_profile_report>(3), "duplicate physical tile 3 in profile report"},
        {invalid::make<R::tiles_not_in_report>("3,8-9"), "tiles not in the report: 3,8-9"},
        {invalid::make<R::tiles_not_in_package>("3,8-9"), "tiles not in the package: 3,8-9"},
        {invalid::make<R::package_given_for_report>("a.qpkg"),
         "a.qpkg is an application package, not a profile report"},
        {invalid::make<R::input_changed>("r.qprof"), "r.qprof changed while it was being read"},
    };
    // Holds the rule each error reports, not the one its row asked for, so two rows that report
    // the same rule count once.
    std::set<InvalidRule> covered;
    for (const auto& c : cases) {
        const InvalidError* invalid = c.error.invalid_error();
        if (invalid == nullptr) {
            ADD_FAILURE() << "not an Invalid error: " << c.error;
            // Skips the dereference of the null pointer below. The row's rule is then not recorded
            // either, so the coverage count can fail as well.
            continue;
        }
        const InvalidRule rule = invalid->rule;
        // The expected error is built with the rule the actual error reports, so this line pins
        // the text alone. If the unknown_tile row reported another listed rule with the right
        // text, it would pass here, but unknown_tile would be absent from the set and the count
        // below would fall one short.
        EXPECT_EQ(c.error, PackageError::invalid(rule, c.message)) << enumerant_name(rule);
        covered.insert(rule);
    }
    EXPECT_EQ(covered.size(), invalid_rules.size()) << "a rule without its case here, or a case twice";

    const auto& codes = Enumerants<InvalidRule>::names;
    // A set drops repeats, so three codes of which two are the same would give 2 against 3.
    EXPECT_EQ(std::set<std::string_view>(codes.begin(), codes.end()).size(), codes.size()) << "codes repeat";
    for (const std::string_view code : codes) {
        // The empty check is needed because all_of is true for an empty range. Digits, capitals
        // and hyphens are rejected, so a new code must spell out any number in its name.
        EXPECT_TRUE(!code.empty() && std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
            << code;
    }
}
