// Long operations run without the GIL, so that other Python threads go on meanwhile; then
// nothing but this lock stops another thread from changing a record that an operation is
// reading (and freeing the memory under it). Operations hold it shared, which lets any number
// of them run at once; every change of a record made from Python holds it exclusively.
//
// The GIL and the lock are never waited for in the wrong order: an operation gives up the GIL
// before it takes the lock, and a change that finds the lock taken gives up the GIL while it
// waits, so an operation that needs the GIL back (to log) can always finish. A process forked
// while other threads hold the lock starts with a new one (record_access.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qor_package::python {

namespace py = pybind11;

class RecordAccess {
public:
    // Runs `operation` without the GIL while no record can change.
    template <class Operation>
    static auto read_without_gil(Operation&& operation) {
        const py::gil_scoped_release release;
        // An operation started by a log handler of another one already holds the lock.
        std::shared_lock lock(mutex(), std::defer_lock);
        if (depth() == 0) lock.lock();
        const ReadingScope reading;
        return std::forward<Operation>(operation)();
    }

    // Held (with the GIL) while a record is changed.
    class Change {
    public:
        Change();
        ~Change() { locked_.unlock(); }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        std::shared_mutex& locked_;  // the lock as it was when taken (a forked child gets a new one)
    };

private:
    static std::shared_mutex& mutex();

    // Counts the operations of this thread, so that a change requested while one runs (from
    // a log handler) fails instead of waiting for itself, and a nested one does not lock twice.
    struct ReadingScope {
        ReadingScope() { ++depth(); }
        ~ReadingScope() { --depth(); }
    };
    static int& depth();
};

}  // namespace qor_package::python
