// --jobs N: the threads a command may use, by default as many as the cores the process may run
// on. What a command writes is the same whatever N; --jobs 1 runs it on one thread.
#pragma once

#include <cstdint>
#include <optional>

#include <qor_package/ordered_jobs.hpp>

#include "command_line.hpp"

namespace qor_package::cli {

struct JobsOption {
    std::optional<std::uint32_t> given;

    void declare(Arguments& arguments) {
        arguments.option("--jobs", given, "threads to use (default: the cores available; 1: a single thread)",
                         whole_number<std::uint32_t>(1));
    }
    [[nodiscard]] unsigned count() const { return given ? *given : available_cores(); }
};

}  // namespace qor_package::cli
