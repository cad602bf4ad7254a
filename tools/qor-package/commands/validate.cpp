// `qor-package validate`: reads and validates packages, one line (or JSON object) per file.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

// A failed file does not stop the loop: the remaining files are still read, and one failure is
// enough to make the result exit_failure. An empty list gives exit_ok.
int run_validate(const std::vector<std::string>& files, bool json, unsigned jobs) {
    int status = exit_ok;
    const Reporter reporter(json);
    for (const std::string& file : files) {
        auto package = load_package(file, reporter, exit_failure, jobs);
        if (json) {
            StdoutSink out;
            if (package) {
                write_status_line(out, file, nullptr);
            } else {
                // The status line takes a pointer to a Failure, so the load error is copied into a
                // local that outlives the call. A null pointer, as in the branch above, is what
                // reports success.
                const Failure failure{package.error().error};
                write_status_line(out, file, &failure, package.error().hint);
            }
        } else if (package) {
            print_out("{}: ok\n", escape_control(file));
        } else {
            const InputFailure& failure = package.error();
            print_out("{}: error: {}\n", escape_control(file), escape_control(with_hint(failure.error.message(), failure.hint)));
        }
        // Flushed once per file, so that a reader on a pipe sees this result before the next
        // package, which may take long to load.
        flush_standard_output();
        if (!package) status = exit_failure;
    }
    return status;
}

namespace {

class Validate final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.flag("--json", json_, "one JSON object per file (JSON Lines)");
        jobs_.declare(arguments);
        arguments.arguments("FILE", files_, "package files");
    }
    RunFiles files() const override {
        RunFiles used{.inputs = {}, .outputs = {}, .json = json_};
        // Listing the packages as inputs lets clashing_files compare them with standard output,
        // which a shell may have redirected onto one of them.
        for (const std::string& file : files_) used.inputs.push_back({file, ""});
        return used;
    }
    int run() override { return run_validate(files_, json_, jobs_.count()); }

private:
    std::vector<std::string> files_;
    bool json_ = false;
    JobsOption jobs_;
};

}  // namespace

const Subcommand validate_subcommand{"validate", "read and validate packages (- for standard input)",
                                     make_command<Validate>};

}  // namespace qor_package::cli
