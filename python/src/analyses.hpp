// The analyses of profile reports for Python, alike over owned reports (ProfileReport) and
// views (ProfileReportView): their arguments from Python, and each run without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string>
#include <vector>

#include <qor_package/profile_stats.hpp>

#include "convert.hpp"
#include "errors.hpp"
#include "record_access.hpp"

namespace qor_package::python {

namespace py = pybind11;

// `by` as a GroupBy member or its name ("kernel").
inline GroupBy group_by_from_python(const py::object& by) {
    if (!PyUnicode_Check(by.ptr())) return Convert<GroupBy>::from(by, {"", "by", {}});
    const std::string name = Convert<std::string>::from(by, {"", "by", {}});
    if (const auto group = enumerant_from_name<GroupBy>(name)) return *group;
    throw py::value_error(fmt::format("by: {} is not one of {}", py::repr(by).cast<std::string>(),
                                      fmt::join(Enumerants<GroupBy>::names, ", ")));
}

inline constexpr const char* summarize_doc =
    "Where the cycles went: one row per operation, kernel, kind, tile, phase or epoch (`by`, a GroupBy or its "
    "name) with count, total, share, min, median, mean, max and standard deviation of the cycles, largest total "
    "first. `tiles` (any iterable of ints) limits it to those physical tiles. Raises InvalidError for a tile the "
    "report holds twice, or a listed tile it lacks.";

inline constexpr const char* compare_doc =
    "The cycles of `changed` against those of `base`, key by key (`by` as for summarize), largest change first, "
    "and the tiles only one of them has. Both are ProfileReport or both ProfileReportView. Raises InvalidError "
    "for a tile a report holds twice.";

template <ProfileReportForm Report>
ProfileStatistics summarize_from_python(const Report& report, const py::object& by, const py::object& tiles) {
    const GroupBy group = group_by_from_python(by);
    if (tiles.is_none()) return value_or_raise(RecordAccess::read_without_gil([&] { return summarize(report, group); }));
    const auto selected = TileSelection::of(
        Convert<std::vector<std::uint32_t>>::from(tiles, {"", "tiles", {}}, ListSource::iterable));
    return value_or_raise(RecordAccess::read_without_gil([&] { return summarize(report, group, selected); }));
}

template <ProfileReportForm Report>
ProfileComparison compare_from_python(const Report& base, const Report& changed, const py::object& by) {
    const GroupBy group = group_by_from_python(by);
    return value_or_raise(RecordAccess::read_without_gil([&] { return compare_reports(base, changed, group); }));
}

}  // namespace qor_package::python
