// Turns the suite's results into the table of ratios, each beside its target.
//
//   qor_package_bench_table [--peak FILE] RESULTS.json...
//   qor_package_bench_table --pairs      # "OPERATION BASELINE" of each figure, one per line
//
// RESULTS.json are Google Benchmark JSON outputs (--benchmark_out_format=json); with
// repetitions the median of each benchmark is used, else its single run. Times are CPU
// time. A figure takes its operation and its baseline from the first file that holds both,
// so that the two were measured in the same process (scripts/bench.sh runs one process per
// figure); failing that, from any files. FILE holds the lines of qor_package_bench_peak.
// Prints one line per figure; a figure whose operation or baseline is missing from the
// inputs is shown as "-".
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both names must match the benchmark names in the JSON character for character, since they are
// looked up as map keys; a misspelt one shows up as "-" in the table, not as an error. The target
// is an upper bound on the ratio.
struct Figure {
    const char* label;
    const char* operation;
    const char* baseline;
    double target;  // 0: reported without a target
};

// The suite's figures: operation time over baseline time, in the same run.
constexpr Figure figures[] = {
    {"w1 read, aligned span      / fresh copy", "w1/read_aligned", "w1/fresh_copy", 1.1},
    {"w1 read, unaligned span    / fresh copy", "w1/read_unaligned", "w1/fresh_copy", 2.2},
    {"w1 read, std::istream      / fresh copy", "w1/read_stream", "w1/fresh_copy", 2.2},
    {"w1 write, byte buffer      / fresh copy", "w1/write", "w1/fresh_copy", 2.1},
    {"w1 write, file (ofstream)  / fresh copy", "w1/write_file", "w1/fresh_copy", 1.5},
    {"w1 write, file (ofstream)  / writing its bytes", "w1/write_file", "w1/write_file_bytes", 0},
    {"w1 validate                / fresh copy", "w1/validate", "w1/fresh_copy", 0},
    {"w1 tile_image, every tile  / per-tile fresh copy", "w1/tile_image", "w1/tile_fresh_copy", 0},
    {"w1 fresh copy              / warm memcpy", "w1/fresh_copy", "w1/warm_memcpy", 0},
    {"w1 view of the file: validate   / cat", "w1/view_validate", "w1/cat_file", 1.0},
    {"w1 view of the file: info       / cat", "w1/view_info", "w1/cat_file", 1.0},
    {"w1 view of the file: tile image / cat", "w1/view_tile_image", "w1/cat_file", 0.5},
    {"w1 view of the file: validate   / fresh copy", "w1/view_validate", "w1/fresh_copy", 0},
    {"w1 view of the file: tile image / fresh copy", "w1/view_tile_image", "w1/fresh_copy", 0},
    {"w2 read                    / deep copy", "w2/read", "w2/deep_copy", 1.8},
    {"w2 write                   / deep copy", "w2/write", "w2/deep_copy", 1.5},
    {"w2 validate                / deep copy", "w2/validate", "w2/deep_copy", 0.5},
    {"w3 profile_report          / deep copy of steps", "w3/profile_report", "w3/deep_copy_steps", 1.3},
    {"w3 ProfileReport::read     / deep copy", "w3/report_read", "w3/deep_copy_report", 1.8},
    {"w3 ProfileReport::write    / deep copy", "w3/report_write", "w3/deep_copy_report", 1.5},
    {"w3 summarize by operation  / ProfileReport::read", "w3/summarize", "w3/report_read", 0.5},
    {"w3 report --sqlite export  / ProfileReport::read", "w3/sqlite_export", "w3/report_read", 4.0},
    {"w4 trace export, .json     / ProfileReport::read", "w4/trace_json", "w4/report_read", 1.5},
    {"w4 trace export, .json.gz  / ProfileReport::read", "w4/trace_json_gz", "w4/report_read", 3.0},
};

// Unlike in Figure, the operation has no workload prefix such as "w1/": it is compared with the
// second field of a peak line. There is no baseline either, because the ratio arrives already
// computed.
struct PeakFigure {
    const char* label;
    const char* operation;
    double target;
};

constexpr PeakFigure peak_figures[] = {
    {"w1 read, aligned span      peak extra memory / package size", "read_aligned", 1.1},
    {"w1 read, unaligned span    peak extra memory / package size", "read_unaligned", 2.2},
    {"w1 read, std::istream      peak extra memory / package size", "read_stream", 2.2},
    {"w1 view of the file        peak extra memory / package size", "view_file", 0},
    {"w1 write, byte buffer      peak extra memory / package size", "write", 0},
    {"w1 write, file (ofstream)  peak extra memory / package size", "write_file", 0},
    {"w4 trace export, .json     peak memory / loaded report", "trace_json", 1.2},
    {"w4 trace export, .json.gz  peak memory / loaded report", "trace_json_gz", 1.2},
};

// What one results file says about one benchmark, with times in milliseconds. An empty optional
// means the file had no such value, which is different from a measured 0.
struct Times {
    std::optional<double> median;
    std::optional<double> single;
    std::optional<double> bytes_per_step;  // the trace exports' output size
    // The median wins whenever there is one, whatever order the entries came in.
    [[nodiscard]] std::optional<double> best() const { return median ? median : single; }
};

// Brings times to one scale so that an operation and its baseline may use different units: 2500000
// "ns" and 2500 "us" both give 2.5. "ms" and unknown units pass through unchanged.
double in_ms(double time, const std::string& unit) {
    if (unit == "ns") return time / 1e6;
    if (unit == "us") return time / 1e3;
    if (unit == "s") return time * 1e3;
    return time;
}

// Adds the file's benchmarks to `times`, keyed by name. It reports an unopenable or unparsable
// file on stderr and returns false; valid JSON without a "benchmarks" array succeeds and adds
// nothing.
bool read_results(const char* path, std::map<std::string, Times>& times) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "bench_table: cannot open %s\n", path);
        return false;
    }
    // Google Benchmark writes nan for the spread of a counter that is 0 in every run, which
    // is not JSON.
    std::string text;
    for (std::string line; std::getline(in, line);) text += line + '\n';
    // For example, `: -nan,` becomes `: null,`. The parser accepts null, and the is_number checks
    // below then pass over it. The colon ties the match to a value position.
    text = std::regex_replace(text, std::regex(R"(:\s*-?(nan|NaN|inf|Infinity)\b)"), ": null");
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        std::fprintf(stderr, "bench_table: %s: %s\n", path, error.what());
        return false;
    }
    for (const auto& run : json.value("benchmarks", nlohmann::json::array())) {
        // Repetitions and their aggregates share one run_name, while the name of an aggregate
        // carries a suffix such as "_median". Keying by run_name therefore gathers them in one
        // Times.
        const std::string name = run.value("run_name", run.value("name", ""));
        // Skipping comes before any access to times[name], so an entry in the map always holds a
        // time. main relies on this when it picks a file by contains() alone.
        if (!run.contains("cpu_time") || !run["cpu_time"].is_number()) continue;
        const double ms = in_ms(run["cpu_time"].get<double>(), run.value("time_unit", "ns"));
        // Either a plain run or the median aggregate. Mean, stddev and cv entries also carry the
        // counter, but theirs must not replace it.
        const bool representative = run.value("run_type", "") != "aggregate" || run.value("aggregate_name", "") == "median";
        if (representative && run.contains("bytes_per_step") && run["bytes_per_step"].is_number()) {
            times[name].bytes_per_step = run["bytes_per_step"].get<double>();
        }
        if (run.value("run_type", "") == "aggregate") {
            // Other aggregates are dropped without creating an entry.
            if (run.value("aggregate_name", "") == "median") times[name].median = ms;
        } else {
            // With repetitions each run overwrites the one before, which does no harm when a
            // median is present, as best() prefers it.
            times[name].single = ms;
        }
    }
    return true;
}

// Compares the unrounded ratio, and equality counts as met. A ratio of 1.104 against 1.1 is
// printed as 1.10x beside <=1.10 and is still MISSED.
std::string verdict(double ratio, double target) {
    if (target == 0) return "";
    return ratio <= target ? "met" : "MISSED";
}

}  // namespace

// Collects all inputs first, then prints, so an unreadable results file ends the program with 1
// before any of the table appears. --pairs is recognised only as the sole argument.
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--pairs") {
        for (const Figure& figure : figures) std::printf("%s %s\n", figure.operation, figure.baseline);
        return 0;
    }
    // Kept in argument order, which decides which file counts as the first to hold both names.
    std::vector<std::map<std::string, Times>> runs;  // one per results file
    std::map<std::string, Times> times;              // all files together
    std::map<std::string, std::pair<double, std::string>> peaks;  // ratio, detail
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--peak" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string tag, operation;
                double ratio = 0;
                unsigned long long extra = 0, package = 0;
                // Lines that lack one of the five fields or the "peak" tag are ignored. "peak
                // write 1.5 3145728 2097152" is stored under "write" with ratio 1.5 and detail "3
                // MiB of 2 MiB".
                if (fields >> tag >> operation >> ratio >> extra >> package && tag == "peak") {
                    char detail[96];
                    std::snprintf(detail, sizeof detail, "%.0f MiB of %.0f MiB", extra / 1048576.0, package / 1048576.0);
                    // A later line for the same operation replaces the earlier one.
                    peaks[operation] = {ratio, detail};
                }
            }
        } else if (!read_results(argv[i], runs.emplace_back())) {
            return 1;
        }
    }
    for (const auto& run : runs) {
        // try_emplace leaves an existing name alone, so the earliest file's entry stands as a
        // whole; a median in a later file does not fill in for a single run in an earlier one.
        for (const auto& [name, result] : run) times.try_emplace(name, result);
    }

    std::printf("%-52s %8s %8s  %-7s %12s %12s\n", "figure (CPU time, medians)", "ratio", "target", "", "op ms",
                "baseline ms");
    for (const Figure& figure : figures) {
        // The fallback: here the two times may come from different processes.
        const std::map<std::string, Times>* source = &times;
        for (const auto& run : runs) {
            if (run.contains(figure.operation) && run.contains(figure.baseline)) {
                source = &run;
                break;
            }
        }
        // Uses find() because operator[] would insert and does not work on a const map. A missing
        // name becomes an empty optional, which the check below turns into "-".
        const auto find = [&](const char* name) {
            const auto found = source->find(name);
            return found == source->end() ? std::optional<double>() : found->second.best();
        };
        const auto op = find(figure.operation);
        const auto base = find(figure.baseline);
        char target[16] = "-";
        if (figure.target != 0) std::snprintf(target, sizeof target, "<=%.2f", figure.target);
        // A baseline of zero or less is treated like a missing one, which keeps the division below
        // defined.
        if (!op || !base || *base <= 0) {
            std::printf("%-52s %8s %8s\n", figure.label, "-", target);
            continue;
        }
        const double ratio = *op / *base;
        std::printf("%-52s %7.2fx %8s  %-7s %12.1f %12.1f\n", figure.label, ratio, target,
                    verdict(ratio, figure.target).c_str(), *op, *base);
    }
    for (const char* name : {"w4/trace_json", "w4/trace_json_gz"}) {
        // The test is for presence, so a value of 0 would still be printed. operator[] may insert
        // an empty entry here, which is harmless as the figures are already printed.
        if (const auto bytes = times[name].bytes_per_step) std::printf("%-52s %8.1f bytes per step\n", name, *bytes);
    }
    // Without a parsed peak line the whole memory section is left out, instead of a table of
    // dashes.
    if (!peaks.empty()) {
        std::printf("\n%-62s %8s %8s\n", "memory (separate process per operation)", "ratio", "target");
        for (const PeakFigure& figure : peak_figures) {
            char target[16] = "-";
            if (figure.target != 0) std::snprintf(target, sizeof target, "<=%.2f", figure.target);
            const auto found = peaks.find(figure.operation);
            if (found == peaks.end()) {
                std::printf("%-62s %8s %8s\n", figure.label, "-", target);
                continue;
            }
            // The ratio is the one given in the peak file; it is not recomputed from the two sizes
            // shown beside it.
            std::printf("%-62s %7.2fx %8s  %-7s %s\n", figure.label, found->second.first, target,
                        verdict(found->second.first, figure.target).c_str(), found->second.second.c_str());
        }
    }
    return 0;
}
