// Speed of the library's operations, each beside the baseline it is judged against, in the
// same program run. bench_table turns the medians into ratios:
//
//   fresh_copy     malloc a buffer of the package's size and memcpy the package into it: what
//                  any reader that returns owned data must at least pay (first-touch page
//                  faults included: fresh memory costs many times more than reused memory).
//   warm_memcpy    memcpy into a buffer that is already mapped, for reference.
//   deep_copy      copy the same records in memory: the floor for decoding many small records.
//   cat_file       read the package's file through one 128 KiB buffer, as `cat FILE >
//                  /dev/null` does (page cache warm): the floor for looking at every byte.
//   write_file_bytes  write the finished package bytes to a file: the floor for writing one.
//   report_read    (w4) ProfileReport::read of the report whose trace is exported: exporting
//                  is judged against what it takes to get the report in the first place.
//
// Workloads are built once, the first time a benchmark of theirs runs: w1 (full device,
// about 900 MiB of segments), w2/w3 (1472 x 2000 profile steps, and its report) and w4 (that
// report with exchange activities, exported as a trace). Run one workload per process
// (--benchmark_filter='^w1/', '^w[23]/' or '^w4/') so that only its data is held.
// Everything an operation returns is destroyed inside the timed region, as is the baseline's
// copy: both pay for the memory they allocate and give back. The statistics and the SQLite
// export of the w3 report are judged against reading that report.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <spanstream>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/export/chrome_trace.hpp>
#include <qor_package/export/gzip_sink.hpp>
#include <qor_package/export/sqlite_export.hpp>

#include "file_io.hpp"
#include "workloads.hpp"

namespace qor_package::bench {

namespace {

template <class T>
T expect(Result<T> result, std::string_view what) {
    if (!result) {
        std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                     result.error().message().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A file in the temporary directory, removed when the benchmark ends.
struct TemporaryFile {
    std::filesystem::path path;
    TemporaryFile(const std::string& name, std::span<const std::uint8_t> bytes)
        : path(std::filesystem::temp_directory_path() / name) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::abort();
        }
    }
    ~TemporaryFile() { std::filesystem::remove(path); }
};

struct FullDevice {
    Application app = full_device();
    std::vector<std::uint8_t> bytes = package_bytes(app);  // 8-byte aligned (operator new)
    // The package as a file (for the view and the file baselines), and where writers write.
    TemporaryFile file{"qor_package_bench_w1.qpkg", bytes};
    std::filesystem::path output = std::filesystem::temp_directory_path() / "qor_package_bench_w1_out.qpkg";
    ~FullDevice() { std::filesystem::remove(output); }
};

FullDevice& w1() {
    static FullDevice data;
    return data;
}

struct ManySteps {
    Application app = many_steps();
    std::vector<std::uint8_t> bytes = package_bytes(app);
    std::vector<std::uint8_t> output = runtime_output(app);
    ProfileReport report = expect(app.profile_report(output, 1'000'000'000), "profile_report");
    std::vector<std::uint8_t> report_bytes = [this] {
        std::vector<std::uint8_t> out;
        expect(report.write(out), "ProfileReport::write");
        return out;
    }();
};

ManySteps& w2() {
    static ManySteps data;
    return data;
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Times `op`, each iteration starting from the same state of the heap: malloc_trim gives the
// free memory that earlier iterations (and other benchmarks) left in malloc's lists back to
// the system, untimed, so that whatever an operation allocates is fresh memory, as for the
// first operation in a process. Without it the figures would depend on what ran before: on
// these virtual machines a fresh page costs dozens of times a reused one.
//
// The counter fault_MiB is the memory touched fresh per iteration (minor page faults of
// 4 KiB), which explains most of the differences between operations here.
template <class Op>
void measure(benchmark::State& state, std::size_t bytes, Op&& op) {
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const long faults_before = minor_faults();
        state.ResumeTiming();
        op();
        faults += minor_faults() - faults_before;
    }
    const double per_iteration = static_cast<double>(faults) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["package_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["fault_MiB"] = per_iteration * 4096 / (1 << 20);
}

// A fresh buffer of `size` bytes from malloc, filled by memcpy, then released.
void fresh_copy(std::span<const std::uint8_t> bytes) {
    void* copy = std::malloc(bytes.size());
    if (copy == nullptr) std::abort();
    std::memcpy(copy, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    std::free(copy);
}

// ---- w1: full device --------------------------------------------------------------------

void w1_fresh_copy(benchmark::State& state) {
    const auto& bytes = w1().bytes;
    measure(state, bytes.size(), [&] { fresh_copy(bytes); });
}

void w1_warm_memcpy(benchmark::State& state) {
    const auto& bytes = w1().bytes;
    std::vector<std::uint8_t> target(bytes.size(), 1);  // mapped before the timed loop
    measure(state, bytes.size(), [&] {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    });
}

void w1_write(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] {
        std::vector<std::uint8_t> sink;
        expect(data.app.write(sink), "Application::write");
        benchmark::DoNotOptimize(sink.data());
    });
}

// The same bytes to a file, through std::ofstream as through Application::write(std::ostream&).
void w1_write_file_bytes(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] {
        std::ofstream out(data.output, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.bytes.data()), static_cast<std::streamsize>(data.bytes.size()));
        if (!out.flush()) std::abort();
    });
}

void w1_write_file(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] {
        std::ofstream out(data.output, std::ios::binary | std::ios::trunc);
        expect(data.app.write(out), "Application::write");
        if (!out.flush()) std::abort();
    });
}

void read_package(std::span<const std::uint8_t> bytes) {
    auto app = expect(Application::read(bytes), "Application::read");
    benchmark::DoNotOptimize(app.tiles.data());
}

void w1_read_aligned(benchmark::State& state) {
    const auto& bytes = w1().bytes;
    measure(state, bytes.size(), [&] { read_package(bytes); });
}

void w1_read_unaligned(benchmark::State& state) {
    const auto& bytes = w1().bytes;
    const RawBytes unaligned(bytes, 1);
    measure(state, bytes.size(), [&] { read_package(unaligned.span()); });
}

void w1_read_stream(benchmark::State& state) {
    const auto& bytes = w1().bytes;
    // The stream reads straight from the bytes: what the reader itself costs, not a file's.
    const std::span<char> chars(reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data())), bytes.size());
    measure(state, bytes.size(), [&] {
        std::ispanstream stream(chars);
        auto app = expect(Application::read(stream), "Application::read");
        benchmark::DoNotOptimize(app.tiles.data());
    });
}

void w1_validate(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] { expect(data.app.validate(), "Application::validate"); });
}

// One image per tile, each released before the next.
void w1_tile_image(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] {
        for (const TileImage& tile : data.app.tiles) {
            auto image = expect(data.app.tile_image(tile.physical_tile), "Application::tile_image");
            benchmark::DoNotOptimize(image.data());
        }
    });
}

// The same per tile: a fresh buffer of the segment's size and a memcpy of its bytes.
void w1_tile_fresh_copy(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] {
        for (const TileImage& tile : data.app.tiles) fresh_copy(tile.segments.front().data);
    });
}

// ---- w1 through a view of its file ------------------------------------------------------

// `cat FILE > /dev/null`: every byte of the file through one reused 128 KiB buffer.
void w1_cat_file(benchmark::State& state) {
    const auto& data = w1();
    std::vector<char> buffer(128 << 10);
    measure(state, data.bytes.size(), [&] {
        std::ifstream in(data.file.path, std::ios::binary);
        std::uint64_t total = 0;
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            total += static_cast<std::uint64_t>(in.gcount());
        }
        if (total != data.bytes.size()) std::abort();
    });
}

// What `qor-package validate` does: map the file; the view validates.
void w1_view_validate(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] {
        auto view = expect(PackageView::map_file(data.file.path), "PackageView::map_file");
        benchmark::DoNotOptimize(view.tiles().data());
    });
}

// What `qor-package info` needs beyond that: the counts and sizes of every tile's segments.
void w1_view_info(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] {
        auto view = expect(PackageView::map_file(data.file.path), "PackageView::map_file");
        std::uint64_t segments = 0;
        std::uint64_t data_bytes = 0;
        std::uint64_t memory_bytes = 0;
        for (const TileImageView& tile : view.tiles()) {
            segments += tile.segments.size();
            for (const SegmentView& segment : tile.segments) {
                data_bytes += segment.data.size();
                memory_bytes += segment.memory_size;
            }
        }
        benchmark::DoNotOptimize(segments + data_bytes + memory_bytes);
    });
}

// What `qor-package image --tile 700` does: one tile's image from the mapped file.
void w1_view_tile_image(benchmark::State& state) {
    const auto& data = w1();
    measure(state, data.bytes.size(), [&] {
        auto view = expect(PackageView::map_file(data.file.path), "PackageView::map_file");
        auto image = expect(view.tile_image(700), "PackageView::tile_image");
        benchmark::DoNotOptimize(image.data());
    });
}

// ---- w2: many small records -------------------------------------------------------------

void w2_deep_copy(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.bytes.size(), [&] {
        Application copy = data.app;
        benchmark::DoNotOptimize(copy.profile_tiles.data());
    });
}

void w2_write(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.bytes.size(), [&] {
        std::vector<std::uint8_t> sink;
        expect(data.app.write(sink), "Application::write");
        benchmark::DoNotOptimize(sink.data());
    });
}

void w2_read(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.bytes.size(), [&] { read_package(data.bytes); });
}

void w2_validate(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.bytes.size(), [&] { expect(data.app.validate(), "Application::validate"); });
}

// ---- w3: the profile report of w2 -------------------------------------------------------

void w3_deep_copy_steps(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.report_bytes.size(), [&] {
        std::vector<TileProfilePlan> copy = data.app.profile_tiles;
        benchmark::DoNotOptimize(copy.data());
    });
}

void w3_profile_report(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.report_bytes.size(), [&] {
        auto report = expect(data.app.profile_report(data.output, 1'000'000'000), "Application::profile_report");
        benchmark::DoNotOptimize(report.tiles.data());
    });
}

void w3_deep_copy_report(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.report_bytes.size(), [&] {
        ProfileReport copy = data.report;
        benchmark::DoNotOptimize(copy.tiles.data());
    });
}

void w3_report_write(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.report_bytes.size(), [&] {
        std::vector<std::uint8_t> sink;
        expect(data.report.write(sink), "ProfileReport::write");
        benchmark::DoNotOptimize(sink.data());
    });
}

void w3_report_read(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.report_bytes.size(), [&] {
        auto report = expect(ProfileReport::read(data.report_bytes), "ProfileReport::read");
        benchmark::DoNotOptimize(report.tiles.data());
    });
}

void w3_summarize(benchmark::State& state) {
    const auto& data = w2();
    measure(state, data.report_bytes.size(), [&] {
        auto statistics = expect(summarize(data.report, GroupBy::operation), "summarize");
        benchmark::DoNotOptimize(statistics.rows.data());
    });
}

// The database goes to a file in the temporary directory, replaced at every iteration; the
// counter db_bytes_per_sample is its size over the report's samples.
void w3_sqlite_export(benchmark::State& state) {
    const auto& data = w2();
    const std::filesystem::path database = std::filesystem::temp_directory_path() / "qor_package_bench.db";
    const std::vector<std::uint32_t> every_tile = expect(analysed_tiles(data.report), "analysed_tiles");
    measure(state, data.report_bytes.size(), [&] {
        if (auto written = qor_package::write_sqlite(data.report, every_tile, database.string()); !written) {
            std::fprintf(stderr, "write_sqlite failed: %s\n", written.error().message().c_str());
            std::abort();
        }
    });
    std::uint64_t samples = 0;
    for (const TileProfile& tile : data.report.tiles) samples += tile.samples.size();
    state.counters["db_bytes_per_sample"] =
        static_cast<double>(std::filesystem::file_size(database)) / static_cast<double>(samples);
    std::filesystem::remove(database);
}

// ---- w4: the trace of a report with exchange activities ----------------------------------

struct TraceExport {
    std::vector<std::uint8_t> report_bytes = [] {
        const Application app = with_exchange_activities(many_steps());
        const ProfileReport built = expect(app.profile_report(runtime_output(app), 1'000'000'000), "profile_report");
        std::vector<std::uint8_t> out;
        expect(built.write(out), "ProfileReport::write");
        return out;
    }();
    ProfileReport report = expect(ProfileReport::read(report_bytes), "ProfileReport::read");
    std::uint64_t steps = [this] {
        std::uint64_t count = 0;
        for (const TileProfile& tile : report.tiles) count += tile.samples.size();
        return count;
    }();
};

TraceExport& w4() {
    static TraceExport data;
    return data;
}

void w4_report_read(benchmark::State& state) {
    const auto& data = w4();
    measure(state, data.report_bytes.size(), [&] {
        auto report = expect(ProfileReport::read(data.report_bytes), "ProfileReport::read");
        benchmark::DoNotOptimize(report.tiles.data());
    });
}

// The export as the tool runs it, into /dev/null: the tool's output file and, for .json.gz,
// its gzip stream; what a disk costs is left out.
template <bool gzip>
void w4_trace(benchmark::State& state) {
    const auto& data = w4();
    std::uint64_t written = 0;
    measure(state, data.report_bytes.size(), [&] {
        auto file = cli::OutputFile::open("/dev/null");
        if (!file) std::abort();
        if constexpr (gzip) {
            qor_package::GzipSink compressed(**file);
            qor_package::write_chrome_trace(data.report, compressed);
            compressed.finish();
        } else {
            qor_package::write_chrome_trace(data.report, **file);
        }
        if (!(*file)->commit()) std::abort();
        written = (*file)->written();
    });
    state.counters["bytes_per_step"] = static_cast<double>(written) / static_cast<double>(data.steps);
    state.counters["output_MiB"] = static_cast<double>(written) / (1 << 20);
}

// Iterations per repetition follow --benchmark_min_time; the table uses the median over
// --benchmark_repetitions.
#define QOR_BENCH(name, function) BENCHMARK(function)->Name(name)->Unit(benchmark::kMillisecond)

QOR_BENCH("w1/fresh_copy", w1_fresh_copy);
QOR_BENCH("w1/warm_memcpy", w1_warm_memcpy);
QOR_BENCH("w1/write", w1_write);
QOR_BENCH("w1/write_file_bytes", w1_write_file_bytes);
QOR_BENCH("w1/write_file", w1_write_file);
QOR_BENCH("w1/read_aligned", w1_read_aligned);
QOR_BENCH("w1/read_unaligned", w1_read_unaligned);
QOR_BENCH("w1/read_stream", w1_read_stream);
QOR_BENCH("w1/validate", w1_validate);
QOR_BENCH("w1/tile_fresh_copy", w1_tile_fresh_copy);
QOR_BENCH("w1/tile_image", w1_tile_image);
QOR_BENCH("w1/cat_file", w1_cat_file);
QOR_BENCH("w1/view_validate", w1_view_validate);
QOR_BENCH("w1/view_info", w1_view_info);
QOR_BENCH("w1/view_tile_image", w1_view_tile_image);

QOR_BENCH("w2/deep_copy", w2_deep_copy);
QOR_BENCH("w2/write", w2_write);
QOR_BENCH("w2/read", w2_read);
QOR_BENCH("w2/validate", w2_validate);

QOR_BENCH("w3/deep_copy_steps", w3_deep_copy_steps);
QOR_BENCH("w3/profile_report", w3_profile_report);
QOR_BENCH("w3/deep_copy_report", w3_deep_copy_report);
QOR_BENCH("w3/report_write", w3_report_write);
QOR_BENCH("w3/report_read", w3_report_read);
QOR_BENCH("w3/summarize", w3_summarize);
QOR_BENCH("w3/sqlite_export", w3_sqlite_export);

QOR_BENCH("w4/report_read", w4_report_read);
QOR_BENCH("w4/trace_json", w4_trace<false>);
QOR_BENCH("w4/trace_json_gz", w4_trace<true>);

}  // namespace

}  // namespace qor_package::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
