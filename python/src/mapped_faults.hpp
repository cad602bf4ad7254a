// A mapped file that shrinks under a view: reading one of its lost pages raises SIGBUS, which
// would end the interpreter. The module catches SIGBUS in the mappings of its views: it puts
// pages of zeros where the lost ones were, notes that the view faulted and lets the read go
// on, so that the operation finishes (on wrong bytes, no more work than the view's check
// allowed: profile_report_view.hpp) and then raises PackageError, as for a file that changed
// any other way. SIGBUS anywhere else goes to the handler that was there before (Python's
// faulthandler, or the default: the process ends).
#pragma once

#include <cstdint>
#include <span>

namespace qor_package::python {

// Installs the handler; called once when the module is imported.
void install_fault_handler();

// Watches one mapping for as long as it lives. A table of fixed size holds the mappings
// watched at once; one that finds no room is not watched (a fault there ends the process, as
// before).
class WatchedMapping {
public:
    explicit WatchedMapping(std::span<const std::uint8_t> bytes) noexcept;
    ~WatchedMapping();
    WatchedMapping(const WatchedMapping&) = delete;
    WatchedMapping& operator=(const WatchedMapping&) = delete;

    // Whether a read of the mapping found a lost page.
    [[nodiscard]] bool faulted() const noexcept;

private:
    int slot_ = -1;
};

}  // namespace qor_package::python
