// What writing a profile report's exports costs on its own: the report read into owned records
// first (not timed), then one export of all of it into OUTPUT (replaced), as the tool writes it,
// timed in CPU seconds of the process (user + system, every thread): the trace (.json, or
// .json.gz through its gzip stream) or the SQLite database. The file's own writing (the file
// system's share) is part of it, as it is of the tool's run. What reading and walking the
// report file adds to this is what the tool's own run costs beyond it
// (scripts/bench_reports.sh compares the two).
//
//   qor_package_bench_export REPORT json|json.gz|sqlite OUTPUT
//
// Prints "cpu_seconds=S".
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/files.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/qor_package.hpp>

#include <qor_package/export/chrome_trace.hpp>
#include <qor_package/export/gzip_sink.hpp>
#include <qor_package/export/sqlite_export.hpp>

#include "file_io.hpp"

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "qor_package_bench_export: %s\n", what.c_str());
    std::exit(1);
}

void write_trace(const qor_package::ProfileReport& report, bool gzip, const char* output) {
    using namespace qor_package::cli;
    auto file = OutputFile::open(output);
    if (!file) fail(std::string("cannot open ") + output);
    if (gzip) {
        GzipSink compressed(**file);
        write_chrome_trace(report, compressed);
        compressed.finish();
    } else {
        write_chrome_trace(report, **file);
    }
    if (!(*file)->commit()) fail(std::string("cannot write ") + output);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qor_package;
    const std::string_view format = argc >= 3 ? argv[2] : "";
    if ((format != "json" && format != "json.gz" && format != "sqlite") || argc != 4) {
        std::fprintf(stderr, "usage: qor_package_bench_export REPORT json|json.gz|sqlite OUTPUT\n");
        return 2;
    }
    auto bytes = read_file(argv[1]);
    if (!bytes) fail(std::string(argv[1]) + ": " + bytes.error().message());
    auto report = ProfileReport::read(bytes->bytes());
    if (!report) fail(std::string(argv[1]) + ": " + report.error().message());
    const auto every_tile = analysed_tiles(*report);
    if (!every_tile) fail(every_tile.error().message());

    const double start = cpu_seconds();
    if (format == "sqlite") {
        if (auto written = qor_package::write_sqlite(*report, *every_tile, argv[3]); !written) {
            fail(std::string(argv[3]) + ": " + written.error().message());
        }
    } else {
        write_trace(*report, format == "json.gz", argv[3]);
    }
    std::printf("cpu_seconds=%.6f\n", cpu_seconds() - start);
    return 0;
}
