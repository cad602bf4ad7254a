// identify(): packages, profile reports, other messages and other bytes told apart by the
// shape of the message's root, damaged headers and cut-short files included; and the texts
// that name what was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/file_kind.hpp>
#include <qor_package/model.hpp>

#include "sample.hpp"
#include "support/matchers.hpp"
#include "support/package_capnp_tool.hpp"
#include "support/package_fixture.hpp"
#include "support/wire_words.hpp"
#include "support/written.hpp"

using namespace qor_package;
using test::Succeeds;
using test::written;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Character iterators do not convert to bytes, so the braces choose the vector's range
// constructor. The result holds the characters of the text alone, with no terminating zero.
Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Builds a message from Cap'n Proto text against the schema instead of through written(), so that
// a case can leave out header fields or state a version number of its own.
Bytes encoded(std::string_view type, std::string_view text) {
    return test::package_capnp::encode(QOR_PACKAGE_SCHEMA, type, text);
}

// A package root (2 data words, 12 pointers) with its two texts, built in `m` from word `at`.
std::size_t package_root(test::WireWords& m, std::size_t at) {
    // The pointer goes into word `at` and `root` is the first data word. With 2 data words, the
    // pointers start at `root + 2`, so the two texts fill the first two of the twelve and the rest
    // stay null.
    const std::size_t root = m.new_struct(at, 2, 12);
    m.set_text(root + 2, "qorc");
    m.set_text(root + 3, "qor21");
    return root;
}

}  // namespace

TEST(FileKind, TellsPackagesReportsAndOtherBytesApart) {
    using test::ListElement;
    Application no_compiler_version;
    no_compiler_version.compiler_version.clear();
    no_compiler_version.tiles = tests::sample().tiles;

    // A package root reached through a far pointer, and through a double-far one.
    test::WireWords far_root;
    // Word 0 of this segment holds an ordinary struct pointer, which makes it a valid landing pad
    // for a single far pointer to word 0.
    package_root(far_root, 0);
    test::WireWords double_far_root;
    // 14 words are the 2 data words and 12 pointers of a package root. No struct pointer stands
    // before them, because in the double-far form the landing pad carries the sizes.
    const std::size_t root = double_far_root.alloc(14);
    double_far_root.set_text(root + 2, "qorc");
    // A double-far landing pad is two words: a far pointer to where the content starts, then a tag
    // with the struct's sizes. The 2 is a segment number, so the case below must frame this pad as
    // segment 1 and the content as segment 2.
    const std::vector<std::uint64_t> landing_pad{test::far_pointer(2, root),
                                                 test::struct_pointer(0, 1, 2, 12)};

    // Roots of other shapes.
    test::WireWords list_root;
    // A list pointer lies where a message has its root struct pointer, although the text itself is
    // one that a package could hold.
    list_root.new_bytes(0, "qor21", true);
    test::WireWords numbers_first;
    const std::size_t numbers_root = numbers_first.new_struct(0, 1, 1);
    // Two elements of four bytes fill the one allocated word exactly. The list is well formed, but
    // its elements are not bytes, so the first pointer cannot be read as a text.
    numbers_first.set_list_pointer(numbers_root + 1, numbers_first.alloc(1), ListElement::four_bytes, 2);

    // Damage to the framing gives not_a_message, while damage behind a readable frame gives
    // other_message. A first segment with no words has no place for a root pointer; one zero word
    // is a null root. The table for segments of 1 and 2 words promises three words that never
    // come, and the last case has a one-word segment whose pointer claims 14 more.
    const struct {
        const char* what;
        Bytes bytes;
        FileKind kind;
    } cases[] = {
        {"no bytes", {}, FileKind::empty},
        {"a JSON dump", text_bytes("{\n  \"compiler_version\": \"qorc\"\n}\n"), FileKind::not_a_message},
        {"three bytes", {0, 0, 0}, FileKind::not_a_message},
        {"a table without its segments", test::segment_table({1, 2}), FileKind::not_a_message},
        {"an empty first segment", test::frame_segments({{}}), FileKind::not_a_message},
        {"the sample package", written(tests::sample()), FileKind::package},
        {"every field set", written(test::full_application()), FileKind::package},
        {"several segments", written(test::multi_segment_application()), FileKind::package},
        {"an empty compiler version", written(no_compiler_version), FileKind::package},
        {"another format version", encoded("Application", "(formatVersion = 4, compilerVersion = \"c\", "
                                                          "target = \"qor21\")"),
         FileKind::package},
        {"another target", encoded("Application", "(formatVersion = 5, compilerVersion = \"c\", target = \"qor9\")"),
         FileKind::package},
        {"no target", encoded("Application", "(formatVersion = 5, compilerVersion = \"c\")"), FileKind::package},
        {"no header at all", encoded("Application", "()"), FileKind::package},
        {"a far root", test::frame_segments({{test::far_pointer(1, 0)}, far_root.words}), FileKind::package},
        {"a double-far root",
         test::frame_segments({{test::far_pointer(1, 0, true)}, landing_pad, double_far_root.words}),
         FileKind::package},
        {"a report", written(test::full_report()), FileKind::profile_report},
        {"an empty report", written(ProfileReport{}), FileKind::profile_report},
        {"a report of another version", encoded("ProfileReport", "(schemaVersion = 9)"), FileKind::profile_report},
        {"a null root", test::frame_segments({{0}}), FileKind::other_message},
        {"a list for a root", test::frame_segments({list_root.words}), FileKind::other_message},
        {"numbers in the first pointer", test::frame_segments({numbers_first.words}), FileKind::other_message},
        {"a root beyond its segment", test::frame_segments({{test::struct_pointer(0, 1, 2, 12)}}),
         FileKind::other_message},
    };
    for (const auto& c : cases) EXPECT_EQ(identify(c.bytes), c.kind) << c.what;
}

// A file cut short is what its first bytes say, and never the other kind.
TEST(FileKind, NeverTakesAPrefixOfOneKindForTheOther) {
    const struct {
        Bytes bytes;
        FileKind kind;
        FileKind other;
    } files[] = {
        {written(test::full_application()), FileKind::package, FileKind::profile_report},
        {written(test::multi_segment_application()), FileKind::package, FileKind::profile_report},
        {written(test::full_report()), FileKind::profile_report, FileKind::package},
    };
    for (const auto& file : files) {
        // The first 1024 bytes, or the whole file if it is shorter, must already give the final
        // kind, not just avoid a wrong one. The bound by the size is needed because first() may
        // not reach past the span.
        EXPECT_EQ(identify(std::span(file.bytes).first(std::min<std::size_t>(file.bytes.size(), 1024))), file.kind);
        // Starts at one byte, since a length of zero is the separate kind `empty`, and runs up to
        // and including the whole file.
        for (std::size_t size = 1; size <= file.bytes.size(); ++size) {
            const FileKind kind = identify(std::span(file.bytes).first(size));
            // An assertion rather than an expectation, so that a wrong answer ends the test at the
            // shortest failing length instead of repeating for each longer one.
            ASSERT_TRUE(kind == file.kind || kind == FileKind::not_a_message) << size << " bytes: " << kind;
        }
    }
}

// Two functions share the answer: kind_refusal() yields an error for a package given where a
// report is expected, and kind_hint() yields a text to add for the other mismatches.
TEST(FileKind, NamesWhatWasGivenInPlaceOfWhatWasExpected) {
    using enum FileKind;
    const auto refusal = kind_refusal("app.qpkg", package, profile_report);
    // Both the optional and the error pointer inside it must hold before the lines below
    // dereference them.
    ASSERT_TRUE(refusal && refusal->invalid_error());
    EXPECT_EQ(refusal->invalid_error()->rule, InvalidRule::package_given_for_report);
    EXPECT_EQ(refusal->invalid_error()->message, "app.qpkg is an application package, not a profile report");
    for (const FileKind found : {empty, not_a_message, profile_report, other_message}) {
        EXPECT_EQ(kind_refusal("f", found, profile_report), std::nullopt) << found;
    }
    // The refusal works in one direction: a report given for a package is not refused here and
    // gets a hint in the table below.
    EXPECT_EQ(kind_refusal("f", profile_report, package), std::nullopt);

    // The wording follows the kind that was found. For an empty file the expected kind makes no
    // difference, so both of its rows have the same text.
    const struct {
        FileKind found;
        FileKind expected;
        std::string hint;
    } hints[] = {
        {profile_report, package, "(run.qprof is a profile report, not an application package)"},
        {empty, package, "(run.qprof is empty)"},
        {empty, profile_report, "(run.qprof is empty)"},
        {not_a_message, profile_report,
         "(run.qprof is not a Cap'n Proto message: neither an application package nor a profile report)"},
        {other_message, package, "(run.qprof is a Cap'n Proto message of another kind: neither an application "
                                 "package nor a profile report)"},
        {package, package, ""},
        {profile_report, profile_report, ""},
        {package, profile_report, ""},  // refused instead
    };
    for (const auto& h : hints) EXPECT_EQ(kind_hint("run.qprof", h.found, h.expected), h.hint) << h.found;
}
