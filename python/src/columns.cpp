// ProfileReport.columns(): the samples of a report as numpy columns, one row per sample, tiles
// in report order and each tile's samples in order, ready for pandas.DataFrame. The columns
// are those of the tool's SQLite table `samples` (both walk the sample's fields with
// for_each_column), without its microseconds:
//
//   tile, position                                   numpy.uint32
//   local_index, phase, epoch, operation, kind,      numbers as numpy.uint32, texts and
//   kernel, exchange_event_cycles, start_cycle,      enumerants as numpy object arrays of str
//   end_cycle                                        (the enumerant's name: "Compute")
//   cycles                                           numpy.uint32
//
// `position` is the sample's place in its tile's list, `cycles` is (end_cycle - start_cycle)
// mod 2^32 (a 32-bit counter may wrap between two readings). Equal texts share one str object:
// millions of rows over a few hundred names cost a few hundred strings.
#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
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

    // Stores the str of `text` in row `row` of `slots`, the data of an array from make().
    void set(PyObject** slots, std::size_t row, std::string_view text) {
        auto [entry, inserted] = interned_.try_emplace(text);
        if (inserted) entry->second = py::str(text.data(), text.size());
        store(slots, row, entry->second);
    }

    static void store(PyObject** slots, std::size_t row, const py::object& value) {
        // numpy starts an object array with None or NULL in every slot.
        PyObject* previous = slots[row];
        slots[row] = value.inc_ref().ptr();
        Py_XDECREF(previous);
    }

private:
    std::size_t rows_;
    std::unordered_map<std::string_view, py::object> interned_;  // views into the report
};

// The columns of one row per sample, in order: tile and position, the sample's own, cycles.
class SampleColumns {
public:
    explicit SampleColumns(std::size_t rows) : rows_(rows), texts_(rows) {
        add<std::uint32_t>("tile");
        add<std::uint32_t>("position");
        for_each_column(CycleSample{}, [this](std::string_view name, const auto& value) {
            add<std::remove_cvref_t<decltype(value)>>(name);
        });
        add<std::uint32_t>("cycles");
    }

    void set_row(std::size_t row, std::uint32_t tile, std::uint32_t position, const CycleSample& sample) {
        std::size_t column = 0;
        store(column++, row, tile);
        store(column++, row, position);
        for_each_column(sample, [&](std::string_view, const auto& value) { store(column++, row, value); });
        store(column++, row, sample_cycles(sample));
    }

    [[nodiscard]] py::dict dict() const {
        py::dict columns;
        for (const Column& column : columns_) columns[py::str(column.name.data(), column.name.size())] = column.array;
        return columns;
    }

private:
    struct Column {
        std::string_view name;
        py::array array;
        void* data;                          // its buffer: numbers, or PyObject* slots
        std::vector<py::object> enumerants;  // of an enumeration's column: the names by ordinal
    };

    template <class T>
    void add(std::string_view name) {
        if constexpr (std::is_unsigned_v<T>) {
            py::array_t<T> numbers(static_cast<py::ssize_t>(rows_));
            void* data = numbers.mutable_data();
            columns_.push_back({name, std::move(numbers), data});
        } else {
            static_assert(std::is_same_v<T, std::string> || Enumeration<T>, "a column type for this field");
            py::array texts = texts_.make();
            void* data = texts.mutable_data();
            Column& column = columns_.emplace_back(Column{name, std::move(texts), data, {}});
            if constexpr (Enumeration<T>) {
                for (const std::string_view enumerant : Enumerants<T>::names) {
                    column.enumerants.push_back(py::str(enumerant.data(), enumerant.size()));
                }
            }
        }
    }

    // `column` was added for the same field, so of the same type.
    template <class T>
    void store(std::size_t column, std::size_t row, const T& value) {
        void* data = columns_[column].data;
        if constexpr (std::is_unsigned_v<T>) {
            static_cast<T*>(data)[row] = value;
        } else if constexpr (Enumeration<T>) {
            TextColumns::store(static_cast<PyObject**>(data), row,
                               columns_[column].enumerants.at(static_cast<std::size_t>(value)));
        } else {
            texts_.set(static_cast<PyObject**>(data), row, value);
        }
    }

    std::size_t rows_;
    TextColumns texts_;
    std::vector<Column> columns_;
};

py::dict report_columns(const ProfileReport& report) {
    SampleColumns columns(static_cast<std::size_t>(sample_count(report)));
    std::size_t row = 0;
    for (const TileProfile& profile : report.tiles) {
        for (std::size_t i = 0; i < profile.samples.size(); ++i, ++row) {
            columns.set_row(row, profile.physical_tile, static_cast<std::uint32_t>(i), profile.samples[i]);
        }
    }
    return columns.dict();
}

}  // namespace

void define_report_columns(py::class_<ProfileReport>& cls) {
    cls.def("columns", &report_columns,
            "The samples as a dict of numpy arrays, one row per sample (pandas.DataFrame(report.columns())): "
            "tile, position, local_index, phase, epoch, operation, kind, kernel, exchange_event_cycles, "
            "start_cycle, end_cycle and cycles, numbers as uint32 (cycles = (end_cycle - start_cycle) mod 2**32), "
            "operation, kind (the enumerant's name) and kernel as object arrays of str.");
}

}  // namespace qor_package::python
