// Writes a workload's package to a file, for benchmarks that run the tool as a whole process
// (scripts/bench_tool.sh), or the output of a simulated profiled run of many_steps (as the
// device runs it, or with a straggler), from which `qor-package profile` makes a full-device
// profile report:
//
// A hostile report for the analyses' memory: empty_samples_report (see workloads.hpp).
//
//   qor_package_bench_workload full_device|many_steps|many_steps_output|many_steps_parallel_output|empty_samples_report FILE
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "workloads.hpp"

int main(int argc, char** argv) {
    using namespace qor_package::bench;
    const std::string_view name = argc == 3 ? argv[1] : "";
    std::vector<std::uint8_t> bytes;
    if (name == "full_device") {
        bytes = package_bytes(full_device());
    } else if (name == "many_steps") {
        bytes = package_bytes(many_steps());
    } else if (name == "many_steps_output") {
        bytes = runtime_output(many_steps());
    } else if (name == "many_steps_parallel_output") {
        bytes = parallel_run_output(many_steps());
    } else if (name == "empty_samples_report") {
        bytes = empty_samples_report();
    } else {
        std::fprintf(stderr, "usage: qor_package_bench_workload full_device|many_steps|many_steps_output|"
                     "many_steps_parallel_output|empty_samples_report FILE\n");
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "qor_package_bench_workload: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
