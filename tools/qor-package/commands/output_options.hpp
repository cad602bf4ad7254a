// The output file of a command that writes one (-o), and its --json status line.
#pragma once

#include <fmt/format.h>

#include <string>

#include "command_line.hpp"
#include "commands/command.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

struct OutputOptions {
    std::string path;
    bool json = false;

    void declare(Arguments& arguments, const char* what) {
        arguments.required_option("-o,--output", path, fmt::format("{} to write (- for standard output)", what));
        arguments.flag("--json", json, "report the outcome as one JSON object");
    }
    [[nodiscard]] NamedFile named() const { return {path, "-o"}; }
    // With -o -, the output itself is standard output: a status line would corrupt it.
    [[nodiscard]] bool conflicts() const {
        if (!json || path != "-") return false;
        print_error("--json cannot be combined with -o - (both write standard output)");
        return true;
    }
};

}  // namespace qor_package::cli
