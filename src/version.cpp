/*
 * Answers version queries from preprocessor macros, so the Cap'n Proto version is that of the
 * headers compiled against.
 */
#include "qor_package/version.hpp"

#include <capnp/common.h>

namespace qor_package {

std::string_view version_string() noexcept { return QOR_PACKAGE_VERSION_STRING; }

std::uint32_t version_number() noexcept { return QOR_PACKAGE_VERSION_NUMBER; }

std::string_view capnp_version_string() noexcept {
#define QOR_PACKAGE_TEXT(x) #x
// This outer level expands its arguments before # quotes them; 1, 0 and 2 become one joined
// literal, "1.0.2".
#define QOR_PACKAGE_DOTTED(major, minor, micro) QOR_PACKAGE_TEXT(major) "." QOR_PACKAGE_TEXT(minor) "." QOR_PACKAGE_TEXT(micro)
    return QOR_PACKAGE_DOTTED(CAPNP_VERSION_MAJOR, CAPNP_VERSION_MINOR, CAPNP_VERSION_MICRO);
#undef QOR_PACKAGE_DOTTED
#undef QOR_PACKAGE_TEXT
}

}  // namespace qor_package
