// Installs a subscriber that records events for the lifetime of the object, and removes it
// again. Tests that capture events must not run in parallel in one process (CTest runs each
// test in its own process).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <qor_package/log.hpp>

namespace qor_package::test {

struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string module_path;
    std::string file;
    std::uint32_t line;
    std::string message;
    std::vector<std::pair<std::string, log::FieldValue>> fields;
};

class LogCapture {
public:
    explicit LogCapture(log::LevelFilter level = log::LevelFilter::trace) {
        log::set_subscriber(
            [this](const log::Event& e) {
                CapturedEvent captured{e.level, std::string(e.target), std::string(e.module_path), std::string(e.file),
                                       e.line, std::string(e.message), {}};
                for (const auto& field : e.fields) captured.fields.emplace_back(std::string(field.name), field.value);
                const std::lock_guard lock(mutex_);
                events_.push_back(std::move(captured));
            },
            level);
    }
    ~LogCapture() { log::set_subscriber(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedEvent> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // Messages of the captured events, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.message);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

}  // namespace qor_package::test
