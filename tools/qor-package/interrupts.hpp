// What the tool does when it is stopped, or when an input changes under it.
//
// Two process-wide tables, read by signal handlers and so written with atomic stores only:
// - the named temporary files of outputs being written (most have no name until they are
//   complete, and a kill leaves nothing of them). SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE
//   and SIGXFSZ (a file size limit reached) remove them before the process ends by that same
//   signal (its usual exit status), so a stopped export leaves no temporary file beside its
//   target and the older output as it was;
// - the mapped inputs. Reading a page of a mapped file that has shrunk since it was mapped
//   raises SIGBUS. When the faulting address lies in a registered mapping, the process prints
//   the message registered with it, removes its temporary files and exits with status 1;
//   any other SIGBUS ends the process as before. A mapped input that changed otherwise is
//   found by fstat once the command is done with it, and fails the run the same way.
// Both tables are fixed in size (a command writes a few outputs and maps a few inputs); an
// entry that finds no room is not registered, which only loses the clean-up for it.
//
//   interrupts::install();                                   // once, first thing in main
//   interrupts::PendingFile pending(temporary.c_str());      // while the temporary exists
//   interrupts::WatchedMapping watched(file.bytes(), "qor-package: error: ...\n");
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <qor_package/files.hpp>

namespace qor_package::cli::interrupts {

// Installs the handlers. Safe to call more than once.
void install();

// Registers `path` (which must outlive the object) as a temporary file to remove on a stop.
class PendingFile {
public:
    explicit PendingFile(const char* path) noexcept;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

private:
    int slot_;
};

// Registers the bytes of a mapped input: SIGBUS inside them writes `stderr_text` to stderr and
// `stdout_text` (may be empty) to standard output, removes the pending files and exits with
// `exit_status`. Given the mapped `file`, the watch also compares it with the version it was
// mapped as when the watch ends (the command is done with it): a file changed in any other way
// (rewritten in place at the same size, grown) is kept as the run's failure, which main
// reports with the same texts and status (changed_input).
// The texts are complete lines, formatted in advance: nothing can be formatted in a handler.
class WatchedMapping {
public:
    WatchedMapping(std::span<const std::uint8_t> bytes, std::string stderr_text, std::string stdout_text = {},
                   int exit_status = 1, const MappedFile* file = nullptr);
    ~WatchedMapping();
    WatchedMapping(const WatchedMapping&) = delete;
    WatchedMapping& operator=(const WatchedMapping&) = delete;

private:
    std::string stderr_text_;
    std::string stdout_text_;
    int exit_status_;
    int slot_;
    int descriptor_ = -1;  // a duplicate of the mapped file's, for the comparison at the end
    FileVersion version_;
};

// The first watched input found changed when its watch ended: writes its texts, and gives its
// exit status; nothing when no input changed.
[[nodiscard]] std::optional<int> report_changed_input();

}  // namespace qor_package::cli::interrupts
