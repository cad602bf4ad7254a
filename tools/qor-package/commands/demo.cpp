// `qor-package demo`: the quick start. Builds, writes and checks a demo package and its
// profile, step by step, with the tool's own subcommands.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "demo.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// A step's heading, out before anything the step prints on either stream.
template <class... Args>
void heading(fmt::format_string<Args...> title, Args&&... args) {
    // The title is a format string checked against its own arguments at compile time, so the arrow
    // and the line end are printed apart from it.
    print_out("\n==> ");
    print_out(title, std::forward<Args>(args)...);
    print_out("\n");
    flush_standard_output();
}

// Builds, writes and checks a demo package and its profile, in `directory`; `simulation`
// chooses the simulated run.
int run_demo(const std::string& directory, const SimulationOptions& simulation) {
    rename_outputs_at_exit(false);  // each step reads what the one before it wrote
    // A directory that is already there is accepted, so the demo can be run again in the same
    // place. mkdir makes only the last component of the path: with "a/b" and no "a" it fails, and
    // the demo ends before any step.
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        print_error(directory, io_error({errno, std::generic_category()}).message());
        return exit_failure;
    }
    // All the files share the directory as given, so "d" makes "d/demo.qpkg". The steps hand
    // results to each other only through these paths.
    const std::string package = directory + "/demo.qpkg";
    const std::string package_json = directory + "/demo.json";
    const std::string run_output = directory + "/run-output.bin";
    const std::string report = directory + "/demo.qprof";
    const std::string trace = directory + "/trace.json";
    const std::string perfetto = directory + "/trace.pftrace";

    heading("building the demo package and writing {}", package);
    const Application app = demo_application();
    // The application built in memory is used for this step alone. Every later step starts from
    // the stored file, so the demo also exercises reading the package back.
    if (auto stored = store_package(app, package); !stored) {
        print_error(package, stored.error().message());
        return exit_failure;
    }

    heading("validating {}", package);
    // From here on a step that fails ends the demo with that step's own exit status. The files
    // written before it stay in the directory, since nothing here removes them.
    if (const int status = run_validate({package}, false); status != exit_ok) return status;

    heading("qor-package info {}", package);
    if (const int status = run_info(package); status != exit_ok) return status;

    heading("writing its JSON form (qor-package dump) to {}", package_json);
    if (const int status = run_dump(package, package_json); status != exit_ok) return status;

    heading("simulating a profiled run (qor-package simulate): raw output in {}", run_output);
    // The simulation options from the command line matter to this step only; the later ones see
    // them through the raw output.
    if (const int status = run_simulate(package, simulation, run_output, false); status != exit_ok) return status;
    print_out("the output bindings back to back, cycle counters in \"profile.cycles\"; the tiles run on one clock\n"
              "and wait for each other at every Synchronization step\n");

    heading("building the profile report (qor-package profile) into {}", report);
    // The raw output is paired with the package it was simulated from, and demo_clock_hz gives the
    // clock rate for the report.
    if (const int status = run_profile(package, run_output, demo_clock_hz, report, false); status != exit_ok) {
        return status;
    }

    heading("qor-package report {}", report);
    if (const int status = run_report({.file = report, .json = false, .chrome_trace = std::nullopt});
        status != exit_ok) {
        return status;
    }

    heading("writing the traces (qor-package report --chrome-trace, --perfetto) to {} and {}", trace, perfetto);
    // The same report file is read a second time, now with both trace paths set. The designated
    // initializers must follow the order in which the members are declared.
    if (const int status = run_report({.file = report, .json = false, .chrome_trace = trace, .perfetto = perfetto});
        status != exit_ok) {
        return status;
    }

    // The names line up whatever the directory is called.
    const std::size_t width = std::max({package.size(), package_json.size(), run_output.size(), report.size(),
                                        trace.size(), perfetto.size()});
    // Each "{:<{}}" takes two arguments, the path and the width to pad it to, so width follows
    // every path. With the directory "d" the longest path is "d/run-output.bin", 16 characters,
    // and "d/demo.qpkg", 11 characters, gets 5 spaces. A line added here needs its path in the
    // maximum above as well.
    print_out(
        "\nwrote:\n"
        "  {:<{}} the package\n"
        "  {:<{}} its JSON form (qor-package build turns it back into the same package)\n"
        "  {:<{}} the raw output of a simulated profiled run\n"
        "  {:<{}} the profile report\n"
        "  {:<{}} the trace of the profile\n"
        "  {:<{}} the same in Perfetto's own format\n"
        "open a trace at https://ui.perfetto.dev (Open trace file), the JSON one in chrome://tracing (Load) too\n",
        package, width, package_json, width, run_output, width, report, width, trace, width, perfetto, width);
    return exit_ok;
}

class Demo final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("DIR", directory_, "where to write the demo files (default: ./qor-package-demo)", false);
        declare_simulation(arguments, simulation_);
    }
    // Writes only files of its own, in a directory of its own.
    RunFiles files() const override { return {}; }
    int run() override { return run_demo(directory_, simulation_); }

private:
    // Stays in force when DIR is not given. The help text of DIR spells out the same name, so the
    // two change together.
    std::string directory_ = "qor-package-demo";
    SimulationOptions simulation_;
};

}  // namespace

const Subcommand demo_subcommand{"demo", "build, check and profile a demo package, step by step", make_command<Demo>};

}  // namespace qor_package::cli
