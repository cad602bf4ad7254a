// What ProfileReport::read and ProfileReportView share: the decoder of a report message. The
// view runs it keeping nothing (each tile and sample decoded into one scratch record), so it
// follows the same pointers in the same order, is charged the same against the message limits
// and fails exactly where, and as, read() does.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "qor_package/error.hpp"
#include "wire_io.hpp"
#include "qor_package/detail/wire_places.hpp"

namespace qor_package {

// Told, for each tile in order, once its sample list's pointer has been followed and before its
// samples are decoded, where the tile's struct lies: the view finds the tile's samples then,
// while those words are being read anyway, and a mapped file gives back what lies before them.
using TileReached = std::function<void(const wire_places::StructPlace& tile)>;

// Decodes the report message as ProfileReport::read does and drops what it decodes.
// Errors: those of ProfileReport::read once the message is taken.
[[nodiscard]] Result<void> check_report(const wire_io::MessageWords& message, const TileReached& tile_reached = {});

// What quick_check_report tells as it goes, each when set: `tile_reached` as check_report does;
// `tiles_listed` once the tile list is read, before any tile's samples, with the physical tile
// of every tile in order; `tile_passed` once tile `index` (and so every tile before it) has
// passed.
struct QuickCheckProgress {
    TileReached tile_reached;
    std::function<void(std::span<const std::uint32_t> physical_tiles)> tiles_listed;
    std::function<void(std::uint64_t index)> tile_passed;
};

// The same check read straight from the message's words, many times faster, for the shape
// writers give a report (profile_report_quick_check.cpp). true: ProfileReport::read accepts
// the message. false: not decided here (another shape, or a fault), and check_report decides;
// `progress` may have been told of some tiles by then. Once true, `found` (when given) holds the
// longest text and step list the check read.
[[nodiscard]] bool quick_check_report(const wire_io::MessageWords& message, const QuickCheckProgress& progress = {},
                                      wire_places::VisitLimits* found = nullptr);

}  // namespace qor_package
