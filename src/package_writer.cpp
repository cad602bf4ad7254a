#include <ostream>

#include "qor_package/model.hpp"

namespace qor_package {

// Under construction.
Result<void> Application::write(std::vector<std::uint8_t>&) const {
    return std::unexpected(PackageError::invalid("not implemented"));
}
Result<void> Application::write(std::ostream&) const { return std::unexpected(PackageError::invalid("not implemented")); }

}  // namespace qor_package
