// What a file holds, told from its first bytes: packages and profile reports share no magic
// number (both are one Cap'n Proto message), and a package even reads as a report, so a
// program that is handed the wrong one finds out here, and says so with the texts below.
//
//   const qor_package::FileKind kind = qor_package::identify(bytes);
//   if (auto refusal = qor_package::kind_refusal("run.qprof", kind, qor_package::FileKind::profile_report)) {
//       /* a package where a report belongs: *refusal is the error */
//   }
//   auto report = qor_package::ProfileReport::read(bytes);
//   if (!report) { /* report.error(), then kind_hint("run.qprof", kind, FileKind::profile_report) */ }
//
// identify() decides from the shape of the message's root, never from reading it: a package's
// root holds its compiler version and target, two texts, in its first two pointers; a
// report's root holds data (its version) and, in its first pointer, its list of tiles. A
// damaged package (another format version or target, no target, a broken tile) is still a
// package, and a truncated file is what its first bytes say. It reads a bounded number of
// words (the segment table, at most 512 entries, and a handful of pointers), logs nothing
// and never fails.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor_package/error.hpp"
#include "qor_package/fields.hpp"

namespace qor_package {

enum class FileKind : std::uint8_t {
    empty,           // no bytes at all
    not_a_message,   // bytes whose framing is no Cap'n Proto message (a text, a JSON dump)
    package,         // a message shaped as an application package
    profile_report,  // a message shaped as a profile report
    other_message,   // a Cap'n Proto message of another shape
};
template <>
struct Enumerants<FileKind> {
    static constexpr std::string_view name = "FileKind";
    static constexpr std::array<std::string_view, 5> names{"empty", "not_a_message", "package", "profile_report",
                                                           "other_message"};
};
std::ostream& operator<<(std::ostream& out, FileKind kind);

[[nodiscard]] FileKind identify(std::span<const std::uint8_t> bytes) noexcept;

// Texts for a file of kind `found` given where one of kind `expected` (package or
// profile_report) belongs; `file` is the name to show.
//
// The refusal of a file that the reader of `expected` would take but that is not of its kind:
// a package where a profile report belongs (a report reader reads any message with a valid
// version, and a package has one), whatever reading it as a report gives:
//   Invalid, rule package_given_for_report: "FILE is an application package, not a profile
//   report"
// nullopt in every other case.
[[nodiscard]] std::optional<PackageError> kind_refusal(std::string_view file, FileKind found, FileKind expected);

// The hint to append to the error of a failed read, in parentheses; empty when `found` is
// `expected` (the error alone says what is wrong) or when kind_refusal() applies:
//   a report for a package: "(FILE is a profile report, not an application package)"
//   empty:                  "(FILE is empty)"
//   not a message:          "(FILE is not a Cap'n Proto message: neither an application package nor a profile report)"
//   another message:        "(FILE is a Cap'n Proto message of another kind: neither an application package nor a
//                           profile report)"
[[nodiscard]] std::string kind_hint(std::string_view file, FileKind found, FileKind expected);

}  // namespace qor_package

#pragma GCC visibility pop
