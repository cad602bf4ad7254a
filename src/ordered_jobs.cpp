/*
 * Counts the cores the calling thread may run on, never returning 0.
 */
#include "qor_package/ordered_jobs.hpp"

#include <sched.h>

namespace qor_package {

unsigned available_cores() noexcept {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof(cores), &cores) == 0) {
        const int count = CPU_COUNT(&cores);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // Reached, for example, when the kernel's CPU mask is larger than cpu_set_t, which makes
    // sched_getaffinity fail.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

}  // namespace qor_package
