// The whole command line of qor-package: its own options, every subcommand with its options
// and footer, `help` and --version. One definition makes --help, `qor-package help CMD`, the
// manual page and the shell completion (manual.cpp), so none of them can tell another story.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <qor_package/log.hpp>

#include "command_line.hpp"
#include "commands/command.hpp"

namespace qor_package::cli {

// What the tool is, for --help's first line and the manual's NAME.
inline constexpr std::string_view tool_summary =
    "inspect, check, convert and profile application packages of the tiled accelerator";

class Tool {
public:
    Tool();
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    [[nodiscard]] CommandLine& line() { return line_; }
    [[nodiscard]] const CommandLine& line() const { return line_; }
    // The subcommand at `index` (in the order of subcommands()), with the values parsed.
    [[nodiscard]] Command& command(std::size_t index) { return *commands_[index]; }
    [[nodiscard]] log::LevelFilter log_level() const { return log_level_; }

private:
    CommandLine line_;
    std::vector<std::unique_ptr<Command>> commands_;
    log::LevelFilter log_level_ = log::LevelFilter::off;
};

// The text of `qor-package version` and --version: the tool's, the library's and those of the
// libraries it draws on, one a line.
[[nodiscard]] std::string version_text();

}  // namespace qor_package::cli
