// `qor-package simulate`: the raw output of a profiled run of a package, simulated as the
// device runs a bulk-synchronous program (simulate.hpp), for trying scripts and gates without
// a device.
#include <cstdint>
#include <string>
#include <vector>

#include <qor_package/simulate.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/output_options.hpp"

namespace qor_package::cli {

int run_simulate(const std::string& package, const SimulationOptions& options, const std::string& output, bool json) {
    const Reporter reporter(json);
    // The plans stay in the package, decoded one at a time, as profile reads them.
    auto input = load_package(package, reporter);
    if (!input) return reporter.fail(package, input.error());
    auto run = simulate_run(input->view, options);
    if (!run) return reporter.fail(package, run.error());
    if (auto stored = store_bytes(output, *run); !stored) return reporter.fail_output(output, stored.error());
    return reporter.succeed(output);
}

void declare_simulation(Arguments& arguments, SimulationOptions& options) {
    arguments.option("--seed", options.seed,
                     fmt::format("another number simulates another run of the same package (default: {})",
                                 SimulationOptions{}.seed));
    arguments.repeated_option("--slow", options.slow,
                              "make TILE's Compute steps in EPOCHS take FACTOR times as long (700:3-4:2); may be "
                              "given several times",
                              slowdown());
}

namespace {

class Simulate final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("PACKAGE", package_, "package file");
        declare_simulation(arguments, options_);
        output_.declare(arguments, "run output");
    }
    RunFiles files() const override {
        return {.inputs = {{package_, ""}}, .outputs = {output_.named()}, .json = output_.json};
    }
    int run() override {
        if (output_.conflicts()) return exit_usage;
        return run_simulate(package_, options_, output_.path, output_.json);
    }

private:
    std::string package_;
    SimulationOptions options_;
    OutputOptions output_;
};

}  // namespace

const Subcommand simulate_subcommand{"simulate", "write the raw output of a simulated profiled run of a package",
                                     make_command<Simulate>};

}  // namespace qor_package::cli
