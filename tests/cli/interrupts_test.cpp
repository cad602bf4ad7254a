// The tool's signal handlers, each run in a child process that is stopped or faults on purpose.
#include "interrupts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <chrono>

#include "command_support.hpp"
#include "demo.hpp"
#include "file_io.hpp"
#include "process.hpp"

namespace {

namespace interrupts = qor_package::cli::interrupts;

// One child's end as waitpid reports it: an exit sets status and leaves signal at 0, a death by
// signal sets signal and leaves status at -1. The defaults match no real ending, so checking one
// field also rules out the other way of ending.
struct ChildOutcome {
    int status = -1;  // exit status, or -1 when it died of a signal
    int signal = 0;
    std::string err;
};

// Runs `body` in a child whose stderr is captured; the child exits 0 if `body` returns.
ChildOutcome in_child(const std::function<void()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // The child leaves by _exit, so the exit handlers and buffered output it inherited from
        // the test process are not run or written a second time.
        body();
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    // Reads to end of file before waiting, as a child that fills the pipe would otherwise block
    // while the parent waits for it. End of file comes only because the parent has closed its own
    // write end.
    for (::ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) outcome.err.append(buffer, got);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

// The demo package's bytes, or those of the report of its simulated run.
std::vector<std::uint8_t> demo_bytes(bool report) {
    const qor_package::Application app = qor_package::cli::demo_application();
    std::vector<std::uint8_t> bytes;
    const bool written = report ? app.profile_report(qor_package::simulate_run(app).value(),
                                                     qor_package::cli::demo_clock_hz)->write(bytes).has_value()
                                : app.write(bytes).has_value();
    if (!written) ADD_FAILURE() << "the demo does not encode";
    return bytes;
}

TEST(Interrupts, AStopRemovesPendingFilesAndEndsByTheSignal) {
    const cli_test::ScratchDirectory scratch;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string pending = scratch.path(".out.tmp-pending");
        const std::string released = scratch.path(".out.tmp-released");
        cli_test::write_file(pending, "partial");
        cli_test::write_file(released, "kept");
        // The signal ends the process, so each one gets a child of its own and both files are
        // written afresh.
        const ChildOutcome outcome = in_child([&] {
            interrupts::install();
            { const interrupts::PendingFile gone(released.c_str()); }  // no longer pending
            // Still alive when the signal is raised, so this path is to be removed. The guard for
            // the other file has already left its scope, and that file must survive.
            const interrupts::PendingFile kept(pending.c_str());
            ::raise(signal);
        });
        // Death by the same signal is required; a handler that called exit would leave
        // outcome.signal at 0.
        EXPECT_EQ(outcome.signal, signal) << outcome.err;
        EXPECT_FALSE(std::filesystem::exists(pending)) << signal;
        EXPECT_TRUE(std::filesystem::exists(released)) << signal;
    }
}

// Had install replaced the ignored disposition, the raise would kill the child and status would
// stay -1. Status 0 shows that raise returned and the body ran to its end.
TEST(Interrupts, ASignalIgnoredAtStartStaysIgnored) {
    const ChildOutcome outcome = in_child([] {
        ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
        interrupts::install();
        ::raise(SIGHUP);
    });
    EXPECT_EQ(outcome.status, 0);
}

// A mapped file of two pages, cut to nothing after it was mapped: reading its second page
// faults.
TEST(Interrupts, AMappedInputThatShrankIsAnErrorNamingIt) {
    const cli_test::ScratchDirectory scratch;
    const std::string input = scratch.path("shrinking.qpkg");
    const std::string pending = scratch.path(".out.tmp-1");
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    cli_test::write_file(input, std::string(2 * page, 'x'));
    cli_test::write_file(pending, "partial");
    // Both runs do the same work but for the span they register, so the difference in how they end
    // comes from the watching alone.
    const auto read_after_truncation = [&](bool watched) {
        return in_child([&, watched] {
            interrupts::install();
            // Opened for writing because ftruncate needs it; the mapping itself is read-only.
            const int fd = ::open(input.c_str(), O_RDWR);
            auto* bytes = static_cast<const std::uint8_t*>(::mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, fd, 0));
            const interrupts::PendingFile output(pending.c_str());
            const interrupts::WatchedMapping mapping(
                watched ? std::span(bytes, 2 * page) : std::span<const std::uint8_t>(),
                "qor-package: error: shrinking.qpkg changed while it was being read\n");
            if (::ftruncate(fd, 0) != 0) std::abort();
            // The volatile target keeps the compiler from dropping the load, whose value is not
            // used. With 4096-byte pages it reads offset 4106, past the end of the now empty file,
            // which raises SIGBUS.
            volatile std::uint8_t byte = bytes[page + 10];
            (void)byte;
        });
    };

    const ChildOutcome outcome = read_after_truncation(true);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "qor-package: error: shrinking.qpkg changed while it was being read\n");
    EXPECT_FALSE(std::filesystem::exists(pending));

    // A fault outside every watched mapping is not the input's doing: the usual crash.
    cli_test::write_file(input, std::string(2 * page, 'x'));
    EXPECT_EQ(read_after_truncation(false).signal, SIGBUS);
}

// The tool's outputs and mapped packages are registered as they are made.
TEST(Interrupts, AStoppedOutputLeavesTheOlderFileAndNoTemporaryOne) {
    const cli_test::ScratchDirectory scratch;
    const std::string target = scratch.path("out.json");
    cli_test::write_file(target, "older");
    const ChildOutcome outcome = in_child([&] {
        interrupts::install();
        auto output = qor_package::cli::OutputFile::open(target);
        if (!output) std::abort();
        (*output)->append(std::string(1 << 20, 'x'));
        ::raise(SIGTERM);
    });
    EXPECT_EQ(outcome.signal, SIGTERM) << outcome.err;
    EXPECT_EQ(cli_test::read_file(target), "older");
    // The one entry left is out.json; a temporary file left beside it would make two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path("")), {}), 1);
}

// An output has no name until it is complete: a process killed while writing it, which no
// handler can clean up after, leaves the older file and nothing else.
TEST(Interrupts, AKilledOutputLeavesNothingBehind) {
    const cli_test::ScratchDirectory scratch;
    const std::string target = scratch.path("out.json");
    cli_test::write_file(target, "older");
    const ChildOutcome outcome = in_child([&] {
        auto output = qor_package::cli::OutputFile::open(target);
        if (!output) std::abort();
        (*output)->append(std::string(4 << 20, 'x'));
        ::raise(SIGKILL);
    });
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_EQ(cli_test::read_file(target), "older");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path("")), {}), 1);
}

// A file size limit (ulimit -f) ends the tool by SIGXFSZ like any stop: the older output
// stays, and no temporary file is left, named (a database) or not.
TEST(Interrupts, AFileSizeLimitLeavesTheOlderOutputAndNoTemporaryFile) {
    namespace cli = qor_package::cli;
    const cli_test::ScratchDirectory scratch;
    const std::string package = scratch.path("demo.qpkg");
    const std::string report = scratch.path("demo.qprof");
    cli_test::write_file(package, demo_bytes(false));
    cli_test::write_file(report, demo_bytes(true));
    const std::string output = scratch.path("out");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", package, "-o", output}, {"report", "--sqlite", output, report},
          {"report", "--chrome-trace", output, report}}) {
        cli_test::write_file(output, "older");
        // The limit counts blocks of 512 bytes (dash) or 1024 (bash): small either way.
        std::string script = "ulimit -f 8; exec \"$0\"";
        for (std::size_t i = 1; i <= args.size(); ++i) script += " \"$" + std::to_string(i) + "\"";
        std::vector<std::string> sh_args{"-c", script, QOR_PACKAGE_TOOL};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        const cli_test::Outcome outcome = cli_test::run_program("/bin/sh", sh_args);
        EXPECT_EQ(outcome.signal, SIGXFSZ) << args[0] << " " << args[1] << " " << outcome.status << outcome.err;
        EXPECT_EQ(cli_test::read_file(output), "older") << args[1];
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path("")), {}), 3) << args[1];
    }
}

TEST(Interrupts, APackageThatShrinksUnderTheToolIsAnErrorNamingIt) {
    namespace cli = qor_package::cli;
    const cli_test::ScratchDirectory scratch;
    const std::string package = scratch.path("demo.qpkg");
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(cli::demo_application().write(bytes));
    for (const bool json : {false, true}) {
        // Written again for each run, as the child before cut it to nothing.
        cli_test::write_file(package, bytes);
        const ChildOutcome outcome = in_child([&] {
            interrupts::install();
            const cli::Reporter reporter(json);
            auto input = cli::load_package(package, reporter);
            if (!input) std::abort();
            // Cut only after load_package has returned, so the fault comes from reading the view
            // and not from loading.
            if (::truncate(package.c_str(), 0) != 0) std::abort();
            std::uint64_t sum = 0;
            for (const std::uint8_t byte : input->view.bytes()) sum += byte;
            std::printf("%llu\n", static_cast<unsigned long long>(sum));  // not reached
        });
        EXPECT_EQ(outcome.status, 1);
        // Only stderr is captured, so the JSON run shows here that the plain text is not printed
        // there.
        EXPECT_EQ(outcome.err, json ? "" : "qor-package: error: " + package + " changed while it was being read\n");
    }
}

// An input rewritten in place while a command reads it, at the same size (no SIGBUS), is found
// by fstat once the command is done with it: the run fails naming it, and whatever the command
// made from it is not put in place.
TEST(Interrupts, AnInputRewrittenWhileReadFailsTheRunAndItsOutputs) {
    namespace cli = qor_package::cli;
    const cli_test::ScratchDirectory scratch;
    const std::string report = scratch.path("demo.qprof");
    const std::string output = scratch.path("out.json");
    const std::vector<std::uint8_t> bytes = demo_bytes(true);
    for (const bool json : {false, true}) {
        cli_test::write_file(report, bytes);
        cli_test::write_file(output, "older");
        const ChildOutcome outcome = in_child([&] {
            cli::rename_outputs_at_exit(true);
            {
                const cli::Reporter reporter(json);
                auto input = cli::load_report_view(report, reporter);
                if (!input) std::abort();
                auto sink = cli::OutputFile::open(output);
                if (!sink) std::abort();
                (*sink)->append("made from the report");
                if (!(*sink)->commit()) std::abort();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the timestamps' granularity
                const int fd = ::open(report.c_str(), O_WRONLY);
                if (fd < 0 || ::pwrite(fd, "xxxxxxxx", 8, 64) != 8) std::abort();
                ::close(fd);
            }
            const auto changed = interrupts::report_changed_input();
            if (!changed) ::_exit(0);
            cli::abandon_outputs();
            ::_exit(*changed);
        });
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, json ? "" : "qor-package: error: " + report + " changed while it was being read\n");
        EXPECT_EQ(cli_test::read_file(output), "older");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path("")), {}), 2);
    }
}

}  // namespace
