// The versions of the libraries the export layer writes its formats with, as they run: SQLite
// (report --sqlite) and zlib (gzip traces), for `qor-package version` and bug reports. (zlib.h
// defines zlib_version as a macro: hence the longer names.)
#pragma once

#include <string_view>

namespace qor_package {

[[nodiscard]] std::string_view sqlite_library_version() noexcept;
[[nodiscard]] std::string_view zlib_library_version() noexcept;

}  // namespace qor_package
