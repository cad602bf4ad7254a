// A subcommand of qor-package: the options it takes and what it does with them. Each lives
// in a file of this folder and has its line in commands.def.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "command_line.hpp"

namespace qor_package::cli {

class Command {
public:
    virtual ~Command() = default;
    // Declares the options and arguments, bound to the members that receive their values.
    virtual void declare(Arguments& arguments) = 0;
    // Runs with the values given: the process exit status (commands.hpp).
    virtual int run() = 0;
};

struct Subcommand {
    std::string_view name;
    std::string_view description;  // its line in --help
    std::unique_ptr<Command> (*make)();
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
