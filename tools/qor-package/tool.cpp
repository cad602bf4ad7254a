/*
 * Builds the tool's command line and its version text. The constructor sets up the global options
 * first, then walks subcommands() once, making each command object and letting it declare its
 * options on its own entry of the line. The version text is handed to the line as a function and
 * compares what the tool was compiled with to what the library reports at run time.
 */
#include "tool.hpp"

#include <fmt/format.h>

#include <qor_package/export/versions.hpp>
#include <qor_package/version.hpp>

namespace qor_package::cli {

namespace {

constexpr std::string_view tool_footer =
    "FILE arguments take - for standard input, -o - writes standard output.\n"
    "Exit status: 0 done, 1 an input or an output failed, 2 a usage error; a command's help\n"
    "says what else its statuses mean. qor-package help COMMAND shows a command's help.\n"
    "Start with: qor-package demo";

}  // namespace

Tool::Tool() : line_(fmt::format("qor-package: {}", tool_summary), std::string(tool_footer)) {
    line_.version_flag(version_text);
    // The option is given the member itself, which already holds `off`, the level when the option
    // is not used.
    line_.tool().option("--log-level", log_level_, "show the library's log events on stderr",
                        one_of<log::LevelFilter>({{"off", log::LevelFilter::off},
                                                  {"error", log::LevelFilter::error},
                                                  {"warn", log::LevelFilter::warn},
                                                  {"info", log::LevelFilter::info},
                                                  {"debug", log::LevelFilter::debug},
                                                  {"trace", log::LevelFilter::trace}}));
    for (const Subcommand* subcommand : subcommands()) {
        // Pushed in the order of subcommands(), which command(index) relies on; the unique_ptr
        // keeps each command at its address when the vector grows.
        commands_.push_back(subcommand->make());
        Arguments& arguments =
            line_.add_subcommand(std::string(subcommand->name), std::string(subcommand->description),
                                 fmt::format("Exit status: {}.", subcommand->exit_status));
        commands_.back()->declare(arguments);
    }
}

std::string version_text() {
    // A program linked against a shared library of another version says so.
    const std::string_view library = version_string();
    // Empty when both versions match, so the library's line then ends right after its number.
    const std::string built_with =
        library == QOR_PACKAGE_VERSION_STRING ? std::string() : " (the tool was built with " QOR_PACKAGE_VERSION_STRING ")";
    // The second line takes two arguments, the library's version and the note; the last line has
    // no newline.
    return fmt::format(
        "qor-package {}\n"
        "qor_package  {}{}\n"
        "Cap'n Proto  {}\n"
        "SQLite       {}\n"
        "zlib         {}",
        QOR_PACKAGE_VERSION_STRING, library, built_with, capnp_version_string(), sqlite_library_version(), zlib_library_version());
}

}  // namespace qor_package::cli
