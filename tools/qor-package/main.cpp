// qor-package: the command-line tool of qor_package. This file only wires the subcommands;
// each lives in its own file.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "demo.hpp"
#include "file_io.hpp"
#include "terminal.hpp"

namespace {

using namespace qor_package;
using namespace qor_package::cli;

// Strict unsigned decimal, the whole of the text.
template <class T>
bool parse_unsigned(const std::string& text, T& value) {
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

template <class T>
CLI::Validator unsigned_validator(const char* what, T minimum = 0) {
    return CLI::Validator(
        [what, minimum](std::string& text) -> std::string {
            T value{};
            return parse_unsigned(text, value) && value >= minimum ? std::string()
                                                                   : fmt::format("expected {}, got '{}'", what, text);
        },
        "UINT");
}

// A tile list such as 0-63,100,200-207 (TileSelection::parse).
CLI::Validator tile_list_validator() {
    return CLI::Validator(
        [](std::string& text) {
            const auto selection = TileSelection::parse(text);
            return selection ? std::string() : selection.error();
        },
        "LIST");
}

// --by and --top of the statistics commands.
struct GroupingOptions {
    std::string by = "operation";
    CLI::Option* top_option = nullptr;
    std::string top;

    void add_to(CLI::App& command) {
        static const std::vector<std::string> names(qor_package::Enumerants<qor_package::GroupBy>::names.begin(),
                                                    qor_package::Enumerants<qor_package::GroupBy>::names.end());
        command.add_option("--by", by, "what to group the steps by (default: operation)")->check(CLI::IsMember(names));
        top_option = command.add_option("--top", top, "show only the N rows that come first")->check(
            unsigned_validator<std::uint64_t>("a number of rows (at least 1)", 1));
    }
    // After parsing, where the options were checked.
    template <class Options>
    void apply(Options& options) const {
        options.by = *qor_package::enumerant_from_name<qor_package::GroupBy>(by);
        std::uint64_t rows = 0;
        if (*top_option && parse_unsigned(top, rows)) options.top = rows;
    }
};

// The output file of a command that writes one, and its --json status line.
struct OutputOptions {
    std::string path;
    bool json = false;

    void add_to(CLI::App& command, const char* what) {
        command.add_option("-o,--output", path, fmt::format("{} to write (- for standard output)", what))->required();
        command.add_flag("--json", json, "report the outcome as one JSON object");
    }
    // With -o -, the output itself is standard output: a status line would corrupt it.
    [[nodiscard]] bool conflicts() const {
        if (!json || path != "-") return false;
        print_error("--json cannot be combined with -o - (both write standard output)");
        return true;
    }
};

// The first word that stands where a subcommand should when none was recognised:
// "qor-package frobnicate" names an unknown subcommand rather than missing one.
std::optional<std::string> unknown_subcommand(const CLI::App& app, const CLI::ParseError& error) {
    if (dynamic_cast<const CLI::RequiredError*>(&error) == nullptr || !app.get_subcommands().empty()) return std::nullopt;
    for (const std::string& word : app.remaining()) {
        if (!word.starts_with('-')) return word;
    }
    return std::nullopt;
}

int run(int argc, char** argv) {
    CLI::App app{"qor-package: inspect, check, convert and profile application packages of the tiled accelerator",
                 "qor-package"};
    app.require_subcommand(1);
    app.footer("FILE arguments take - for standard input, -o - writes standard output.\n"
               "Start with: qor-package demo");
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return fmt::format("qor-package: error: {}\nRun with --help for more information.\n",
                           escape_control(error.what()));
    });
    // Level names, in the order --help lists them. The names are checked first (transform puts
    // each new transformer in front), so that an unknown name is reported by name.
    const std::vector<std::pair<std::string, log::LevelFilter>> log_levels = {
        {"off", log::LevelFilter::off},   {"error", log::LevelFilter::error}, {"warn", log::LevelFilter::warn},
        {"info", log::LevelFilter::info}, {"debug", log::LevelFilter::debug}, {"trace", log::LevelFilter::trace}};
    log::LevelFilter log_level = log::LevelFilter::off;
    app.add_option("--log-level", log_level, "show the library's log events on stderr")
        ->transform(CLI::CheckedTransformer(log_levels).description(""))
        ->transform(CLI::IsMember(log_levels))
        ->type_name("TEXT");

    std::vector<std::string> validate_files;
    bool validate_json = false;
    auto* validate = app.add_subcommand("validate", "read and validate packages (- for standard input)");
    validate->add_flag("--json", validate_json, "one JSON object per file (JSON Lines)");
    validate->add_option("FILE", validate_files, "package files")->required();

    std::string dump_file;
    std::string dump_output = "-";
    auto* dump = app.add_subcommand("dump", "print a package as JSON");
    dump->add_option("FILE", dump_file, "package file")->required();
    dump->add_option("-o,--output", dump_output, "where to write the JSON (default: standard output)");

    std::string build_input;
    OutputOptions build_output;
    auto* build = app.add_subcommand("build", "write the package described by a JSON document of the dump form");
    build->add_option("FILE", build_input, "JSON document")->required();
    build_output.add_to(*build, "package file");

    std::string image_file;
    std::string image_tile;
    OutputOptions image_output;
    auto* image = app.add_subcommand("image", "write the memory image of one tile");
    image->add_option("FILE", image_file, "package file")->required();
    image->add_option("--tile", image_tile, "physical tile number")->required()->check(
        unsigned_validator<std::uint32_t>("a tile number (unsigned 32-bit)"));
    image_output.add_to(*image, "image file");

    std::string profile_package;
    std::string profile_run;
    std::string profile_clock;
    OutputOptions profile_output;
    auto* profile = app.add_subcommand("profile", "build the profile report of a profiled run's raw output");
    profile->add_option("FILE", profile_package, "package file")->required();
    profile->add_option("RUN_OUTPUT", profile_run, "raw output of the run")->required();
    profile->add_option("--clock-hz", profile_clock, "device clock rate in hertz")->required()->check(
        unsigned_validator<std::uint64_t>("a clock rate in hertz (unsigned 64-bit)"));
    profile_output.add_to(*profile, "report file");

    ReportOptions report_options;
    std::string report_trace;
    std::string report_tiles;
    auto* report = app.add_subcommand(
        "report", "summarize a profile report, print it as JSON, export a trace or a SQLite database");
    report->add_option("REPORT", report_options.file, "profile report file")->required();
    report->add_flag("--json", report_options.json, "print the report as JSON");
    auto* trace_option = report->add_option(
        "--chrome-trace", report_trace,
        "write a Trace Event file for Perfetto or chrome://tracing (gzip when the name ends in .gz)");
    auto* tiles_option = report->add_option("--tiles", report_tiles, "only these tiles, such as 0-63,100,200-207")
                             ->check(tile_list_validator());
    std::string report_sqlite;
    auto* sqlite_option = report->add_option("--sqlite", report_sqlite, "write the report as a SQLite database");
    std::string report_html;
    auto* html_option = report->add_option(
        "--html", report_html, "write one HTML page of the whole device that opens offline: heat map, balance, statistics");
    std::string report_epochs;
    auto* epochs_option =
        report->add_option("--epochs", report_epochs, "with --chrome-trace: only the steps of these epochs, such as 3-5")
            ->check(tile_list_validator());

    StatsOptions stats_options;
    GroupingOptions stats_grouping;
    std::string stats_tiles;
    auto* stats = app.add_subcommand("stats", "where the cycles of a profile report went, by operation, kernel, ...");
    stats->add_option("REPORT", stats_options.file, "profile report file")->required();
    stats_grouping.add_to(*stats);
    auto* stats_tiles_option = stats->add_option("--tiles", stats_tiles, "only these tiles, such as 0-63,100,200-207")
                                   ->check(tile_list_validator());
    stats->add_flag("--json", stats_options.json, "print one JSON document");

    BalanceOptions balance_options;
    std::string balance_by = "epoch";
    std::string balance_tiles;
    CLI::Option* balance_top_option = nullptr;
    std::string balance_top;
    auto* balance_command =
        app.add_subcommand("balance", "which tile holds each epoch (or phase) back, doing what, and what it costs");
    balance_command->add_option("REPORT", balance_options.file, "profile report file")->required();
    {
        static const std::vector<std::string> names(Enumerants<BalanceBy>::names.begin(),
                                                    Enumerants<BalanceBy>::names.end());
        balance_command->add_option("--by", balance_by, "group the steps by epoch or phase (default: epoch)")
            ->check(CLI::IsMember(names));
    }
    balance_top_option = balance_command->add_option("--top", balance_top, "show only the N rows that come first")
                             ->check(unsigned_validator<std::uint64_t>("a number of rows (at least 1)", 1));
    auto* balance_tiles_option =
        balance_command->add_option("--tiles", balance_tiles, "only these tiles, such as 0-63,100,200-207")
            ->check(tile_list_validator());
    balance_command->add_flag("--json", balance_options.json, "print one JSON document");

    CompareOptions compare_options;
    GroupingOptions compare_grouping;
    auto* compare = app.add_subcommand("compare", "compare two profile reports: cycles by operation, kernel, ...");
    compare->add_option("BASE", compare_options.base, "the profile report to compare against")->required();
    compare->add_option("NEW", compare_options.changed, "the profile report to compare")->required();
    compare_grouping.add_to(*compare);
    compare->add_flag("--json", compare_options.json, "print one JSON document");

    std::string info_file;
    auto* info = app.add_subcommand("info", "summarize a package");
    info->add_option("FILE", info_file, "package file")->required();

    std::string demo_directory = "qor-package-demo";
    auto* demo = app.add_subcommand("demo", "build, check and profile a demo package, step by step");
    demo->add_option("DIR", demo_directory, "where to write the demo files (default: ./qor-package-demo)");
    std::string demo_seed_text = std::to_string(demo_seed);
    demo->add_option("--seed", demo_seed_text, "another number simulates another run (default: " + demo_seed_text + ")")
        ->check(unsigned_validator<std::uint64_t>("a seed (unsigned 64-bit)"));

    for (auto* subcommand : app.get_subcommands({})) subcommand->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (const auto unknown = unknown_subcommand(app, error)) {
            app.exit(CLI::ParseError(fmt::format("unknown subcommand '{}'", *unknown), CLI::ExitCodes::ExtrasError));
            return exit_usage;
        }
        const int status = app.exit(error);
        return error.get_exit_code() == 0 ? status : exit_usage;
    }

    install_stderr_logger(log_level);

    if (*validate) return run_validate(validate_files, validate_json);
    if (*dump) return run_dump(dump_file, dump_output);
    if (*build) {
        if (build_output.conflicts()) return exit_usage;
        return run_build(build_input, build_output.path, build_output.json);
    }
    if (*image) {
        if (image_output.conflicts()) return exit_usage;
        std::uint32_t tile = 0;
        if (!parse_unsigned(image_tile, tile)) return exit_usage;  // checked by the option's validator
        return run_image(image_file, tile, image_output.path, image_output.json);
    }
    if (*profile) {
        if (profile_output.conflicts()) return exit_usage;
        if (profile_package == "-" && profile_run == "-") {
            print_error("only one input can be standard input");
            return exit_usage;
        }
        std::uint64_t clock_hz = 0;
        if (!parse_unsigned(profile_clock, clock_hz)) return exit_usage;  // checked by the option's validator
        return run_profile(profile_package, profile_run, clock_hz, profile_output.path, profile_output.json);
    }
    if (*report) {
        if (*trace_option) {
            if (report_options.json && report_trace == "-") {
                print_error("--json cannot be combined with --chrome-trace - (both write standard output)");
                return exit_usage;
            }
            report_options.chrome_trace = report_trace;
        }
        if (*tiles_option) report_options.tiles = TileSelection::parse(report_tiles).value();  // checked by its validator
        if (*epochs_option) {
            if (!*trace_option) {
                print_error("--epochs selects the steps of a trace: give it with --chrome-trace");
                return exit_usage;
            }
            report_options.epochs = TileSelection::parse(report_epochs).value();  // checked by its validator
        }
        if (*html_option) {
            if (report_html == "-" && (report_options.json || report_trace == "-")) {
                print_error("--html - cannot be combined with --json or --chrome-trace - (both write standard output)");
                return exit_usage;
            }
            report_options.html = report_html;
        }
        if (*sqlite_option) {
            if (is_standard_stream(report_sqlite)) {
                print_error("--sqlite needs a file name: a database cannot be written to standard output");
                return exit_usage;
            }
            report_options.sqlite = report_sqlite;
        }
        return run_report(report_options);
    }
    if (*stats) {
        stats_grouping.apply(stats_options);
        if (*stats_tiles_option) stats_options.tiles = TileSelection::parse(stats_tiles).value();  // checked by its validator
        return run_stats(stats_options);
    }
    if (*balance_command) {
        balance_options.by = *enumerant_from_name<BalanceBy>(balance_by);
        std::uint64_t rows = 0;
        if (*balance_top_option && parse_unsigned(balance_top, rows)) balance_options.top = rows;
        if (*balance_tiles_option) balance_options.tiles = TileSelection::parse(balance_tiles).value();  // checked by its validator
        return run_balance(balance_options);
    }
    if (*compare) {
        if (compare_options.base == "-" && compare_options.changed == "-") {
            print_error("only one input can be standard input");
            return exit_usage;
        }
        compare_grouping.apply(compare_options);
        return run_compare(compare_options);
    }
    if (*info) return run_info(info_file);
    if (*demo) {
        std::uint64_t seed = 0;
        if (!parse_unsigned(demo_seed_text, seed)) return exit_usage;  // checked by the option's validator
        return run_demo(demo_directory, seed);
    }
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
    int status = exit_failure;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc&) {
        print_error("out of memory");
        return exit_failure;
    } catch (const std::exception& error) {
        print_error(fmt::format("unexpected failure: {}", error.what()));
        return exit_failure;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("standard output", "write failed");
        return exit_failure;
    }
    return status;
}
