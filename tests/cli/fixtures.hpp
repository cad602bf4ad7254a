// Records for the tool's tests: an application that sets every field (with the extreme
// values of each width), and a profile report built around it.
#pragma once

#include <qor_package/model.hpp>

namespace cli_test {

// A valid application in which every field of every record type holds a value other than
// its default, unsigned 64-bit fields where validation allows it hold 2^64 - 1, and texts
// hold non-ASCII characters.
[[nodiscard]] qor_package::Application full_application();

// A report whose steps cover every kind, with metadata and exchange activities.
[[nodiscard]] qor_package::ProfileReport full_report();

}  // namespace cli_test
