// The baselines of python/bench/bench.py: the C++ benchmark suite's workloads as bytes, and
// the library's reads called straight from C++ on the same bytes, with nothing of Python
// around them.
#include <malloc.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "workloads.hpp"

namespace py = pybind11;

namespace {

std::span<const std::uint8_t> bytes_of(const py::buffer_info& info) {
    return {static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize)};
}

template <class T>
T expect(qor_package::Result<T> result) {
    if (!result) {
        std::fprintf(stderr, "benchmark workload failed: %s\n", result.error().message().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

py::bytes to_bytes(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads `data` as `R` and destroys the result, as the Python read followed by `del` does.
template <class R>
void read_in_cpp(const py::buffer& data) {
    const py::buffer_info info = data.request();
    const py::gil_scoped_release release;
    expect(R::read(bytes_of(info)));
}

}  // namespace

PYBIND11_MODULE(_qor_package_bench, module) {
    using namespace qor_package;
    module.def("full_device_package", [] { return to_bytes(bench::package_bytes(bench::full_device())); },
               "The full-device package (1472 tiles, one 0x9c000-byte segment each) as bytes.");
    module.def(
        "many_steps_report",
        [] {
            const Application app = bench::many_steps();
            const ProfileReport report = expect(app.profile_report(bench::runtime_output(app), 1'000'000'000));
            std::vector<std::uint8_t> bytes;
            expect(report.write(bytes));
            return to_bytes(bytes);
        },
        "The profile report of 1472 tiles x 2000 steps as bytes.");
    module.def("read_package", &read_in_cpp<Application>, "Application::read in C++, result discarded.");
    module.def("read_report", &read_in_cpp<ProfileReport>, "ProfileReport::read in C++, result discarded.");
    module.def("trim", [] { malloc_trim(0); }, "Gives free heap memory back to the system.");
}
