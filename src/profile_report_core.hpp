// What ProfileReport::read and ProfileReportView share: the decoder of a report message. The
// view runs it keeping nothing (each tile and sample decoded into one scratch record), so it
// follows the same pointers in the same order, is charged the same against the message limits
// and fails exactly where, and as, read() does.
#pragma once

#include "qor_package/error.hpp"
#include "wire_io.hpp"

namespace qor_package {

// Decodes the report message as ProfileReport::read does and drops what it decodes.
// Errors: those of ProfileReport::read once the message is taken.
[[nodiscard]] Result<void> check_report(const wire_io::MessageWords& message);

}  // namespace qor_package
