/*
 * Both write forms and both read forms of ProfileReport return an Invalid error at once: no byte
 * reaches a sink, none is taken from a source, and no report comes back.
 */
#include <istream>
#include <ostream>

#include "qor_package/model.hpp"

namespace qor_package {

// Under construction.
Result<void> ProfileReport::write(std::vector<std::uint8_t>&) const {
    return std::unexpected(PackageError::invalid("not implemented"));
}
Result<void> ProfileReport::write(std::ostream&) const { return std::unexpected(PackageError::invalid("not implemented")); }
Result<ProfileReport> ProfileReport::read(std::span<const std::uint8_t>) {
    return std::unexpected(PackageError::invalid("not implemented"));
}
Result<ProfileReport> ProfileReport::read(std::istream&) { return std::unexpected(PackageError::invalid("not implemented")); }

}  // namespace qor_package
