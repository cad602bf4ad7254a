// ProfileReport.columns(): the samples of a report as numpy columns, one row per sample, tiles
// in report order and each tile's samples in order, ready for pandas.DataFrame.
//
//   tile, position, local_index, phase, epoch,      numpy.uint32
//   start_cycle, end_cycle, cycles
//   kind, operation, kernel                         numpy object arrays of str
//
// `position` is the sample's place in its tile's list, `cycles` is (end_cycle - start_cycle)
// mod 2^32 (a 32-bit counter may wrap between two readings), `kind` is the enumerant's name
// ("Compute"). Equal texts share one str object: millions of rows over a few hundred names
// cost a few hundred strings.
#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/profile_walk.hpp>

#include "convert.hpp"
#include "operations.hpp"

namespace qor_package::python {

namespace {

class TextColumns {
public:
    explicit TextColumns(std::size_t rows) : rows_(rows) {}

    py::array make() const {
        return py::array(py::dtype("object"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows_)});
    }

    // Stores the str of `text` in row `row` of `column` (an array from make()).
    void set(py::array& column, std::size_t row, std::string_view text) {
        auto [entry, inserted] = interned_.try_emplace(text);
        if (inserted) entry->second = py::str(text.data(), text.size());
        store(column, row, entry->second);
    }

    static void store(py::array& column, std::size_t row, const py::object& value) {
        // numpy starts an object array with None or NULL in every slot.
        PyObject*& slot = static_cast<PyObject**>(column.mutable_data())[row];
        PyObject* previous = slot;
        slot = value.inc_ref().ptr();
        Py_XDECREF(previous);
    }

private:
    std::size_t rows_;
    std::unordered_map<std::string_view, py::object> interned_;  // views into the report
};

py::dict report_columns(const ProfileReport& report) {
    const auto rows = static_cast<std::size_t>(sample_count(report));

    auto numbers = [rows] { return py::array_t<std::uint32_t>(static_cast<py::ssize_t>(rows)); };
    py::array_t<std::uint32_t> tile = numbers(), position = numbers(), local_index = numbers(), phase = numbers(),
                               epoch = numbers(), start_cycle = numbers(), end_cycle = numbers(), cycles = numbers();
    TextColumns texts(rows);
    py::array kind = texts.make(), operation = texts.make(), kernel = texts.make();
    std::vector<py::object> kind_names;
    for (const std::string_view name : Enumerants<ProfileStepKind>::names) {
        kind_names.push_back(py::str(name.data(), name.size()));
    }

    std::uint32_t* tile_out = tile.mutable_data();
    std::uint32_t* position_out = position.mutable_data();
    std::uint32_t* local_index_out = local_index.mutable_data();
    std::uint32_t* phase_out = phase.mutable_data();
    std::uint32_t* epoch_out = epoch.mutable_data();
    std::uint32_t* start_out = start_cycle.mutable_data();
    std::uint32_t* end_out = end_cycle.mutable_data();
    std::uint32_t* cycles_out = cycles.mutable_data();
    std::size_t row = 0;
    for (const TileProfile& profile : report.tiles) {
        for (std::size_t i = 0; i < profile.samples.size(); ++i, ++row) {
            const CycleSample& sample = profile.samples[i];
            tile_out[row] = profile.physical_tile;
            position_out[row] = static_cast<std::uint32_t>(i);
            local_index_out[row] = sample.step.local_index;
            phase_out[row] = sample.step.phase;
            epoch_out[row] = sample.step.epoch;
            start_out[row] = sample.start_cycle;
            end_out[row] = sample.end_cycle;
            cycles_out[row] = sample_cycles(sample);
            TextColumns::store(kind, row, kind_names.at(static_cast<std::size_t>(sample.step.kind)));
            texts.set(operation, row, sample.step.operation);
            texts.set(kernel, row, sample.step.kernel);
        }
    }

    py::dict columns;
    columns["tile"] = tile;
    columns["position"] = position;
    columns["local_index"] = local_index;
    columns["kind"] = kind;
    columns["operation"] = operation;
    columns["kernel"] = kernel;
    columns["phase"] = phase;
    columns["epoch"] = epoch;
    columns["start_cycle"] = start_cycle;
    columns["end_cycle"] = end_cycle;
    columns["cycles"] = cycles;
    return columns;
}

}  // namespace

void define_report_columns(py::class_<ProfileReport>& cls) {
    cls.def("columns", &report_columns,
            "The samples as a dict of numpy arrays, one row per sample (pandas.DataFrame(report.columns())): "
            "tile, position, local_index, phase, epoch, start_cycle, end_cycle and cycles as uint32 "
            "(cycles = (end_cycle - start_cycle) mod 2**32); kind (the enumerant's name), operation and kernel "
            "as object arrays of str.");
}

}  // namespace qor_package::python
