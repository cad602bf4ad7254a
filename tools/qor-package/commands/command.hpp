// A subcommand of qor-package: the options it takes and what it does with them. Each lives
// in a file of this folder and has its line in commands.def.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"

namespace qor_package::cli {

// A file that a command reads or writes, and the option that named it ("" for an argument).
struct NamedFile {
    std::string path;
    std::string_view option;
};

// The files of a run. main refuses a run whose output is one of its inputs, or that names one
// output twice, before the command reads anything (file_clash.hpp).
struct RunFiles {
    std::vector<NamedFile> inputs;
    std::vector<NamedFile> outputs;
    bool json = false;  // the run reports with --json status lines
};

class Command {
public:
    virtual ~Command() = default;
    // Declares the options and arguments, bound to the members that receive their values.
    virtual void declare(Arguments& arguments) = 0;
    // The files that run() would read and write, with the values given.
    [[nodiscard]] virtual RunFiles files() const = 0;
    // Runs with the values given: the process exit status (commands.hpp).
    virtual int run() = 0;
};

struct Subcommand {
    std::string_view name;
    std::string_view description;  // its line in --help
    std::unique_ptr<Command> (*make)();
    // What its exit statuses mean, at the end of its --help and in the manual.
    std::string_view exit_status = "0 done, 1 an input or an output failed, 2 a usage error";
};

template <class C>
std::unique_ptr<Command> make_command() {
    return std::make_unique<C>();
}

// Every subcommand, in the order --help lists them.
[[nodiscard]] std::span<const Subcommand* const> subcommands();

#define QOR_PACKAGE_SUBCOMMAND(name) extern const Subcommand name##_subcommand;
#include "commands/commands.def"
#undef QOR_PACKAGE_SUBCOMMAND

}  // namespace qor_package::cli
