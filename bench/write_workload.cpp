// Writes a workload's package to a file, for benchmarks that run the tool as a whole process
// (scripts/bench_tool.sh):
//
//   qor_package_bench_workload full_device|many_steps FILE
#include <cstdio>
#include <fstream>
#include <string_view>

#include "workloads.hpp"

int main(int argc, char** argv) {
    using namespace qor_package::bench;
    const std::string_view name = argc == 3 ? argv[1] : "";
    if (name != "full_device" && name != "many_steps") {
        std::fprintf(stderr, "usage: qor_package_bench_workload full_device|many_steps FILE\n");
        return 2;
    }
    const auto bytes = package_bytes(name == "full_device" ? full_device() : many_steps());
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "qor_package_bench_workload: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
