// `qor-package profile`: the profile report of a profiled run's raw output.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include <qor_package/simulate.hpp>

#include <qor_package/export/analysis_tables.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "commands/output_options.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// What suggests that the run's output is not a run of this package, though it pairs: the
// format accepts bytes beyond the outputs, and counters that read 0.
void warn_of_foreign_output(const PackageView& package, std::uint64_t size, const ProfiledRun& run,
                            const std::string& run_output) {
    const std::string shown = escape_control(display_path(run_output));
    const auto expected = run_output_size(package.records().outputs);
    if (expected && *expected != size) {
        print_warning(fmt::format("{} holds {} bytes, where the package's outputs take {}: is it the output of a run "
                                  "of this package?",
                                  shown, size, *expected));
    }
    const auto tiles = run.tiles_without_readings();
    if (!tiles.empty()) {
        print_warning(fmt::format("{}: every cycle counter reading of {} {} is 0: {}", shown, tiles.size(),
                                  tiles.size() == 1 ? "tile" : "tiles",
                                  tile_ranges({tiles.begin(), tiles.end()})));
    }
}

}  // namespace

int run_profile(const std::string& package, const std::string& run_output, std::uint64_t clock_hz,
                const std::string& output, bool json, unsigned jobs) {
    const Reporter reporter(json);
    // The plans stay in the package (checked on `jobs` threads as it opens), each decoded once
    // as the report is encoded into its message: the message is then the only thing of the
    // report's size held.
    auto input = load_package(package, reporter, exit_failure, jobs);
    if (!input) return reporter.fail(package, input.error());
    auto raw = load_input(run_output);
    if (!raw) return reporter.fail(run_output, raw.error());
    auto run = ProfiledRun::pair(input->view, raw->bytes(), clock_hz);
    if (!run) return reporter.fail(run_output, run.error());
    warn_of_foreign_output(input->view, raw->bytes().size(), *run, run_output);
    auto message = run->encode();
    if (!message) return reporter.fail(output, message.error());
    if (auto stored = store_report(*message, output); !stored) return reporter.fail_output(output, stored.error());
    return reporter.succeed(output);
}

namespace {

class Profile final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("FILE", package_, "package file");
        arguments.argument("RUN_OUTPUT", run_output_, "raw output of the run");
        arguments.required_option("--clock-hz", clock_hz_, "device clock rate in hertz");
        output_.declare(arguments, "report file");
        jobs_.declare(arguments);
    }
    RunFiles files() const override {
        return {.inputs = {{package_, ""}, {run_output_, ""}}, .outputs = {output_.named()}, .json = output_.json};
    }
    int run() override {
        if (output_.conflicts()) return exit_usage;
        if (package_ == "-" && run_output_ == "-") {
            print_error("only one input can be standard input");
            return exit_usage;
        }
        return run_profile(package_, run_output_, clock_hz_, output_.path, output_.json, jobs_.count());
    }

private:
    std::string package_;
    std::string run_output_;
    std::uint64_t clock_hz_ = 0;
    OutputOptions output_;
    JobsOption jobs_;
};

}  // namespace

const Subcommand profile_subcommand{"profile", "build the profile report of a profiled run's raw output",
                                    make_command<Profile>};

}  // namespace qor_package::cli
