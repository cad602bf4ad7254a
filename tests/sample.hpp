// The sample package: one tile whose only segment holds 01 02 03 04 in the first 8 bytes of
// tile memory. Several checks start from it and change it.
#pragma once

#include <qor_package/model.hpp>

namespace tests {

// A fresh, independent, valid application on every call.
[[nodiscard]] qor_package::Application sample();

}  // namespace tests
