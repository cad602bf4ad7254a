// The report of a message as the message layer alone decodes it, into owned records: the
// decoder of check_report keeping what it reads. ProfileReport::read is a view's reading
// (quick_check_report, wire_places), so this is what the tests and fuzz targets hold the view,
// and read, against: two implementations of one format that must agree on every input.
#pragma once

#include <cstdint>
#include <span>

#include "qor_package/error.hpp"
#include "qor_package/model.hpp"

namespace qor_package {

// Errors: those ProfileReport::read gives for the same bytes.
[[nodiscard]] Result<ProfileReport> read_report_through_message_layer(std::span<const std::uint8_t> source);

}  // namespace qor_package
