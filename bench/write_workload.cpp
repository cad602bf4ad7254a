// Writes a workload's package to a file, for benchmarks that run the tool as a whole process
// (scripts/bench_tool.sh), or the output of a simulated profiled run of many_steps (as the
// device runs it, or with a straggler), from which `qor-package profile` makes a full-device
// profile report:
//
// realistic_device_edit:data|kernel|symbol|tile: the realistic device with one edit, for diff.
// realistic_symbols[_edit:tensor|symbol|tile]: the realistic device with its 2000 symbols at
// distinct addresses across every tile's code (some 2000 ranges in each tile's memory map), and
// with one edit of each kind that `size OLD NEW` names: a tensor grown, a symbol moved, a tile
// added.
//
// A hostile report for the analyses' memory: empty_samples_report (see workloads.hpp).
//
//   qor_package_bench_workload full_device|many_steps|realistic_device[_edit:data|kernel|symbol|tile]|realistic_symbols[_edit:tensor|symbol|tile]|many_steps_output|many_steps_parallel_output|empty_samples_report FILE
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "workloads.hpp"

namespace {

// The realistic device with its symbols 0x80 bytes apart through the code segment.
qor_package::Application realistic_symbols() {
    qor_package::Application app = qor_package::bench::realistic_device();
    for (std::size_t i = 0; i < app.debug_symbols.size(); ++i) {
        app.debug_symbols[i].address = qor_package::tile_memory_base + static_cast<std::uint32_t>(0x80 * i);
    }
    return app;
}

// The edit "tile": a tile past the device's last, with one small segment.
void add_tile(qor_package::Application& app) {
    app.tiles.push_back({.physical_tile = qor_package::bench::device_tiles,
                         .segments = {{.address = qor_package::tile_memory_base, .memory_size = 0x1000,
                                       .data = std::vector<std::uint8_t>(0x800, 1), .flags = 5}}});
}

int no_edit(std::string_view edit) {
    std::fprintf(stderr, "qor_package_bench_workload: no edit %.*s\n", static_cast<int>(edit.size()), edit.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qor_package::bench;
    const std::string_view name = argc == 3 ? argv[1] : "";
    std::vector<std::uint8_t> bytes;
    if (name == "full_device") {
        bytes = package_bytes(full_device());
    } else if (name == "many_steps") {
        bytes = package_bytes(many_steps());
    } else if (name == "realistic_device") {
        bytes = package_bytes(realistic_device());
    } else if (name.starts_with("realistic_device_edit:")) {
        // One edit of the realistic device, for diff: a byte of a tile's data, a plan step's
        // kernel, a symbol's address, or a tile added.
        const std::string_view edit = name.substr(name.find(':') + 1);
        qor_package::Application app = realistic_device();
        if (edit == "data") {
            app.tiles[700].segments[0].data[0x1234] ^= 0x40;
        } else if (edit == "kernel") {
            app.profile_tiles[900].steps[1500].kernel = "k_gemm_13";
        } else if (edit == "symbol") {
            app.debug_symbols[1000].address += 0x10;
        } else if (edit == "tile") {
            add_tile(app);
        } else {
            return no_edit(edit);
        }
        bytes = package_bytes(app);
    } else if (name == "realistic_symbols") {
        bytes = package_bytes(realistic_symbols());
    } else if (name.starts_with("realistic_symbols_edit:")) {
        const std::string_view edit = name.substr(name.find(':') + 1);
        qor_package::Application app = realistic_symbols();
        if (edit == "tensor") {
            app.weights[0].slices[700].size *= 2;
        } else if (edit == "symbol") {
            app.debug_symbols[1000].address += 0x40;
        } else if (edit == "tile") {
            add_tile(app);
        } else {
            return no_edit(edit);
        }
        bytes = package_bytes(app);
    } else if (name == "many_steps_output") {
        bytes = runtime_output(many_steps());
    } else if (name == "many_steps_parallel_output") {
        bytes = parallel_run_output(many_steps());
    } else if (name == "empty_samples_report") {
        bytes = empty_samples_report();
    } else {
        std::fprintf(stderr, "usage: qor_package_bench_workload full_device|many_steps|realistic_device[_edit:data|kernel|symbol|tile]|"
                     "realistic_symbols[_edit:tensor|symbol|tile]|many_steps_output|"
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
