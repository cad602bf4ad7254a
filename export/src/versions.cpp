/*
 * Returns the SQLite and zlib versions in use at run time, not their headers' version macros.
 */
#include "qor_package/export/versions.hpp"

#include <sqlite3.h>
#include <zlib.h>

namespace qor_package {

std::string_view sqlite_library_version() noexcept { return sqlite3_libversion(); }

std::string_view zlib_library_version() noexcept { return zlibVersion(); }

}  // namespace qor_package
