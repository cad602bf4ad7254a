/*
 * Answers with an Invalid error whatever the output or clock rate, reading neither.
 */
#include "qor_package/model.hpp"

namespace qor_package {

// Under construction.
Result<ProfileReport> Application::profile_report(std::span<const std::uint8_t>, std::uint64_t) const {
    return std::unexpected(PackageError::invalid("not implemented"));
}

}  // namespace qor_package
