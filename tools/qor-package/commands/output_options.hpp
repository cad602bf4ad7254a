// The output file of a command that writes one (-o), and its --json status line; the forms a
// table command prints in.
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

// How a table command prints: its table, --json or --csv (which exclude each other).
struct OutputForm {
    bool json = false;
    bool csv = false;

    void declare(Arguments& arguments, const std::string& json_description = "print one JSON document") {
        arguments.flag("--json", json, json_description);
        arguments.flag("--csv", csv, "print the rows as CSV, a header line first");
        arguments.exclusive("--csv", "--json");
    }
};

}  // namespace qor_package::cli
