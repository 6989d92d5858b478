// Start-up runs: a request during a run never waits for it and is served right after it; the owner joins at the end.
#include "zelvane/client/app/backend_init_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>

namespace zelvane {
namespace {

class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void wait_for_waiters(int n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= n; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
};

TEST(BackendInitRunner, RequestsDuringARunAreQueuedWithoutWaiting) {
    Gate gate;
    std::atomic<int> finished{0};
    BackendInitRunner runner([&] {
        gate.wait();
        ++finished;
    });
    EXPECT_FALSE(runner.busy());
    runner.request_run();
    gate.wait_for_waiters(1);
    EXPECT_TRUE(runner.busy());
    // Two more requests while the first run is held: both return at once and make one more run.
    auto requests = std::async(std::launch::async, [&] {
        runner.request_run();
        runner.request_run();
    });
    ASSERT_EQ(requests.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(runner.runs_started(), 1);
    gate.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (runner.busy() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(runner.busy());
    EXPECT_EQ(runner.runs_started(), 2);
    EXPECT_EQ(finished, 2);

    // Idle again: a new request starts a new run.
    runner.request_run();
    while (runner.busy()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(finished, 3);
}

TEST(BackendInitRunner, DestructorWaitsForTheRunInProgress) {
    std::atomic<bool> done{false};
    Gate gate;
    {
        BackendInitRunner runner([&] {
            gate.wait();
            done = true;
        });
        runner.request_run();
        gate.wait_for_waiters(1);
        gate.release();
    }
    EXPECT_TRUE(done);
}

} // namespace
} // namespace zelvane
