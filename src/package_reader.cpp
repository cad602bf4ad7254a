#include <istream>

#include "qor_package/model.hpp"

namespace qor_package {

// Under construction.
Result<Application> Application::read(std::span<const std::uint8_t>) {
    return std::unexpected(PackageError::invalid("not implemented"));
}
Result<Application> Application::read(std::istream&) { return std::unexpected(PackageError::invalid("not implemented")); }

}  // namespace qor_package
