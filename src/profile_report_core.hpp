// What ProfileReport::read and ProfileReportView share: the decoder of a report message. The
// view runs it keeping nothing (each tile and sample decoded into one scratch record), so it
// follows the same pointers in the same order, is charged the same against the message limits
// and fails exactly where, and as, read() does.
#pragma once

#include <functional>

#include "qor_package/error.hpp"
#include "wire_io.hpp"

namespace qor_package {

// Told, before each tile's samples are decoded, where they start in the message: a mapped
// file gives back what lies before.
using SamplesReached = std::function<void(const void* first_sample)>;

// Decodes the report message as ProfileReport::read does and drops what it decodes.
// Errors: those of ProfileReport::read once the message is taken.
[[nodiscard]] Result<void> check_report(const wire_io::MessageWords& message,
                                        const SamplesReached& samples_reached = {});

}  // namespace qor_package
