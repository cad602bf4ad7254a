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
//   any other SIGBUS ends the process as before.
// Both tables are fixed in size (a command writes a few outputs and maps a few inputs); an
// entry that finds no room is not registered, which only loses the clean-up for it.
//
//   interrupts::install();                                   // once, first thing in main
//   interrupts::PendingFile pending(temporary.c_str());      // while the temporary exists
//   interrupts::WatchedMapping watched(file.bytes(), "qor-package: error: ...\n");
#pragma once

#include <cstdint>
#include <span>
#include <string>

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
// `exit_status`.
// The texts are complete lines, formatted in advance: nothing can be formatted in a handler.
class WatchedMapping {
public:
    WatchedMapping(std::span<const std::uint8_t> bytes, std::string stderr_text, std::string stdout_text = {},
                   int exit_status = 1);
    ~WatchedMapping();
    WatchedMapping(const WatchedMapping&) = delete;
    WatchedMapping& operator=(const WatchedMapping&) = delete;

private:
    std::string stderr_text_;
    std::string stdout_text_;
    int slot_;
};

}  // namespace qor_package::cli::interrupts
