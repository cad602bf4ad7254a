/*
 * Runs a program with its three standard streams on pipes, feeds it the input while collecting
 * both outputs through one poll loop, and waits for it once both outputs have closed. A program
 * that fails or is killed is reported in the Outcome, whereas a failed spawn throws. The remaining
 * helpers make and remove a scratch directory, move whole files to and from memory, and convert
 * between bytes, text and lines.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; it is passed on so that the child gets the same
// environment.
extern char** environ;

namespace cli_test {

namespace {

// A value of -1 marks an end as closed. There is no destructor, so run_program closes the ends
// through close_fd.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps the child from inheriting the parent's ends. If it held in.write
        // itself, it would never see the end of its input. The copies made by dup2 do not carry
        // the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
        read = fds[0];
        write = fds[1];
    }
};

// Resetting to -1 makes a second call harmless and takes the descriptor out of the poll loop.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Outcome run_program(const std::string& program, const std::vector<std::string>& args, std::string_view input) {
    // A test must not die of SIGPIPE when the program exits without reading its input.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in;
    Pipe out;
    Pipe err;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

    // The pointers refer to the strings of program and args, which outlive the spawn; the list
    // must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so the message below uses
    // spawned.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: while it holds a write end, reading
    // that pipe never reaches end of file and the loop would not finish.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (spawned != 0) {
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawned));
    }

    Outcome outcome;
    std::size_t fed = 0;
    // With nothing to send, the child sees end of input at once.
    if (input.empty()) close_fd(in.write);
    std::array<char, 65536> buffer{};
    while (out.read >= 0 || err.read >= 0) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            if (fd >= 0) fds[count++] = {fd, events, 0};
        };
        // Both outputs are watched together, because reading one to its end first would stall a
        // child that had filled the other.
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        watch(in.write, POLLOUT);
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::strerror(errno));
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Any event counts, hang-up and error included; the read or write that follows then
            // finds the end or the failure and closes the descriptor.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write) {
                const ::ssize_t put = ::write(in.write, input.data() + fed, input.size() - fed);
                if (put < 0) {
                    close_fd(in.write);  // the program closed its input
                    continue;
                }
                // A write may take only part of the input, so fed marks where the next one starts.
                // Closing after the last byte gives the child its end of input.
                fed += static_cast<std::size_t>(put);
                if (fed == input.size()) close_fd(in.write);
                continue;
            }
            int& fd = fds[i].fd == out.read ? out.read : err.read;
            std::string& sink = fds[i].fd == out.read ? outcome.out : outcome.err;
            const ::ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0) {
                close_fd(fd);
            } else {
                sink.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    close_fd(in.write);
    int status = 0;
    // Closed outputs do not mean that the child has exited, so this blocks until it does and
    // retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

ScratchDirectory::ScratchDirectory() {
    // mkdtemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the real directory name.
    std::string pattern = std::string(QOR_PACKAGE_CLI_TMPDIR) + "/run-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
    root_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here, since the stream stays in its failed state through the write.
    if (!file) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) { write_file(path, text_of(bytes)); }

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // file_size throws its own exception for a missing file. An empty file gives an empty string,
    // as reading zero bytes succeeds.
    std::string bytes(std::filesystem::file_size(path), '\0');
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    while (!text.empty()) {
        // A final newline adds no empty line: "a\nb\n" gives two lines and "a\n\nb" three. Without
        // a newline, find gives npos and substr takes all the remaining text.
        const auto end = text.find('\n');
        result.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return result;
}

}  // namespace cli_test
