// Several threads use the same records at once: each reads the same package bytes,
// validates, rebuilds tile images, builds a profile report from the same runtime output and
// writes and reads it, summarizes one report view of a mapped file, and writes the package,
// while one logging subscriber counts every event. Results must equal those of a single thread and no event may be lost. Run under
// the thread sanitizer (preset tsan) this also shows that nothing is shared unsafely.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qor_package/log.hpp>
#include <qor_package/model.hpp>
#include <qor_package/profile_report_view.hpp>
#include <qor_package/profile_stats.hpp>

#include "support/matchers.hpp"
#include "support/memory_file.hpp"
#include "support/package_fixture.hpp"

using namespace qor_package;
using test::Succeeds;

namespace {

// Counts events by message; the subscriber is called from every thread at once.
class EventCounter {
public:
    EventCounter() {
        log::set_subscriber([this](const log::Event& event) { count(event); }, log::LevelFilter::trace);
    }
    ~EventCounter() { log::set_subscriber(nullptr); }
    EventCounter(const EventCounter&) = delete;
    EventCounter& operator=(const EventCounter&) = delete;

    std::map<std::string, std::uint64_t> counts() const {
        const std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    void count(const log::Event& event) {
        const std::lock_guard lock(mutex_);
        ++counts_[std::string(event.message)];
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
};

}  // namespace

TEST(Concurrency, ThreadsShareRecordsAndTheLoggingSubscriber) {
    constexpr int threads = 4;
    constexpr int rounds = 20;
    const Application app = test::full_application();
    std::vector<std::uint8_t> package;
    ASSERT_THAT(app.write(package), Succeeds());
    const std::vector<std::uint8_t> output = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0, 50, 0, 0, 0, 60, 0, 0, 0};
    const auto expected_report = app.profile_report(output, 1'000'000);
    ASSERT_THAT(expected_report, Succeeds());
    std::vector<std::vector<std::uint8_t>> expected_images;
    for (const TileImage& tile : app.tiles) {
        auto image = app.tile_image(tile.physical_tile);
        ASSERT_THAT(image, Succeeds());
        expected_images.push_back(*image);
    }

    std::vector<std::uint8_t> expected_report_bytes;
    ASSERT_THAT(expected_report->write(expected_report_bytes), Succeeds());
    const test::MemoryFile report_file(expected_report_bytes);
    const auto view = ProfileReportView::map_file(report_file.path());
    ASSERT_THAT(view, Succeeds());
    const auto expected_statistics = summarize(*expected_report, GroupBy::kernel);

    EventCounter counter;
    std::atomic<int> mismatches{0};
    std::atomic<bool> go{false};
    auto work = [&] {
        while (!go.load()) std::this_thread::yield();
        for (int round = 0; round < rounds; ++round) {
            const auto read = Application::read(package);
            if (!read || !(*read == app) || !read->validate() || !app.validate()) ++mismatches;
            for (std::size_t i = 0; i < app.tiles.size(); ++i) {
                const auto image = app.tile_image(app.tiles[i].physical_tile);
                if (!image || *image != expected_images[i]) ++mismatches;
            }
            const auto report = app.profile_report(output, 1'000'000);
            if (!report || *report != *expected_report) {
                ++mismatches;
                continue;
            }
            std::vector<std::uint8_t> report_bytes;
            const auto report_written = report->write(report_bytes);
            const auto report_back = ProfileReport::read(report_bytes);
            if (!report_written || !report_back || *report_back != *expected_report) ++mismatches;
            if (summarize(*view, GroupBy::kernel) != expected_statistics || view->to_report() != *expected_report) {
                ++mismatches;
            }
            std::vector<std::uint8_t> rewritten;
            if (!app.write(rewritten) || rewritten != package) ++mismatches;
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(work);
    go = true;
    for (std::thread& thread : pool) thread.join();

    EXPECT_EQ(mismatches.load(), 0);
    const std::uint64_t n = threads * rounds;
    const std::map<std::string, std::uint64_t> expected_counts = {
        {"reading application package", n},
        {"application package read", n},
        {"reconstructing tile image", n * app.tiles.size()},
        {"writing application package", n},
        {"application package written", n},
    };
    EXPECT_EQ(counter.counts(), expected_counts);
}
