/*
 * Filters log events by a process-wide maximum level and hands those that pass to the one
 * installed subscriber. An emit tests the level first, so a filtered event costs one relaxed load,
 * then takes its own reference to the subscriber and calls it on the emitting thread. Level and
 * subscriber are separate atomics, so an emit that runs during a change may see one new and the
 * other old.
 */
#include "qor_package/log.hpp"

#include <atomic>
#include <memory>

namespace qor_package::log {

namespace {

std::atomic<LevelFilter> g_max_level{LevelFilter::off};

// The subscriber is swapped as a whole; an emitting thread keeps its copy alive while it
// calls it, so replacing the subscriber never destroys one that is still running.
std::atomic<std::shared_ptr<const Subscriber>> g_subscriber;

}  // namespace

void set_subscriber(Subscriber subscriber, LevelFilter max_level) {
    // An empty subscriber turns logging off, whatever `max_level` asks for.
    if (!subscriber) {
        g_max_level.store(LevelFilter::off, std::memory_order_relaxed);
        g_subscriber.store(nullptr);
        return;
    }
    g_subscriber.store(std::make_shared<const Subscriber>(std::move(subscriber)));
    g_max_level.store(max_level, std::memory_order_relaxed);
}

void set_max_level(LevelFilter max_level) noexcept { g_max_level.store(max_level, std::memory_order_relaxed); }

LevelFilter max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(g_max_level.load(std::memory_order_relaxed));
}

void emit(Level level, std::string_view message, std::initializer_list<Field> fields, std::source_location location) {
    if (!enabled(level)) return;
    // Null if logging was turned off after the level test, or if set_max_level raised the level
    // with no subscriber installed.
    const std::shared_ptr<const Subscriber> subscriber = g_subscriber.load();
    if (!subscriber) return;
    // The event borrows the message and fields, so a subscriber that keeps them beyond its call
    // must copy them.
    const Event event{
        .level = level,
        .target = target,
        .module_path = module_path,
        .file = location.file_name(),
        .line = location.line(),
        .message = message,
        .fields = std::span<const Field>(fields.begin(), fields.size()),
    };
    (*subscriber)(event);
}

const char* to_string(Level level) noexcept {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "?";
}

}  // namespace qor_package::log
