// Umbrella header: the records, the error type and the logging facade of qor_package.
#pragma once

#include "qor_package/error.hpp"
#include "qor_package/log.hpp"
#include "qor_package/model.hpp"
