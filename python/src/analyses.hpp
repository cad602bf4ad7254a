// The analyses of profile reports for Python, alike over owned reports (ProfileReport) and
// views (ProfileReportView): their arguments from Python, and each run without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <qor_package/profile_balance.hpp>
#include <qor_package/profile_stats.hpp>
#include <qor_package/run_span.hpp>
#include <qor_package/tile_selection.hpp>

#include "convert.hpp"
#include "errors.hpp"
#include "record_access.hpp"

namespace qor_package::python {

namespace py = pybind11;

// `by` as a member of the grouping E (GroupBy, BalanceBy) or its name ("kernel").
template <class E>
E grouping_from_python(const py::object& by) {
    // Only a str is looked up by name; every other object, a member of E included, goes to the
    // enumerant conversion, which decides what it accepts.
    if (!PyUnicode_Check(by.ptr())) return Convert<E>::from(by, {"", "by", {}});
    const std::string name = Convert<std::string>::from(by, {"", "by", {}});
    // An unknown name gives an empty result and falls through to the ValueError below, whose list
    // comes from E's own names, so it needs no edit when an enumerant is added.
    if (const auto group = enumerant_from_name<E>(name)) return *group;
    throw py::value_error(fmt::format("by: {} is not one of {}", py::repr(by).cast<std::string>(),
                                      fmt::join(Enumerants<E>::names, ", ")));
}
// Fixes E to GroupBy for the two comparisons, which have no Grouping template parameter to pass
// on.
inline GroupBy group_by_from_python(const py::object& by) { return grouping_from_python<GroupBy>(by); }

// `tiles=`: none for None, else the physical tiles of any iterable of ints.
inline std::optional<TileSelection> tile_selection_from_python(const py::object& tiles) {
    // None and an empty iterable differ: None gives no selection, meaning all tiles, while an
    // empty list gives a selection that holds no tile.
    if (tiles.is_none()) return std::nullopt;
    // The iterable is read to its end here, so a generator is used up by the call. Order and
    // repeats do not matter: [5, 3, 5] selects tiles 3 and 5.
    return TileSelection::of(Convert<std::vector<std::uint32_t>>::from(tiles, {"", "tiles", {}}, ListSource::iterable));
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

inline constexpr const char* balance_doc =
    "Which tile held each epoch (or phase, `by`: a BalanceBy or its name) back: per group the busy cycles "
    "(Compute and Exchange) of its slowest, mean and least busy tile, the efficiency (mean / max), the cycles "
    "the other tiles lost waiting, and the slowest tile's operation and kernel; most cycles lost first. "
    "`tiles` (any iterable of ints) limits it to those physical tiles. Raises InvalidError for a tile the "
    "report holds twice, or a listed tile it lacks.";

// analysis(report, group) or analysis(report, group, selection), the GIL released: summarize
// or balance grouped by `by` (a member of Grouping or its name), over the tiles listed in
// `tiles` (any iterable of ints) or all of them (None).
template <class Grouping, ProfileReportForm Report, class Analysis>
auto analyse_from_python(const Report& report, const py::object& by, const py::object& tiles, Analysis analysis) {
    // Both arguments are converted before the GIL is released, since they are Python objects; the
    // analysis then sees C++ values only.
    const Grouping group = grouping_from_python<Grouping>(by);
    const std::optional<TileSelection> selected = tile_selection_from_python(tiles);
    // The pointer refers to the local `selected`, which outlives the analysis; null stands for all
    // tiles. The result is unwrapped only after read_without_gil has returned, because raising a
    // Python exception needs the GIL.
    return value_or_raise(
        RecordAccess::read_without_gil([&] { return analysis(report, group, selected ? &*selected : nullptr); }));
}

template <ProfileReportForm Report>
ProfileStatistics summarize_from_python(const Report& report, const py::object& by, const py::object& tiles) {
    // summarize is an overloaded name and cannot be passed as a callable itself, so the lambda
    // picks the overload: with a selection, or without one when the pointer is null.
    return analyse_from_python<GroupBy>(report, by, tiles, [](const Report& r, GroupBy group, const TileSelection* s) {
        return s ? summarize(r, group, *s) : summarize(r, group);
    });
}

template <ProfileReportForm Report>
ProfileBalance balance_from_python(const Report& report, const py::object& by, const py::object& tiles) {
    // The same dispatch as for summarize, but `by` is read as a BalanceBy, so the names accepted
    // are that enumeration's.
    return analyse_from_python<BalanceBy>(report, by, tiles, [](const Report& r, BalanceBy group, const TileSelection* s) {
        return s ? balance(r, group, *s) : balance(r, group);
    });
}

inline constexpr const char* span_doc =
    "The run's span in cycles: from the earliest first reading of a tile to the latest end of a step, each tile's "
    "counter unwound where it wrapped, as the trace draws it; how long the run took on the device (the summed "
    "cycles of summarize count every tile's steps, which run side by side). `tiles` (any iterable of ints) takes "
    "the span of those physical tiles. Raises InvalidError for a tile the report holds twice, or a listed tile it "
    "lacks.";

template <ProfileReportForm Report>
std::uint64_t span_from_python(const Report& report, const py::object& tiles) {
    const std::optional<TileSelection> selected = tile_selection_from_python(tiles);
    // The return type is spelled out because the lambda returns both an unexpected error and a
    // plain number, from which none could be deduced.
    return value_or_raise(RecordAccess::read_without_gil([&]() -> Result<std::uint64_t> {
        // Turns physical tile numbers into positions in the report's tile list, which is what
        // run_span takes. Errors arise here, as run_span itself returns a bare number.
        auto positions = analysed_tiles(report, selected ? &*selected : nullptr);
        if (!positions) return std::unexpected(std::move(positions.error()));
        // For example, a single step from 0xFFFFFF00 to 0x100 wraps and gives a span of 0x200, 512
        // cycles.
        return run_span(report, *positions);
    }));
}

// One Report parameter serves both sides, so an owned report cannot be compared with a view.
template <ProfileReportForm Report>
ProfileComparison compare_from_python(const Report& base, const Report& changed, const py::object& by) {
    const GroupBy group = group_by_from_python(by);
    return value_or_raise(RecordAccess::read_without_gil([&] { return compare_reports(base, changed, group); }));
}

// compare_runs of several runs a side, as `qor-package compare BASE... -- NEW...` takes them.
template <ProfileReportForm Report>
ProfileComparison compare_runs_from_python(std::span<const Report* const> base, std::span<const Report* const> changed,
                                           const py::object& by) {
    const GroupBy group = group_by_from_python(by);
    // The spans hold plain pointers, so the caller must keep every report alive until this
    // returns, even while other Python threads run.
    return value_or_raise(RecordAccess::read_without_gil([&] { return compare_runs(base, changed, group); }));
}

}  // namespace qor_package::python
