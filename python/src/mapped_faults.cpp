#include "mapped_faults.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace qor_package::python {

namespace {

// Lock-free: a slot is claimed by a compare-and-swap of its start from 0, its end stored
// before the start is published, released by storing 0. A handler may run between any two
// stores, so it sees a slot free or complete.
constexpr int slots = 256;
constexpr std::uintptr_t claimed = 1;  // a start no mapping has

struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};  // the mapping's last page's end
    std::atomic<bool> faulted{false};
};
std::array<Slot, slots> watched{};
// Found when the module is loaded: the handler cannot call sysconf, nor initialise a static.
const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

struct sigaction previous {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : watched) {
        const std::uintptr_t begin = slot.begin.load();
        const std::uintptr_t end = slot.end.load();
        if (begin <= claimed || address < begin || address >= end) continue;
        // Zeros from the lost page to the mapping's end: the read that faulted runs again and
        // finds them, as does every later read of the lost pages.
        const std::uintptr_t from = address & ~(page - 1);
        if (::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                   0) == MAP_FAILED) {
            break;  // no way to go on: as any other fault
        }
        slot.faulted.store(true);
        return;
    }
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    } else {
        // The fault happens again on return, now with the default action.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGBUS, &fallback, nullptr);
    }
}

}  // namespace

void install_fault_handler() {
    struct sigaction bus {};
    bus.sa_sigaction = on_bus_error;
    bus.sa_flags = SA_SIGINFO | SA_NODEFER;
    ::sigemptyset(&bus.sa_mask);
    ::sigaction(SIGBUS, &bus, &previous);
}

WatchedMapping::WatchedMapping(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.empty()) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    for (int i = 0; i < slots; ++i) {
        std::uintptr_t free = 0;
        if (!watched[i].begin.compare_exchange_strong(free, claimed)) continue;
        watched[i].end.store((begin + bytes.size() + page - 1) & ~(page - 1));
        watched[i].faulted.store(false);
        watched[i].begin.store(begin);
        slot_ = i;
        return;
    }
}

WatchedMapping::~WatchedMapping() {
    if (slot_ >= 0) watched[slot_].begin.store(0);
}

bool WatchedMapping::faulted() const noexcept { return slot_ >= 0 && watched[slot_].faulted.load(); }

}  // namespace qor_package::python
