/*
 * Drives DiskSpaceMonitor with a scripted free-space source and a short tick, judging from log
 * lines, callback counts and query counts when it asks for space, what it reports and how it
 * stops. The monitor is built from a logger, a callable from path to bytes, and a tick length.
 * start takes the folder, a minimum of 5.0 that the answers show means 5e9 bytes, a running
 * predicate and a low-space callback. ScriptedSpace keeps its answers and call counts under a
 * mutex so the monitor thread and the test can share it, and wait_for_calls lets the test block
 * until the thread has asked often enough.
 */
#include "zelvane/server/engine/disk_space_monitor.h"

#include "support/message_sink.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

// A free-space source whose answers the test lists; it counts its calls and says when the monitor asked enough.
class ScriptedSpace {
public:
    // An answer below 0 throws the way a failing file-system query does.
    explicit ScriptedSpace(std::vector<double> answers) : answers_(std::move(answers)) {}

    std::uintmax_t operator()(const std::filesystem::path &path) {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        // The call count picks the answer and the last one repeats once the list runs out, so {-1,
        // -1, 3e9} throws twice and then answers 3e9 every time.
        const double answer = answers_.at(std::min(calls_, answers_.size() - 1));
        ++calls_;
        // Notifies while the lock is held, so a waiter re-checks the count under the same mutex.
        changed_.notify_all();
        if (answer < 0) {
            throw std::filesystem::filesystem_error("space", path, std::make_error_code(std::errc::io_error));
        }
        return static_cast<std::uintmax_t>(answer);
    }

    bool wait_for_calls(size_t count) {
        std::unique_lock lock(mutex_);
        // Gives up after ten seconds and returns false, so the ASSERT fails instead of the test
        // hanging.
        return changed_.wait_for(lock, 10s, [&] { return calls_ >= count; });
    }
    size_t calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::filesystem::path> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> answers_;
    std::vector<std::filesystem::path> paths_;
    size_t calls_ = 0;
};

class DiskSpaceMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<spdlog::logger> logger() {
        auto logger = std::make_shared<spdlog::logger>("Engine", sink);
        logger->set_level(spdlog::level::trace);
        return logger;
    }
    size_t count_starting(const std::string &prefix) {
        const auto messages = sink->messages();
        // rfind at position 0 matches only messages that begin with the prefix.
        return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                                 [&](const std::string &m) { return m.rfind(prefix, 0) == 0; }));
    }

    std::shared_ptr<test::MessageSink> sink = std::make_shared<test::MessageSink>();
    test::TempDir dir;
    std::atomic<bool> running{true};
};

// A low answer calls the callback once with the exact byte count, and no further query follows
// even though running stays true.
TEST_F(DiskSpaceMonitorTest, SpaceBelowTheMinimumStopsTheJobOnce) {
    ScriptedSpace space({4.9e9});
    std::atomic<int> low_calls{0};
    std::atomic<std::uintmax_t> reported{0};
    {
        DiskSpaceMonitor monitor(logger(), std::ref(space), 5ms);
        monitor.start(
            dir.path(), 5.0, [&] { return running.load(); },
            [&](std::uintmax_t available) {
                reported = available;
                ++low_calls;
            });
        ASSERT_TRUE(space.wait_for_calls(1));
        // The thread ends by itself after the stop; stop() only joins it.
        monitor.stop();
    }
    EXPECT_EQ(low_calls, 1);
    EXPECT_EQ(reported, 4900000000u);
    EXPECT_EQ(space.calls(), 1u);
    EXPECT_EQ(space.paths().at(0), dir.path());
    EXPECT_EQ(count_starting("Low disk space: 4900000000 bytes"), 1u);
    EXPECT_EQ(count_starting("Disk space monitor: 1 of 60"), 0u) << "the first check comes after one tick";
}

TEST_F(DiskSpaceMonitorTest, EnoughSpaceIsCheckedAgainSixtyTicksLater) {
    ScriptedSpace space({5.1e9});
    std::atomic<int> low_calls{0};
    DiskSpaceMonitor monitor(
        logger(),
        [&](const std::filesystem::path &path) {
            const auto answer = space(path);
            if (space.calls() == 2) {
                running = false; // the job ends right after the second check
            }
            return answer;
        },
        2ms);
    monitor.start(
        dir.path(), 5.0, [&] { return running.load(); }, [&](std::uintmax_t) { ++low_calls; });
    ASSERT_TRUE(space.wait_for_calls(2));
    monitor.stop();

    EXPECT_EQ(low_calls, 0);
    EXPECT_EQ(count_starting("Disk space monitor: 5100000000 bytes available"), 2u);
    // Between the two checks: ticks 1 to 59.
    EXPECT_EQ(count_starting("Disk space monitor: ") - 2, 59u);
    EXPECT_EQ(count_starting("Disk space monitor: 59 of 60"), 1u);
    EXPECT_EQ(count_starting("Disk space monitor: 60 of 60"), 0u);
}

TEST_F(DiskSpaceMonitorTest, FailingQueriesAreRetriedEveryTickAndNeverStopTheJob) {
    ScriptedSpace space({-1, -1, 3e9});
    std::atomic<int> low_calls{0};
    DiskSpaceMonitor monitor(logger(), std::ref(space), 2ms);
    monitor.start(
        dir.path(), 5.0, [&] { return running.load(); }, [&](std::uintmax_t) { ++low_calls; });
    ASSERT_TRUE(space.wait_for_calls(3));
    monitor.stop();

    // Each failing query is logged with the file-system error text.
    EXPECT_EQ(count_starting("Disk space monitor: filesystem error: space: Input/output error"), 2u);
    EXPECT_EQ(count_starting("Disk space monitor: 1 of 60"), 0u) << "a failed query is repeated at the next tick";
    // 3e9 is below the 5e9 minimum, so the monitor calls back once.
    EXPECT_EQ(low_calls, 1) << "the third answer is too low";
}

TEST_F(DiskSpaceMonitorTest, StopEndsAWaitingMonitorAtOnceAndTheRealSourceReadsTheVolume) {
    // A one-hour tick with an empty source; stop must still return within five seconds, so it
    // wakes the waiting thread rather than waiting out the tick.
    DiskSpaceMonitor monitor(logger(), {}, std::chrono::hours(1));
    const auto started = std::chrono::steady_clock::now();
    monitor.start(
        dir.path(), 5.0, [] { return true; }, [](std::uintmax_t) {});
    monitor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_GT(DiskSpaceMonitor::available_bytes(dir.path()), 0u);
    // The static query throws filesystem_error for a path that does not exist.
    EXPECT_THROW(DiskSpaceMonitor::available_bytes(dir.path() / "missing"), std::filesystem::filesystem_error);
}

} // namespace
} // namespace zelvane
