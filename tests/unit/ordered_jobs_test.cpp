// ordered_jobs: items produced on several threads are taken in order, within the bound of items
// ahead; a failure or a take that says stop ends the work; one job stays on the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qor_package/ordered_jobs.hpp>

using qor_package::ordered_jobs;

TEST(OrderedJobs, TakesEveryItemInOrderWithinTheBoundAhead) {
    for (const unsigned jobs : {1u, 2u, 7u}) {
        constexpr std::size_t count = 500;
        constexpr std::size_t ahead = 9;
        std::atomic<std::size_t> started = 0;
        std::vector<std::size_t> taken;
        ordered_jobs<std::string>(
            count, jobs,
            [&](std::size_t i, std::string& text) {
                started.fetch_add(1);
                // The contents depend on the index, so a swapped or stale item shows up in the
                // comparison below. For i = 27 the length is 27 % 13 + 1 = 2 and the letter is 'a'
                // + 1, giving "bb27".
                text.assign(i % 13 + 1, static_cast<char>('a' + i % 26));
                text += std::to_string(i);
            },
            [&](std::size_t i, const std::string& text) {
                EXPECT_EQ(text, std::string(i % 13 + 1, static_cast<char>('a' + i % 26)) + std::to_string(i));
                // While item i is taken, items 0 to i have started and at most `ahead` later ones
                // may have. At i = 0 that allows 10 starts.
                EXPECT_LE(started.load(), i + 1 + ahead) << "jobs " << jobs;
                // The vector has no lock, so this relies on takes never overlapping.
                taken.push_back(i);
            },
            ahead);
        ASSERT_EQ(taken.size(), count) << "jobs " << jobs;
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(taken[i], i);
    }
}

TEST(OrderedJobs, AFailureOrAStopEndsTheWork) {
    for (const unsigned jobs : {1u, 4u}) {
        std::size_t taken = 0;
        const auto run = [&] {
            ordered_jobs<int>(
                1000, jobs,
                [](std::size_t i, int& item) {
                    if (i == 37) throw std::runtime_error("item 37");
                    item = static_cast<int>(i);
                },
                [&](std::size_t i, int item) {
                    EXPECT_EQ(static_cast<std::size_t>(item), i);
                    ++taken;
                });
        };
        EXPECT_THROW(run(), std::runtime_error) << "jobs " << jobs;
        // The work stops at once: no item from the failing one on is taken.
        if (jobs == 1) {
            // A single job alternates producing and taking, so items 0 to 36 are taken before item
            // 37 throws.
            EXPECT_EQ(taken, 37u);
        }
        // With several jobs the failure may end the work before earlier items are taken, so only
        // the upper limit is fixed.
        EXPECT_LE(taken, 37u) << "jobs " << jobs;

        std::size_t last = 0;
        ordered_jobs<int>(
            1000, jobs, [](std::size_t, int&) {},
            [&](std::size_t i, int) {
                last = i;
                // Returning false at i = 99 stops the work after that item has been taken, so
                // `last` stays at 99.
                return i < 99;
            });
        EXPECT_EQ(last, 99u) << "jobs " << jobs;
    }
}

TEST(OrderedJobs, OneJobRunsOnTheCallingThread) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::string> events;
    ordered_jobs<int>(
        3, 1,
        [&](std::size_t i, int&) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            events.push_back("produce " + std::to_string(i));
        },
        [&](std::size_t i, int) { events.push_back("take " + std::to_string(i)); });
    // Each item is taken before the next is produced. The outer parentheses keep the commas in the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(events, (std::vector<std::string>{"produce 0", "take 0", "produce 1", "take 1", "produce 2", "take 2"}));
    EXPECT_GE(qor_package::available_cores(), 1u);
}
