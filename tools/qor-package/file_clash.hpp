// The refusal of a run that would write over one of its own inputs, or write one file twice:
// an output replaces its target only once it is complete, so the run would read its input
// whole and then destroy it (a run's raw output cannot be made again), or lose one of two
// outputs. Files are compared by device and inode, whatever the paths that name them; a
// standard stream redirected from or to a file is that file. Standard output is an output of
// every run, named or not.
#pragma once

#include <optional>
#include <string>

#include "commands/command.hpp"
#include "tool_rule.hpp"

namespace qor_package::cli {

struct FileClash {
    std::string output;  // the path of the output refused
    ToolRefusal refusal;
};

// "output ./p.qpkg (-o) is also the input p.qpkg" (output_is_an_input), "output t.db
// (--chrome-trace) is also the output t.db (--sqlite)" (output_named_twice), "output standard
// output is also the input run.qprof" (stdout redirected onto it: `output` is then "-"), or
// nothing.
// Devices and pipes are written in place and may be named as often as one likes; a file that
// cannot be examined is left to the command, which says why.
[[nodiscard]] std::optional<FileClash> clashing_files(const RunFiles& files);

}  // namespace qor_package::cli
