#include "qor_package/model.hpp"

namespace qor_package {

// Under construction.
Result<std::vector<std::uint8_t>> Application::tile_image(std::uint32_t) const {
    return std::unexpected(PackageError::invalid("not implemented"));
}

}  // namespace qor_package
