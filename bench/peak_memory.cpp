// Peak memory of one operation on the full-device workload, as a multiple of the package
// size, or of the trace export of the 1472 x 2000 steps report (with exchange activities) as
// a multiple of the loaded report. One operation per process run, so that nothing else lifts
// the high-water mark:
//
//   qor_package_bench_peak read_aligned|read_unaligned|read_stream|view_file|write|write_file|
//                          trace_json|trace_json_gz
//
// (view_file maps a file of the package, as qor-package validate does; write_file writes the
// package to a file through std::ofstream.)
//
// The input is prepared first (and everything used to make it released and trimmed), then
// the kernel's high-water mark of resident memory is reset (/proc/self/clear_refs, "5"), and
// after the operation getrusage's ru_maxrss minus the resident size before it is the extra
// memory that the operation needed at its peak, result included. Prints one line:
//
//   peak <operation> <extra bytes / package bytes> <extra bytes> <package bytes>
//
// For the trace export, the report is read first and the memory that reading it added is the
// loaded report; the line is then
//
//   peak <operation> <(loaded + extra) / loaded> <extra bytes> <loaded bytes>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spanstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include <qor_package/export/chrome_trace.hpp>
#include <qor_package/export/gzip_sink.hpp>

#include "file_io.hpp"
#include "workloads.hpp"

namespace {

using namespace qor_package;
using namespace qor_package::bench;
namespace cli = qor_package::cli;

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::uint64_t peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "qor_package_bench_peak: %s\n", what);
    std::exit(1);
}

void reset_peak() {
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) fail("cannot reset the peak resident size (/proc/self/clear_refs)");
}

void print_peak(std::string_view operation, double ratio, std::uint64_t extra, std::uint64_t size) {
    std::printf("peak %.*s %.3f %llu %llu\n", static_cast<int>(operation.size()), operation.data(), ratio,
                static_cast<unsigned long long>(extra), static_cast<unsigned long long>(size));
}

// The trace export streams: what it holds beside the report should be a few buffers.
int trace_export(bool gzip) {
    std::vector<std::uint8_t> bytes;
    {
        const Application app = with_exchange_activities(many_steps());
        auto report = app.profile_report(runtime_output(app), 1'000'000'000);
        if (!report || !report->write(bytes)) fail("the workload does not make a report");
    }
    reset_peak();
    const std::uint64_t before_read = resident_bytes();
    auto report = ProfileReport::read(bytes);
    if (!report) fail("the report does not read");
    const std::uint64_t loaded = resident_bytes() - before_read;
    std::vector<std::uint8_t>().swap(bytes);  // the export's input is the report alone

    reset_peak();
    const std::uint64_t before = resident_bytes();
    auto file = cli::OutputFile::open("/dev/null");
    if (!file) fail("cannot open /dev/null");
    if (gzip) {
        qor_package::GzipSink compressed(**file);
        qor_package::write_chrome_trace(*report, compressed);
        compressed.finish();
    } else {
        qor_package::write_chrome_trace(*report, **file);
    }
    if (!(*file)->commit()) fail("the export failed");
    const std::uint64_t peak = peak_resident_bytes();
    const std::uint64_t extra = peak > before ? peak - before : 0;
    print_peak(gzip ? "trace_json_gz" : "trace_json", static_cast<double>(loaded + extra) / static_cast<double>(loaded),
               extra, loaded);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view operations[] = {"read_aligned", "read_unaligned", "read_stream", "view_file", "write",
                                           "write_file", "trace_json", "trace_json_gz"};
    if (argc != 2 || std::find(std::begin(operations), std::end(operations), argv[1]) == std::end(operations)) {
        fail("usage: qor_package_bench_peak read_aligned|read_unaligned|read_stream|view_file|write|write_file|"
             "trace_json|trace_json_gz");
    }
    const std::string_view operation = argv[1];
    if (operation == "trace_json" || operation == "trace_json_gz") return trace_export(operation == "trace_json_gz");
    const bool is_write = operation.starts_with("write");

    std::optional<Application> app = full_device();
    std::vector<std::uint8_t> bytes;
    if (!app->write(bytes)) fail("the workload does not write");
    const std::uint64_t package_size = bytes.size();
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "qor_package_bench_peak.qpkg";

    std::optional<RawBytes> unaligned;
    if (!is_write) {
        app.reset();  // the reader's input is the bytes alone
        if (operation == "read_unaligned") {
            unaligned.emplace(bytes, 1);
            std::vector<std::uint8_t>().swap(bytes);
        } else if (operation == "view_file") {
            std::ofstream(file, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            std::vector<std::uint8_t>().swap(bytes);
        }
    } else {
        std::vector<std::uint8_t>().swap(bytes);  // the writer's input is the application alone
    }

    reset_peak();
    const std::uint64_t before = resident_bytes();
    bool ok = false;
    if (operation == "write") {
        std::vector<std::uint8_t> sink;
        ok = app->write(sink).has_value() && sink.size() == package_size;
    } else if (operation == "write_file") {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        ok = app->write(out).has_value() && out.flush() && std::filesystem::file_size(file) == package_size;
    } else if (operation == "read_aligned") {
        ok = Application::read(bytes).has_value();
    } else if (operation == "read_unaligned") {
        ok = Application::read(unaligned->span()).has_value();
    } else if (operation == "view_file") {
        // What qor-package validate does; the file's pages in the page cache count only while mapped.
        ok = PackageView::map_file(file).has_value();
    } else {
        std::ispanstream stream(std::span<char>(reinterpret_cast<char*>(bytes.data()), bytes.size()));
        ok = Application::read(stream).has_value();
    }
    const std::uint64_t peak = peak_resident_bytes();
    std::filesystem::remove(file);
    if (!ok) fail("the operation failed");

    const std::uint64_t extra = peak > before ? peak - before : 0;
    print_peak(operation, static_cast<double>(extra) / static_cast<double>(package_size), extra, package_size);
    return 0;
}
