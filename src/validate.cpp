#include "qor_package/model.hpp"

namespace qor_package {

// Under construction: replaced by the validation rules.
Result<void> Application::validate() const { return std::unexpected(PackageError::invalid("not implemented")); }

Result<void> validate_host_batch_ends(const HostCall&, std::string_view, std::span<const std::uint32_t>, std::uint64_t) {
    return std::unexpected(PackageError::invalid("not implemented"));
}

}  // namespace qor_package
