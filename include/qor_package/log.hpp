// The library's structured logging facade.
//
// qor_package reports progress through events: a level, the target and module path
// "qor_package", the source file and line that emitted it, a fixed message and named
// fields. Nothing is emitted until the host installs a subscriber; the library never
// writes to stderr on its own.
//
//   qor_package::log::set_subscriber(
//       [](const qor_package::log::Event& e) { std::clog << e.message << '\n'; },
//       qor_package::log::LevelFilter::info);
//
// The maximum level lives in an atomic and is checked before an event is built, so a
// disabled event costs one load. Installing, replacing and calling the subscriber are
// thread-safe; the subscriber itself may be called from several threads at once.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qor_package::log {

// Most severe first: a filter of `info` enables error, warn and info.
enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };
enum class LevelFilter : std::uint8_t { off = 0, error, warn, info, debug, trace };

inline constexpr std::string_view target = "qor_package";
inline constexpr std::string_view module_path = "qor_package";

using FieldValue = std::variant<std::uint64_t, std::string>;

struct Field {
    std::string_view name;
    FieldValue value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view module_path;
    std::string_view file;
    std::uint32_t line;
    std::string_view message;
    std::span<const Field> fields;  // in the order the event defines them
};

using Subscriber = std::function<void(const Event&)>;

// Installs (or, with an empty function, removes) the process-wide subscriber and sets
// the maximum level. Removing the subscriber also turns every level off.
void set_subscriber(Subscriber subscriber, LevelFilter max_level = LevelFilter::trace);
void set_max_level(LevelFilter max_level) noexcept;
[[nodiscard]] LevelFilter max_level() noexcept;

[[nodiscard]] bool enabled(Level level) noexcept;

// Hands an event to the subscriber, if any. Callers check `enabled` first so that the
// fields are built only for events that are wanted.
void emit(Level level, std::string_view message, std::initializer_list<Field> fields,
          std::source_location location = std::source_location::current());

[[nodiscard]] const char* to_string(Level level) noexcept;

}  // namespace qor_package::log

#pragma GCC visibility pop
