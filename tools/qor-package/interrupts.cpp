#include "interrupts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <array>
#include <atomic>
#include <cerrno>

namespace qor_package::cli::interrupts {

namespace {

// Lock-free tables: a slot is claimed by a compare-and-swap of its key from empty, released
// by storing empty. A handler may run between any two stores, so every slot it reads is
// either empty or complete (a mapping's key, its start, is stored last).
constexpr int pending_slots = 16;
constexpr int mapping_slots = 16;

std::array<std::atomic<const char*>, pending_slots> pending_files{};

struct Mapping {
    std::atomic<std::uintptr_t> begin{0};  // 0: free
    std::atomic<std::uintptr_t> end{0};
    std::atomic<const char*> stderr_text{nullptr};
    std::atomic<std::size_t> stderr_size{0};
    std::atomic<const char*> stdout_text{nullptr};
    std::atomic<std::size_t> stdout_size{0};
    std::atomic<int> exit_status{1};
};
std::array<Mapping, mapping_slots> mappings{};

// A claim in progress: a begin no real mapping has.
constexpr std::uintptr_t claimed = 1;

void write_all(int fd, const char* text, std::size_t size) noexcept {
    while (size > 0) {
        const ::ssize_t put = ::write(fd, text, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        text += put;
        size -= static_cast<std::size_t>(put);
    }
}

void remove_pending_files() noexcept {
    for (auto& slot : pending_files) {
        if (const char* path = slot.load(); path != nullptr) ::unlink(path);
    }
}

// Ends the process by `signal` itself, with its default action, once the handler returns.
void die_by(int signal) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);  // blocked while the handler runs: delivered as it returns
}

void on_stop(int signal) {
    const int saved_errno = errno;
    remove_pending_files();
    die_by(signal);
    errno = saved_errno;
}

void on_bus_error(int signal, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (const Mapping& mapping : mappings) {
        const std::uintptr_t begin = mapping.begin.load();
        if (begin <= claimed || address < begin || address >= mapping.end.load()) continue;
        // Nothing buffered by stdio is flushed: the fault may have come from inside stdio
        // (dump writes segment data from the mapping), whose lock would then be held.
        // Commands flush standard output after each line they print, so none is lost.
        remove_pending_files();
        write_all(STDOUT_FILENO, mapping.stdout_text.load(), mapping.stdout_size.load());
        write_all(STDERR_FILENO, mapping.stderr_text.load(), mapping.stderr_size.load());
        ::_exit(mapping.exit_status.load());
    }
    remove_pending_files();
    die_by(signal);  // a fault of the tool's own: the usual crash, at the same instruction
}

}  // namespace

void install() {
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    ::sigemptyset(&stop.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
        // A signal ignored when the tool started (nohup, a shell's background job) stays ignored.
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &stop, nullptr);
    }
    struct sigaction bus {};
    bus.sa_sigaction = on_bus_error;
    bus.sa_flags = SA_SIGINFO;
    ::sigemptyset(&bus.sa_mask);
    ::sigaction(SIGBUS, &bus, nullptr);
}

PendingFile::PendingFile(const char* path) noexcept : slot_(-1) {
    for (int i = 0; i < pending_slots; ++i) {
        const char* empty = nullptr;
        if (pending_files[i].compare_exchange_strong(empty, path)) {
            slot_ = i;
            return;
        }
    }
}

PendingFile::~PendingFile() {
    if (slot_ >= 0) pending_files[slot_].store(nullptr);
}

WatchedMapping::WatchedMapping(std::span<const std::uint8_t> bytes, std::string stderr_text, std::string stdout_text,
                               int exit_status, const MappedFile* file)
    : stderr_text_(std::move(stderr_text)), stdout_text_(std::move(stdout_text)), exit_status_(exit_status), slot_(-1) {
    if (file != nullptr && file->descriptor() >= 0) {
        descriptor_ = ::fcntl(file->descriptor(), F_DUPFD_CLOEXEC, 0);
        version_ = file->version();
    }
    if (bytes.empty()) return;
    for (int i = 0; i < mapping_slots; ++i) {
        Mapping& mapping = mappings[i];
        std::uintptr_t free = 0;
        if (!mapping.begin.compare_exchange_strong(free, claimed)) continue;
        const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
        mapping.end.store(begin + bytes.size());
        mapping.stderr_text.store(stderr_text_.c_str());
        mapping.stderr_size.store(stderr_text_.size());
        mapping.stdout_text.store(stdout_text_.c_str());
        mapping.stdout_size.store(stdout_text_.size());
        mapping.exit_status.store(exit_status);
        mapping.begin.store(begin);
        slot_ = i;
        return;
    }
}

namespace {

struct ChangedInput {
    std::string stderr_text;
    std::string stdout_text;
    int exit_status = 1;
};
std::optional<ChangedInput> first_changed_input;

}  // namespace

WatchedMapping::~WatchedMapping() {
    if (slot_ >= 0) mappings[slot_].begin.store(0);
    if (descriptor_ < 0) return;
    if (!version_.still(descriptor_) && !first_changed_input) {
        first_changed_input = ChangedInput{std::move(stderr_text_), std::move(stdout_text_), exit_status_};
    }
    ::close(descriptor_);
}

std::optional<int> report_changed_input() {
    if (!first_changed_input) return std::nullopt;
    std::fflush(stdout);  // what the command printed first
    write_all(STDOUT_FILENO, first_changed_input->stdout_text.data(), first_changed_input->stdout_text.size());
    write_all(STDERR_FILENO, first_changed_input->stderr_text.data(), first_changed_input->stderr_text.size());
    return first_changed_input->exit_status;
}

}  // namespace qor_package::cli::interrupts
