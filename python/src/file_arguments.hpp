// Files named from Python: the path as the operating system takes it, and the read of a file
// that must be of one kind (a package, or a profile report), shared by the records' read_file
// and the views' map_file.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>
#include <utility>

#include <qor_package/error.hpp>
#include <qor_package/file_kind.hpp>

#include "errors.hpp"

namespace qor_package::python {

namespace py = pybind11;

// A path argument (str, bytes or os.PathLike) as the operating system gets it, and as the
// exception's `filename` shows it. Taken literally: "-" is a file.
struct FilePath {
    explicit FilePath(py::handle path) {
        display = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
        if (!display) throw py::error_already_set();
        PyObject* encoded = nullptr;
        if (PyUnicode_FSConverter(display.ptr(), &encoded) == 0) throw py::error_already_set();
        const auto bytes = py::reinterpret_steal<py::bytes>(encoded);
        native = bytes.cast<std::string>();
    }

    std::string native;
    py::object display;
};

// read() of the file's `bytes`, which must be of kind `expected`: another kind of file is
// refused, and a failed read of it says what the file is, as the tool does: the error keeps the
// reader's message, and the hint comes as `note`.
template <class Read>
auto read_of_kind(const FilePath& file, std::span<const std::uint8_t> bytes, FileKind expected, std::string& note,
                  Read&& read) -> decltype(read()) {
    const FileKind found = identify(bytes);
    if (auto refusal = kind_refusal(file.native, found, expected)) return std::unexpected(std::move(*refusal));
    auto record = std::forward<Read>(read)();
    if (!record) note = kind_hint(file.native, found, expected);
    return record;
}

// value_or_raise for the read of `file`, with `note` (if any) added to the exception, which
// Python 3.11 and later show after its text.
template <class T>
T value_or_raise_noted(Result<T>&& result, const FilePath& file, const std::string& note) {
    try {
        return value_or_raise(std::move(result), file.display);
    } catch (py::error_already_set& error) {
        if (!note.empty() && py::hasattr(error.value(), "add_note")) error.value().attr("add_note")(note);
        throw;
    }
}

}  // namespace qor_package::python
