// What the tool shows on a terminal: escaping of texts that came from files, the progress
// line of long operations, error lines and the stderr subscriber of the library's log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <qor_package/files.hpp>
#include <qor_package/log.hpp>

namespace qor_package::cli {

// Control characters (C0, DEL, C1) and bytes that are not valid UTF-8 become \xNN (C1
// characters \u{NN}); everything else, valid UTF-8 included, passes unchanged.
[[nodiscard]] std::string escape_control(std::string_view text);

// One line on stderr: "qor-package: error: <subject>: <message>" (subject escaped;
// the message is escaped too, since it can quote names from a file).
void print_error(std::string_view subject, std::string_view message);
// "qor-package: error: <message>", for failures that concern no file.
void print_error(std::string_view message);
// That line, newline included, as a text to write later.
[[nodiscard]] std::string error_line(std::string_view message);
// "qor-package: warning: <message>".
void print_warning(std::string_view message);

[[nodiscard]] bool stderr_is_terminal();

// The width that tables on standard output fit: COLUMNS when it holds a number of columns
// (as shells set it, and as a user may to choose one), else the terminal's when standard output
// is one, else none (a file or a pipe gets tables whole).
[[nodiscard]] std::optional<std::size_t> output_columns();

// A progress line on stderr for operations that take a while: shown only when stderr is a
// terminal and the operation has been running for a moment, redrawn a few times a second
// and erased when the operation ends. Does nothing at all when stderr is not a terminal.
class Progress {
public:
    // `total` of 0 means the amount is not known: only the label is shown.
    Progress(std::string label, std::uint64_t total, bool bytes = true);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::uint64_t done) {
        if (active_ && (done - last_checked_ >= check_every_ || done == total_)) redraw(done);
    }
    // Shows the label at once (before an operation that reports no progress of its own).
    void announce();
    void finish();

private:
    void redraw(std::uint64_t done);

    std::string label_;
    std::uint64_t total_;
    bool bytes_;
    bool active_;
    bool shown_ = false;
    std::uint64_t last_checked_ = 0;
    std::uint64_t check_every_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// A progress line behind a progress callback of the library or an exporter: drawn from the
// first call on, which tells the total, and erased once the callback and its copies are gone.
// Empty when stderr is not a terminal, so that the work skips its calls.
[[nodiscard]] ProgressCallback progress_line(std::string label, bool bytes = true);

// Installs a subscriber that prints every enabled event on stderr as one line:
// "qor-package: INFO reading application package tiles=16 compiler=\"0.1.0\"".
void install_stderr_logger(log::LevelFilter filter);

}  // namespace qor_package::cli
