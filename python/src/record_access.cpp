#include "record_access.hpp"

#include <pthread.h>

#include <stdexcept>

namespace qor_package::python {

namespace {

// Never destroyed: threads may outlive the module. A child process starts with a new one: it
// inherits the lock in whatever state the parent's threads left it, and a thread that held it
// shared (an operation without the GIL) does not exist there to release it. The child's
// single thread may still be inside an operation (forked from a log handler); that operation
// releases the old lock, which it holds by reference.
std::shared_mutex* record_lock = new std::shared_mutex;

void renew_lock_in_child() noexcept { record_lock = new std::shared_mutex; }

[[maybe_unused]] const int fork_handler_installed = ::pthread_atfork(nullptr, nullptr, renew_lock_in_child);

}  // namespace

std::shared_mutex& RecordAccess::mutex() { return *record_lock; }

int& RecordAccess::depth() {
    thread_local int operations = 0;
    return operations;
}

RecordAccess::Change::Change() : locked_(mutex()) {
    if (depth() > 0) {
        throw std::runtime_error("records cannot be changed from a log handler while an operation reads them");
    }
    if (locked_.try_lock()) return;
    const py::gil_scoped_release release;
    locked_.lock();
}

}  // namespace qor_package::python
