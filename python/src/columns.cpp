// columns() of ProfileReport and ProfileReportView: the samples of a report as numpy columns,
// one row per sample, tiles in report order and each tile's samples in order, ready for
// pandas.DataFrame. The columns are those of the tool's SQLite table `samples` (both walk the
// sample's fields with for_each_column):
//
//   tile, position                                   numpy.uint32
//   local_index, phase, epoch, operation, kind,      numbers as numpy.uint32, texts and
//   kernel, exchange_event_cycles, start_cycle,      enumerants as numpy object arrays of str
//   end_cycle                                        (the enumerant's name: "Compute")
//   cycles                                           numpy.uint32
//   start_us, duration_us                            numpy.float64 (NaN without a clock rate)
//
// `position` is the sample's place in its tile's list, `cycles` is (end_cycle - start_cycle)
// mod 2^32 (a 32-bit counter may wrap between two readings). `start_us` is where
// for_each_placed_sample (run_span.hpp) places the step, less the report's earliest_reading, in
// microseconds (cycles_to_us); `duration_us` is cycles_to_us of `cycles`.
//
// The walk of the report runs without the GIL; texts gather there as numbers into a table of
// the distinct texts of each column (TextColumn), and become str objects afterwards, with the
// GIL: equal texts share one str, so millions of rows over a few hundred names cost a few
// hundred strings.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <qor_package/cycles.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/run_span.hpp>
#include <qor_package/step_timeline.hpp>

#include "operations.hpp"
#include "record_access.hpp"
#include "views.hpp"

namespace qor_package::python {

void import_numpy_api() {
    // pybind11 finds numpy's C API on first use inside a function-local static, whose guard
    // it holds while numpy is imported; importing releases the GIL, so a second thread that
    // takes the GIL and reaches the same static waits for the guard while the first waits for
    // the GIL, for ever. Found here, while the module is imported (once, under Python's import
    // lock), no first use is left for two threads to race to. Without numpy the module still
    // loads: columns() then raises the ImportError.
    try {
        py::module_::import("numpy");
        (void)py::detail::npy_api::get();
    } catch (py::error_already_set&) {
    }
}

namespace {

// A column of texts or enumerants while it is gathered. Without the GIL no str can be made, so
// each row's slot of the object array first holds the number of its text among the column's
// distinct texts (the array is the module's alone until returned, and an extra buffer of a
// number per row would cost as much again in fresh pages); finish() then puts the str objects
// in, with the GIL. Every slot starts as what numpy filled it with (None, or NULL), whose
// reference the slot keeps until finish() or abandon() gives it back.
class TextColumn {
public:
    explicit TextColumn(PyObject** slots, std::size_t rows) : slots_(slots), rows_(rows) {
        if (rows_ > 0) initial_ = slots_[0];  // numpy fills every slot alike
    }

    // An enumeration's column: the names by ordinal, the ordinal as the number.
    template <Enumeration E>
    void name_enumerants() {
        for (const std::string_view name : Enumerants<E>::names) distinct_.emplace_back(name);
    }

    // Without the GIL.
    void set(std::size_t row, std::string_view text) {
        auto found = index_.find(text);
        if (found == index_.end()) {
            // The key views the copy, which outlives the report's bytes.
            const std::string& copy = distinct_.emplace_back(text);
            found = index_.emplace(copy, distinct_.size() - 1).first;
        }
        put_number(row, found->second);
    }
    void set_ordinal(std::size_t row, std::size_t ordinal) { put_number(row, ordinal); }

    // With the GIL, once every row is set. Nothing fails once the str objects are made.
    void finish() {
        std::vector<py::object> texts;
        texts.reserve(distinct_.size());
        for (const std::string& text : distinct_) texts.push_back(py::str(text.data(), text.size()));
        finished_ = true;
        for (std::size_t row = 0; row < rows_; ++row) {
            std::uintptr_t number = 0;
            std::memcpy(&number, slots_ + row, sizeof number);
            slots_[row] = texts[number].inc_ref().ptr();  // each number indexes distinct_
            Py_XDECREF(initial_);
        }
    }

    // Puts back what numpy filled the slots with, when the rows cannot be finished.
    void abandon() const noexcept {
        if (!finished_) std::fill_n(slots_, rows_, initial_);
    }

private:
    void put_number(std::size_t row, std::uintptr_t number) noexcept {
        std::memcpy(slots_ + row, &number, sizeof number);
    }

    PyObject** slots_;
    std::size_t rows_;
    PyObject* initial_ = nullptr;
    bool finished_ = false;
    std::deque<std::string> distinct_;  // a deque: the index's keys view its elements, which stay put
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The columns of one row per sample, in order: tile and position, the sample's own, cycles,
// start_us and duration_us. Made and finished with the GIL; rows are set without it.
class SampleColumns {
public:
    explicit SampleColumns(std::size_t rows) : rows_(rows) {
        add<std::uint32_t>("tile");
        add<std::uint32_t>("position");
        for_each_column(CycleSample{}, [this](std::string_view name, const auto& value) {
            add<std::remove_cvref_t<decltype(value)>>(name);
        });
        add<std::uint32_t>("cycles");
        add<double>("start_us");
        add<double>("duration_us");
    }

    [[nodiscard]] std::size_t rows() const noexcept { return rows_; }

    template <class Form>
    void set_row(std::size_t row, std::uint32_t tile, std::uint32_t position, const BasicCycleSample<Form>& sample,
                 double start_us, double duration_us) {
        std::size_t column = 0;
        store(column++, row, tile);
        store(column++, row, position);
        for_each_column(sample, [&](std::string_view, const auto& value) { store(column++, row, value); });
        store(column++, row, sample_cycles(sample));
        store(column++, row, start_us);
        store(column++, row, duration_us);
    }

    SampleColumns(const SampleColumns&) = delete;
    SampleColumns& operator=(const SampleColumns&) = delete;
    ~SampleColumns() {
        for (const Column& column : columns_) {
            if (column.texts) column.texts->abandon();
        }
    }

    // With the GIL, once every row is set.
    [[nodiscard]] py::dict finish() {
        py::dict columns;
        for (const Column& column : columns_) {
            if (column.texts) column.texts->finish();
            columns[py::str(column.name.data(), column.name.size())] = column.array;
        }
        return columns;
    }

private:
    struct Column {
        std::string_view name;
        py::array array;
        void* data;                     // its buffer: numbers, or PyObject* slots
        std::unique_ptr<TextColumn> texts;  // of a column of texts or enumerants
    };

    template <class T>
    void add(std::string_view name) {
        if constexpr (std::is_arithmetic_v<T>) {
            py::array_t<T> numbers(static_cast<py::ssize_t>(rows_));
            void* data = numbers.mutable_data();
            columns_.push_back({name, std::move(numbers), data, nullptr});
        } else {
            static_assert(std::is_convertible_v<const T&, std::string_view> || Enumeration<T>,
                          "a column type for this field");
            py::array texts(py::dtype("object"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows_)});
            void* data = texts.mutable_data();
            auto column = std::make_unique<TextColumn>(static_cast<PyObject**>(data), rows_);
            if constexpr (Enumeration<T>) column->template name_enumerants<T>();
            columns_.push_back({name, std::move(texts), data, std::move(column)});
        }
    }

    // `column` was added for the same field, so of the same type (a text of either form).
    template <class T>
    void store(std::size_t column, std::size_t row, const T& value) {
        Column& target = columns_[column];
        if constexpr (std::is_arithmetic_v<T>) {
            static_cast<T*>(target.data)[row] = value;
        } else if constexpr (Enumeration<T>) {
            target.texts->set_ordinal(row, static_cast<std::size_t>(value));
        } else {
            target.texts->set(row, value);
        }
    }

    std::size_t rows_;
    std::vector<Column> columns_;
};

// cycles_to_us, NaN for a report without a clock rate.
double microseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
    return cycles_to_us(cycles, clock_hz).value_or(std::numeric_limits<double>::quiet_NaN());
}

// Sets every row; false when the report no longer has as many samples as the columns have
// rows (an owned report changed by another thread in between).
template <ProfileReportForm Report>
bool fill_rows(const Report& report, SampleColumns& columns) {
    if (sample_count(report) != columns.rows()) return false;
    const std::uint64_t origin = earliest_reading(report_tiles(report));
    const std::uint64_t clock_hz = report_clock_hz(report);
    std::size_t row = 0;
    for_each_placed_sample(report, every_position(report), [&](const auto& tile, std::uint32_t position,
                                                               const auto& sample, std::uint64_t start) {
        columns.set_row(row++, tile.physical_tile, position, sample, microseconds(start - origin, clock_hz),
                        microseconds(sample_cycles(sample), clock_hz));
    });
    return true;
}

template <ProfileReportForm Report>
py::dict report_columns(const Report& report) {
    SampleColumns columns(static_cast<std::size_t>(sample_count(report)));
    if (!RecordAccess::read_without_gil([&] { return fill_rows(report, columns); })) {
        throw std::runtime_error("the report changed while its columns were made");
    }
    return columns.finish();
}

constexpr const char* columns_doc =
    "The samples as a dict of numpy arrays, one row per sample (pandas.DataFrame(report.columns())): tile, "
    "position, local_index, phase, epoch, operation, kind, kernel, exchange_event_cycles, start_cycle, "
    "end_cycle, cycles, start_us and duration_us. Numbers as uint32 (cycles = (end_cycle - start_cycle) "
    "mod 2**32); operation, kind (the enumerant's name) and kernel as object arrays of str; start_us (the "
    "step's start in microseconds from the report's earliest reading, counter wraps unwound, as the trace "
    "places it) and duration_us as float64, NaN when the report has no clock rate.";

}  // namespace

void define_report_columns(py::class_<ProfileReport>& cls) {
    cls.def("columns", &report_columns<ProfileReport>, columns_doc);
}

void define_report_columns(py::class_<HeldReportView>& cls) {
    cls.def(
        "columns", [](const HeldReportView& held) { return checked(held, report_columns<ProfileReportView>); },
        columns_doc);
}

}  // namespace qor_package::python
