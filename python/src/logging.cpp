// The library's log events handed to a Python function (qor_package/_logging.py turns them into
// records of the logger "qor_package"). Events come from whichever thread runs an operation,
// usually without the GIL, so the subscriber takes the GIL itself.
#include <atomic>

#include <qor_package/log.hpp>

#include "operations.hpp"

namespace qor_package::python {

namespace {

// The Python function that receives events. Set before the subscriber is installed and never
// released: an emitting thread may still be on its way to calling it when forwarding stops or
// the handler is replaced.
std::atomic<PyObject*> event_handler{nullptr};

int python_level(log::Level level) {
    switch (level) {
        case log::Level::error: return 40;  // logging.ERROR
        case log::Level::warn: return 30;   // logging.WARNING
        case log::Level::info: return 20;   // logging.INFO
        case log::Level::debug: return 10;  // logging.DEBUG
        case log::Level::trace: return 5;   // below DEBUG
    }
    return 0;
}

py::str event_text(std::string_view text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

void forward_event(const log::Event& event) {
    const py::gil_scoped_acquire gil;
    try {
        py::dict fields;
        for (const log::Field& field : event.fields) {
            const py::str name = event_text(field.name);
            if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
                fields[name] = *number;
            } else {
                fields[name] = event_text(std::get<std::string>(field.value));
            }
        }
        py::handle(event_handler.load())(python_level(event.level), event_text(event.message), fields,
                                  event_text(event.file), event.line);
    } catch (py::error_already_set& error) {
        // Nothing may escape into the library; Python reports it as an unraisable exception.
        error.discard_as_unraisable("qor_package log event");
    }
}

}  // namespace

void define_logging(py::module_& module) {
    module.def(
        "_set_log_handler",
        [](const py::object& handler) {
            if (handler.is_none()) {
                log::set_subscriber({});
                return;
            }
            if (event_handler.load() != handler.ptr()) event_handler.store(handler.inc_ref().ptr());
            log::set_subscriber(forward_event, log::LevelFilter::trace);
        },
        py::arg("handler"),
        "Calls handler(level, message, fields, file, line) for every log event; None stops it.");
}

}  // namespace qor_package::python
