// The logging facade: nothing without a subscriber, the level filter, fields in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qor_package/log.hpp>

#include "support/log_capture.hpp"

using namespace qor_package;
using testing::ElementsAre;
using testing::Pair;

// Clears the subscriber first, so the result does not depend on what an earlier test left
// installed. With none, even an error event counts as disabled.
TEST(Log, NothingIsEmittedWithoutASubscriber) {
    log::set_subscriber(nullptr);
    EXPECT_EQ(log::max_level(), log::LevelFilter::off);
    EXPECT_FALSE(log::enabled(log::Level::error));
    log::emit(log::Level::error, "dropped", {});  // no subscriber: no effect, no crash
}

TEST(Log, LevelFilterAndEventShape) {
    test::LogCapture capture(log::LevelFilter::info);
    EXPECT_TRUE(log::enabled(log::Level::info));
    EXPECT_FALSE(log::enabled(log::Level::debug));
    log::emit(log::Level::info, "hello", {{"tiles", std::uint64_t{3}}, {"compiler", std::string("0.1.0")}});
    log::emit(log::Level::trace, "filtered", {});
    const auto events = capture.events();
    // The trace event is finer than info and gets filtered, so two emits leave one event. ASSERT
    // stops the test here because the checks below index events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::info);
    EXPECT_EQ(events[0].target, "qor_package");
    EXPECT_EQ(events[0].module_path, "qor_package");
    EXPECT_EQ(events[0].message, "hello");
    // No location is passed to emit, yet the event must name the file of the calling line, not
    // that of the logging code.
    EXPECT_EQ(events[0].file, __FILE__);
    EXPECT_GT(events[0].line, 0u);
    EXPECT_THAT(events[0].fields, ElementsAre(Pair("tiles", log::FieldValue(std::uint64_t{3})),
                                              Pair("compiler", log::FieldValue(std::string("0.1.0")))));
}

TEST(Log, SubscriberIsCalledFromManyThreads) {
    test::LogCapture capture(log::LevelFilter::trace);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) log::emit(log::Level::info, "tick", {});
        });
    }
    // Joining comes before the count, so no thread is still emitting when it is read: 4 threads
    // times 500 events give 2000, and a lost event would lower it.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(capture.events().size(), 2000u);
}
