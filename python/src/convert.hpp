// Field values between Python and C++: what a record's attribute accepts and what it returns.
//
//   integers            int (anything with __index__); out of range: ValueError
//   reals               float or int
//   texts               str, stored as UTF-8
//   bytes               any bytes-like object in, bytes out
//   lists               list or tuple (any sequence but str/bytes) in, a new list out; tile
//                       numbers given to an operation: any iterable
//   enumerations        a member of the Python enum.Enum in and out
//   records             an instance of the record's class in (copied), a copy out
//   optional values     None for none
//   variants            the first alternative that takes the value's type
//
// Every conversion from Python names the place of a bad value in its error, for example
// "Binding.shape[1]: -1 is out of range for an unsigned 32-bit integer".
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <qor_package/fields.hpp>

namespace qor_package::python {

namespace py = pybind11;

// Where a value is going, for error messages: "Segment.address", "Binding.shape[2]", or a
// function argument such as "clock_hz".
struct Place {
    std::string_view record;
    std::string_view field;
    std::optional<std::size_t> index;

    [[nodiscard]] Place at(std::size_t i) const { return {record, field, i}; }
    [[nodiscard]] std::string describe() const;
};

[[noreturn]] void raise_type_error(const Place& place, std::string_view expected, py::handle got);

// Reads an unsigned integer of `bits` bits; raises TypeError or ValueError.
[[nodiscard]] std::uint64_t unsigned_from_python(py::handle value, int bits, const Place& place);
// Reads a signed 64-bit integer; raises TypeError or ValueError.
[[nodiscard]] std::int64_t signed_from_python(py::handle value, const Place& place);
// Reads a real number (a float or an int); raises TypeError.
[[nodiscard]] double real_from_python(py::handle value, const Place& place);

// The bytes of a bytes-like object, exported for as long as this lives (a bytearray cannot
// be resized meanwhile). Create and destroy it with the GIL held; the span may be read
// without it.
class BorrowedBytes {
public:
    BorrowedBytes(py::handle object, const Place& place);
    ~BorrowedBytes() { PyBuffer_Release(&view_); }
    BorrowedBytes(const BorrowedBytes&) = delete;
    BorrowedBytes& operator=(const BorrowedBytes&) = delete;

    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// A new bytes object holding `bytes`; large copies are made without the GIL.
[[nodiscard]] py::bytes bytes_from(std::span<const std::uint8_t> bytes);

// The Python enum of each enumeration, made by define_enum (records.hpp) from its Enumerants.
template <Enumeration E>
struct PythonEnum {
    static inline PyObject* type = nullptr;
    static inline std::array<PyObject*, Enumerants<E>::names.size()> members{};
};

template <class T>
struct Convert;

template <class T>
    requires std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
struct Convert<T> {
    static T from(py::handle value, const Place& place) {
        return static_cast<T>(unsigned_from_python(value, std::numeric_limits<T>::digits, place));
    }
    static py::object to(T value) { return py::int_(static_cast<std::uint64_t>(value)); }
    static std::string annotation() { return "int"; }
};

template <>
struct Convert<std::int64_t> {
    static std::int64_t from(py::handle value, const Place& place) { return signed_from_python(value, place); }
    static py::object to(std::int64_t value) { return py::int_(value); }
    static std::string annotation() { return "int"; }
};

template <>
struct Convert<bool> {
    static bool from(py::handle value, const Place& place) {
        if (!PyBool_Check(value.ptr())) raise_type_error(place, "bool", value);
        return value.ptr() == Py_True;
    }
    static py::object to(bool value) { return py::bool_(value); }
    static std::string annotation() { return "bool"; }
};

template <>
struct Convert<double> {
    static double from(py::handle value, const Place& place) { return real_from_python(value, place); }
    static py::object to(double value) { return py::float_(value); }
    static std::string annotation() { return "float"; }
};

template <class T>
struct Convert<std::optional<T>> {
    static std::optional<T> from(py::handle value, const Place& place) {
        if (value.is_none()) return std::nullopt;
        return Convert<T>::from(value, place);
    }
    static py::object to(const std::optional<T>& value) { return value ? Convert<T>::to(*value) : py::none(); }
    static std::string annotation() { return Convert<T>::annotation() + " | None"; }
};

// The first alternative that takes the value's type, in declaration order.
template <class... T>
struct Convert<std::variant<T...>> {
    static std::variant<T...> from(py::handle value, const Place& place) {
        std::optional<std::variant<T...>> result;
        const auto attempt = [&]<class Alternative>() {
            if (result) return;
            try {
                result.emplace(Convert<Alternative>::from(value, place));
            } catch (const py::type_error&) {
            }
        };
        (attempt.template operator()<T>(), ...);
        if (!result) raise_type_error(place, annotation(), value);
        return *std::move(result);
    }
    static py::object to(const std::variant<T...>& value) {
        return std::visit(
            [](const auto& alternative) { return Convert<std::decay_t<decltype(alternative)>>::to(alternative); },
            value);
    }
    static std::string annotation() {
        std::string text;
        ((text += (text.empty() ? "" : " | ") + Convert<T>::annotation()), ...);
        return text;
    }
};

template <>
struct Convert<std::string> {
    static std::string from(py::handle value, const Place& place);
    static py::object to(const std::string& value) {
        PyObject* text = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict");
        if (text == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    }
    static std::string annotation() { return "str"; }
};

template <>
struct Convert<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> from(py::handle value, const Place& place) {
        const BorrowedBytes bytes(value, place);
        return {bytes.span().begin(), bytes.span().end()};
    }
    static py::object to(const std::vector<std::uint8_t>& value) { return bytes_from(value); }
    static std::string annotation() { return "bytes"; }
};

// What a list is taken from: a record's list field takes a sequence, whose order is the
// list's (a set is refused); an argument that names a set of things (tile numbers) takes
// any iterable. Neither takes a text or bytes.
enum class ListSource : std::uint8_t { sequence, iterable };

// The elements of `value` as a tuple: converting an element can run Python code, which must
// not be able to change what is being walked.
[[nodiscard]] py::tuple sequence_from_python(py::handle value, const Place& place,
                                             ListSource source = ListSource::sequence);

template <class T>
struct Convert<std::vector<T>> {
    static std::vector<T> from(py::handle value, const Place& place, ListSource source = ListSource::sequence) {
        const py::tuple items = sequence_from_python(value, place, source);
        std::vector<T> result;
        result.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) result.push_back(Convert<T>::from(items[i], place.at(i)));
        return result;
    }
    static py::object to(const std::vector<T>& value) {
        py::list list(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Convert<T>::to(value[i]).release().ptr());
        }
        return list;
    }
    static std::string annotation() { return "list[" + Convert<T>::annotation() + "]"; }
};

// The ordinal of a member of `enum_type` (its value), below `count`.
[[nodiscard]] std::size_t enum_ordinal_from_python(py::handle value, PyObject* enum_type, std::size_t count,
                                                   const Place& place);

template <Enumeration E>
struct Convert<E> {
    static E from(py::handle value, const Place& place) {
        return static_cast<E>(enum_ordinal_from_python(value, PythonEnum<E>::type, Enumerants<E>::names.size(), place));
    }
    static py::object to(E value) {
        return py::reinterpret_borrow<py::object>(PythonEnum<E>::members.at(static_cast<std::size_t>(value)));
    }
    static std::string annotation() { return std::string(Enumerants<E>::name); }
};

template <Record R>
struct Convert<R> {
    static R from(py::handle value, const Place& place) {
        if (!py::isinstance<R>(value)) raise_type_error(place, Fields<R>::name, value);
        return value.cast<const R&>();
    }
    static py::object to(const R& value) { return py::cast(value, py::return_value_policy::copy); }
    static std::string annotation() { return std::string(Fields<R>::name); }
};

}  // namespace qor_package::python
