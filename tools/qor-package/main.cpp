// qor-package: the command-line tool of qor_package. This file only dispatches: each
// subcommand lives in a file of commands/, listed in commands/commands.def.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "command_line.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "file_clash.hpp"
#include "interrupts.hpp"
#include "terminal.hpp"
#include "tool.hpp"

namespace {

using namespace qor_package;
using namespace qor_package::cli;

int run(int argc, char** argv) {
    Tool tool;
    const auto chosen = tool.line().parse(argc, argv);
    if (!chosen) return chosen.error();
    Command& command = tool.command(*chosen);
    if (const RunFiles files = command.files(); auto clash = clashing_files(files)) {
        // A status line would go onto the very input that standard output is: the refusal
        // then goes to stderr alone.
        Reporter(files.json && !is_standard_stream(clash->output)).refuse(clash->output, clash->refusal);
        return exit_usage;
    }
    install_stderr_logger(tool.log_level());
    rename_outputs_at_exit(true);
    return command.run();
}

}  // namespace

int main(int argc, char** argv) {
    interrupts::install();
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
    if (const std::error_code error = standard_output_error()) {
        print_error("standard output", io_error(error).message());
        status = exit_failure;
    }
    // An input that changed under the command makes its results wrong: none is put in place.
    if (const auto changed = interrupts::report_changed_input()) {
        abandon_outputs();
        return *changed;
    }
    // Last: every output complete, its file synced, only the renames left.
    if (const auto failed = finish_outputs()) {
        print_error(failed->first, io_error(failed->second).message());
        status = exit_failure;
    }
    return status;
}
