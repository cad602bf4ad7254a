/*
 * Checks and converts Python objects into the plain C++ values that the Convert templates build
 * on, and copies bytes back into Python. The readers test an object's type before its value, and
 * the errors they word themselves begin with the caller's Place. Where a C API call has already
 * set a Python exception, it is passed on as error_already_set. The GIL must be held on entry;
 * only the large copy in bytes_from gives it up for a while.
 */
#include "convert.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qor_package::python {

std::string Place::describe() const {
    // A function argument has an empty record and reads "tiles[2]"; a record's field reads
    // "Binding.shape[2]".
    std::string text = record.empty() ? std::string(field) : fmt::format("{}.{}", record, field);
    if (index) text += fmt::format("[{}]", *index);
    return text;
}

void raise_type_error(const Place& place, std::string_view expected, py::handle got) {
    const auto type_name = py::type::handle_of(got).attr("__qualname__").cast<std::string>();
    throw py::type_error(fmt::format("{}: expected {}, got {}", place.describe(), expected, type_name));
}

std::uint64_t unsigned_from_python(py::handle value, int bits, const Place& place) {
    if (!PyIndex_Check(value.ptr())) raise_type_error(place, "int", value);
    // Calls the object's own __index__, which may raise; the new reference is owned here.
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    // Negative numbers and numbers beyond 64 bits both fail here and are out of range.
    const unsigned long long converted = PyLong_AsUnsignedLongLong(number.ptr());
    // All ones is both the error result and the valid value 2^64 - 1, so only a pending exception
    // tells them apart. It is cleared before repr runs and the ValueError replaces it.
    const bool failed = converted == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
    if (failed) PyErr_Clear();
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 8 bits the maximum
    // is 256 - 1 = 255.
    const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    if (failed || converted > max) {
        throw py::value_error(fmt::format("{}: {} is out of range for an unsigned {}-bit integer", place.describe(),
                                          py::repr(number).cast<std::string>(), bits));
    }
    return converted;
}

std::int64_t signed_from_python(py::handle value, const Place& place) {
    if (!PyIndex_Check(value.ptr())) raise_type_error(place, "int", value);
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    // A number out of range sets overflow to 1 or -1 and raises nothing, so -1 is an error only
    // with an exception pending.
    const long long converted = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (converted == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow != 0) {
        throw py::value_error(fmt::format("{}: {} is out of range for a signed 64-bit integer", place.describe(),
                                          py::repr(number).cast<std::string>()));
    }
    return converted;
}

double real_from_python(py::handle value, const Place& place) {
    // bool passes as a subclass of int; an object with only __float__ or __index__ is refused.
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) raise_type_error(place, "float", value);
    const double converted = PyFloat_AsDouble(value.ptr());  // an int beyond a double's range fails
    if (converted == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return converted;
}

BorrowedBytes::BorrowedBytes(py::handle object, const Place& place) {
    if (!PyObject_CheckBuffer(object.ptr())) raise_type_error(place, "a bytes-like object", object);
    // On failure the constructor throws, so the destructor never releases a view that was not
    // acquired.
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}

py::bytes bytes_from(std::span<const std::uint8_t> bytes) {
    // A null source leaves the contents uninitialised, to be filled below without an intermediate
    // buffer.
    auto result = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size())));
    if (!result) throw py::error_already_set();
    char* into = PyBytes_AS_STRING(result.ptr());
    // Nobody else sees the new object yet, so it can be filled while other threads run.
    constexpr std::size_t copy_with_gil_below = std::size_t{1} << 20;
    if (bytes.size() < copy_with_gil_below) {
        std::memcpy(into, bytes.data(), bytes.size());
    } else {
        // From 1 MiB (1048576 bytes) up. The source must stay alive and unchanged meanwhile; the
        // GIL is back before the return.
        const py::gil_scoped_release release;
        std::memcpy(into, bytes.data(), bytes.size());
    }
    return result;
}

std::string Convert<std::string>::from(py::handle value, const Place& place) {
    if (!PyUnicode_Check(value.ptr())) raise_type_error(place, "str", value);
    Py_ssize_t size = 0;
    // The buffer belongs to the str, so the text is copied out; the explicit size keeps embedded
    // null characters.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);  // fails on lone surrogates
    if (utf8 == nullptr) throw py::error_already_set();
    return {utf8, static_cast<std::size_t>(size)};
}

py::tuple sequence_from_python(py::handle value, const Place& place, ListSource source) {
    PyObject* object = value.ptr();
    // A str would otherwise pass either test and be split into characters, so texts and bytes are
    // refused by type.
    const bool taken = source == ListSource::sequence ? PySequence_Check(object) != 0 : py::isinstance<py::iterable>(value);
    if (!taken || PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
        raise_type_error(place, source == ListSource::sequence ? "a list" : "an iterable", value);
    }
    auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(object));
    if (!items) throw py::error_already_set();
    return items;
}

std::size_t enum_ordinal_from_python(py::handle value, PyObject* enum_type, std::size_t count, const Place& place) {
    const int is_member = PyObject_IsInstance(value.ptr(), enum_type);
    if (is_member < 0) throw py::error_already_set();
    if (is_member == 0) raise_type_error(place, py::handle(enum_type).attr("__qualname__").cast<std::string>(), value);
    const auto ordinal = value.attr("value").cast<std::size_t>();
    // The bound keeps the caller's cast and its lookups by ordinal within the enumeration's names.
    if (ordinal >= count) throw std::logic_error("enum member outside its C++ enumeration");  // cannot happen
    return ordinal;
}

}  // namespace qor_package::python
