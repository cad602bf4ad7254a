/*
 * Writes the tool's messages, progress line and log events to stderr, and works out how wide
 * output may be. Texts from outside pass through escape_control() before they are printed, so that
 * control characters in them cannot act on the terminal. A Progress is fed by update(), which
 * calls redraw() only after enough advance; redraw() then decides by the clock whether to draw.
 * finish() erases what was drawn and ends the line for good.
 */
#include "terminal.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>

#include <qor_package/text.hpp>

namespace qor_package::cli {

std::string escape_control(std::string_view text) { return escape_text(text, TextEscape::terminal); }

namespace {

// Standard output first, so that lines on both streams of a terminal stay in order.
template <class... Args>
void print_stderr(fmt::format_string<Args...> format, Args&&... args) {
    std::fflush(stdout);
    fmt::print(stderr, format, std::forward<Args>(args)...);
    std::fflush(stderr);
}

}  // namespace

void print_error(std::string_view subject, std::string_view message) {
    print_stderr("qor-package: error: {}: {}\n", escape_control(subject), escape_control(message));
}

std::string error_line(std::string_view message) {
    return fmt::format("qor-package: error: {}\n", escape_control(message));
}

// The line is passed as an argument, not as the format, so braces in a message are printed as they
// are.
void print_error(std::string_view message) { print_stderr("{}", error_line(message)); }

void print_warning(std::string_view message) { print_stderr("qor-package: warning: {}\n", escape_control(message)); }

std::optional<std::size_t> output_columns() {
    if (const char* given = std::getenv("COLUMNS"); given != nullptr) {
        const std::string_view text(given);
        std::size_t columns = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), columns);
        // The whole text must be a positive number: "80x", "0", an empty value or one too large
        // for size_t falls through to the terminal's own width.
        if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && columns > 0) return columns;
    }
    winsize size{};
    // A terminal may report a width of 0 when it does not know its size; that counts as no width.
    if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return std::nullopt;
}

bool stderr_is_terminal() {
    // Asked once and kept, so later calls cost no system call.
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

namespace {

// Divides by 1024 until the value is below it or the units run out: 1536 becomes "1.5 KiB", and
// 2^50 stays "1024.0 TiB". Plain bytes are printed from the integer, without a decimal.
std::string human_bytes(std::uint64_t bytes) {
    constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

constexpr auto show_after = std::chrono::milliseconds(400);
constexpr auto redraw_every = std::chrono::milliseconds(100);

}  // namespace

// check_every_ makes update() look at the clock about a thousand times per operation: a total of
// 5000 gives a step of 6, and the added 1 keeps the step above zero for small or unknown totals.
Progress::Progress(std::string label, std::uint64_t total, bool bytes)
    : label_(escape_control(label)),
      total_(total),
      bytes_(bytes),
      active_(stderr_is_terminal()),
      check_every_(total / 1000 + 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::redraw(std::uint64_t done) {
    // Set even when nothing is drawn, so that the next look at the clock again waits for
    // check_every_ more.
    last_checked_ = done;
    const auto now = std::chrono::steady_clock::now();
    // Reaching the total skips the redraw interval, so that a visible line gets to 100%, but not
    // the initial delay: short operations show nothing.
    if (now - start_ < show_after || (shown_ && now - last_draw_ < redraw_every && done != total_)) return;
    last_draw_ = now;
    if (total_ == 0) {
        // The carriage return and the erase sequence clear the old line first, so a shorter text
        // leaves no remains.
        fmt::print(stderr, "\r\x1b[Kqor-package: {}...", label_);
    } else {
        const double percent = 100.0 * static_cast<double>(done) / static_cast<double>(total_);
        if (bytes_) {
            fmt::print(stderr, "\r\x1b[Kqor-package: {} {:3.0f}% ({} of {})", label_, percent, human_bytes(done),
                       human_bytes(total_));
        } else {
            fmt::print(stderr, "\r\x1b[Kqor-package: {} {:3.0f}% ({} of {})", label_, percent, done, total_);
        }
    }
    std::fflush(stderr);
    shown_ = true;
}

void Progress::announce() {
    if (!active_) return;
    // Moving the start back by the delay makes redraw() find it already elapsed.
    start_ -= show_after;
    redraw(0);
}

void Progress::finish() {
    if (shown_) {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
    // From here update() and announce() do nothing; a second finish(), as from the destructor,
    // finds shown_ false and writes nothing.
    active_ = false;
}

ProgressCallback progress_line(std::string label, bool bytes) {
    if (!stderr_is_terminal()) return {};
    // Progress cannot be copied, so the callback's copies share one; destroying the last copy
    // erases the line. It is optional because the total is known only at the first call; totals of
    // later calls are ignored.
    auto line = std::make_shared<std::optional<Progress>>();
    return [line, label = std::move(label), bytes](std::uint64_t done, std::uint64_t total) {
        if (!*line) line->emplace(label, total, bytes);
        (*line)->update(done);
    };
}

namespace {

std::string field_text(const log::FieldValue& value) {
    if (const auto* number = std::get_if<std::uint64_t>(&value)) return fmt::format("{}", *number);
    const std::string& text = std::get<std::string>(value);
    const std::string escaped = escape_control(text);
    // A text stays bare only if it is not empty and has no space, quote, equals sign or backslash,
    // so that fields remain separable: a b is printed as "a b". The backslash of an escaped
    // control character therefore leads to quotes too.
    const bool plain = !text.empty() && escaped.find_first_of(" \"=\\") == std::string::npos;
    if (plain) return escaped;
    std::string quoted = "\"";
    for (const char c : escaped) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

void install_stderr_logger(log::LevelFilter filter) {
    if (filter == log::LevelFilter::off) {
        log::set_subscriber({}, log::LevelFilter::off);
        return;
    }
    log::set_subscriber(
        [](const log::Event& event) {
            // The line is built in full outside the lock and written by one call under it, so
            // lines from several threads do not mix.
            fmt::memory_buffer line;
            fmt::format_to(std::back_inserter(line), "qor-package: {} {}: {}", log::to_string(event.level),
                           escape_control(event.target), escape_control(event.message));
            for (const log::Field& field : event.fields) {
                fmt::format_to(std::back_inserter(line), " {}={}", escape_control(field.name), field_text(field.value));
            }
            line.push_back('\n');
            static std::mutex mutex;
            const std::lock_guard lock(mutex);
            std::fwrite(line.data(), 1, line.size(), stderr);
        },
        filter);
}

}  // namespace qor_package::cli
