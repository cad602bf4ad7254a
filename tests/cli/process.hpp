// Running a program with its standard streams connected to pipes, and scratch directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cli_test {

struct Outcome {
    int status = -1;      // exit status, or -1 when the process died of a signal
    int signal = 0;       // the signal that ended it, if any
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// Runs `program` with `args`, feeding `input` to its standard input (then closing it).
Outcome run_program(const std::string& program, const std::vector<std::string>& args, std::string_view input = {});

// Runs the qor-package binary under test.
inline Outcome run_tool(const std::vector<std::string>& args, std::string_view input = {}) {
    return run_program(QOR_PACKAGE_TOOL, args, input);
}

// A fresh directory under the build tree, removed with the object.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    [[nodiscard]] std::string path(std::string_view name) const { return (root_ / name).string(); }

private:
    std::filesystem::path root_;
};

void write_file(const std::string& path, std::string_view bytes);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::string read_file(const std::string& path);
[[nodiscard]] std::vector<std::uint8_t> bytes_of(std::string_view text);
[[nodiscard]] std::string text_of(const std::vector<std::uint8_t>& bytes);

// Lines of a text, without their newlines.
[[nodiscard]] std::vector<std::string> lines(std::string_view text);

}  // namespace cli_test
