// Umbrella header: the records, the error type, the logging facade and the package view of
// qor_package.
#pragma once

#include "qor_package/error.hpp"
#include "qor_package/log.hpp"
#include "qor_package/model.hpp"
#include "qor_package/package_view.hpp"
