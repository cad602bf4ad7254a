#include "file_clash.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <qor_package/files.hpp>

#include "command_support.hpp"

namespace qor_package::cli {

namespace {

struct Identified {
    FileIdentity identity;
    const NamedFile* file;
};

// The identity of a file that a clash could destroy: a regular file, or an output yet to be
// made. Inputs that do not exist cannot be destroyed.
std::optional<FileIdentity> identity_of(const NamedFile& file, bool output) {
    auto identity = is_standard_stream(file.path) ? FileIdentity::of_descriptor(output ? STDOUT_FILENO : STDIN_FILENO)
                                                  : FileIdentity::of(file.path);
    // A missing output is kept, unlike a missing input, so that it can still be compared with the
    // other outputs.
    if (!identity || (identity->exists() && !identity->regular) || (!output && !identity->exists())) {
        return std::nullopt;
    }
    return std::move(*identity);
}

std::vector<Identified> identified(const std::vector<NamedFile>& files, bool output) {
    std::vector<Identified> found;
    for (const NamedFile& file : files) {
        if (auto identity = identity_of(file, output)) found.push_back({std::move(*identity), &file});
    }
    return found;
}

std::string shown(const NamedFile& file, bool output) {
    const std::string path = display_path(file.path, output);
    if (file.option.empty() || is_standard_stream(file.path)) return path;
    return fmt::format("{} ({})", path, file.option);
}

}  // namespace

std::optional<FileClash> clashing_files(const RunFiles& files) {
    const std::vector<Identified> inputs = identified(files.inputs, false);
    const auto is_input = [&](const Identified& output) {
        return std::find_if(inputs.begin(), inputs.end(),
                            [&](const Identified& input) { return input.identity == output.identity; });
    };
    const std::vector<Identified> outputs = identified(files.outputs, true);
    for (auto output = outputs.begin(); output != outputs.end(); ++output) {
        if (const auto input = is_input(*output); input != inputs.end()) {
            return FileClash{output->file->path,
                             {fmt::format("output {} is also the input {}", shown(*output->file, true),
                                          shown(*input->file, false)),
                              ToolRule::output_is_an_input}};
        }
        for (auto earlier = outputs.begin(); earlier != output; ++earlier) {
            if (earlier->identity != output->identity) continue;
            return FileClash{output->file->path,
                             {fmt::format("output {} is also the output {}", shown(*output->file, true),
                                          shown(*earlier->file, true)),
                              ToolRule::output_named_twice}};
        }
    }
    // Every command prints on standard output (a summary, a status line): it is an output of
    // every run, redirected onto an input by `>`, `>>` or `1<>` as well. An output named by a
    // path that is standard output (/dev/stdout) is standard output, not a second output.
    const std::vector<NamedFile> standard_output{{"-", ""}};
    if (const auto printed = identified(standard_output, true); !printed.empty()) {
        if (const auto input = is_input(printed.front()); input != inputs.end()) {
            return FileClash{"-",
                             {fmt::format("output standard output is also the input {}", shown(*input->file, false)),
                              ToolRule::output_is_an_input}};
        }
    }
    return std::nullopt;
}

}  // namespace qor_package::cli
