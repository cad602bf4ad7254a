// The fixed values of a package header, which the writer stores and the reader requires
// (with tile_memory_base and tile_memory_size from model.hpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace qor_package::package_format {

inline constexpr std::uint32_t version = 5;
inline constexpr std::string_view target = "qor21";

}  // namespace qor_package::package_format
