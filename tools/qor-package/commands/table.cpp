/*
 * Builds the list of commands from commands.def, joining each name to _subcommand; the array is
 * static, so the returned span stays valid.
 */
#include "commands/command.hpp"

namespace qor_package::cli {

std::span<const Subcommand* const> subcommands() {
    static constexpr const Subcommand* table[] = {
#define QOR_PACKAGE_SUBCOMMAND(name) &name##_subcommand,
#include "commands/commands.def"
#undef QOR_PACKAGE_SUBCOMMAND
    };
    return table;
}

}  // namespace qor_package::cli
