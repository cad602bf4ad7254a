#include "record_access.hpp"

#include <stdexcept>

namespace qor_package::python {

std::shared_mutex& RecordAccess::mutex() {
    static auto* const lock = new std::shared_mutex;  // never destroyed: threads may outlive the module
    return *lock;
}

int& RecordAccess::depth() {
    thread_local int operations = 0;
    return operations;
}

RecordAccess::Change::Change() {
    if (depth() > 0) {
        throw std::runtime_error("records cannot be changed from a log handler while an operation reads them");
    }
    if (mutex().try_lock()) return;
    const py::gil_scoped_release release;
    mutex().lock();
}

}  // namespace qor_package::python
