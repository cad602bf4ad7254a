// `qor-package info`: what a package holds, at a glance, a section at a time.
#include <string>

#include <qor_package/export/json_writer.hpp>
#include <qor_package/export/package_info.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

// Prints either form from the same loaded view. `jobs` goes to the load alone; the printing does
// not depend on it.
int run_info(const std::string& file, unsigned jobs, bool json) {
    const Reporter reporter(json);
    auto package = load_package(file, reporter, exit_failure, jobs);
    if (!package) return reporter.fail(file, package.error());
    // Created only after the load has succeeded, so a package that fails to load leaves no part of
    // a report on standard output.
    StdoutSink out;
    if (json) {
        JsonWriter json_out(out, JsonWriter::Style::pretty);
        write_package_info_json(package->view, display_path(file), json_out);
        // Ends the JSON document, so it has to come after everything written through json_out.
        json_out.finish();
    } else {
        write_package_info(package->view, display_path(file), out);
        flush_standard_output();
    }
    return exit_ok;
}

namespace {

class Info final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("FILE", file_, "package file");
        arguments.flag("--json", json_, "print every section as one JSON document, each list whole");
        jobs_.declare(arguments);
    }
    // No outputs are named because both forms go to standard output and no option takes an output
    // path.
    RunFiles files() const override { return {.inputs = {{file_, ""}}, .outputs = {}, .json = json_}; }
    int run() override { return run_info(file_, jobs_.count(), json_); }

private:
    std::string file_;
    bool json_ = false;
    JobsOption jobs_;
};

}  // namespace

const Subcommand info_subcommand{"info", "summarize a package", make_command<Info>};

}  // namespace qor_package::cli
