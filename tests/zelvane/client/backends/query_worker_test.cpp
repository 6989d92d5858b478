// The list refresh thread every backend shares: one refresh per request, none beside a running one, none after a
// stop, and a refresh that throws ends as FAILED with the owner's text while the thread waits for the next request.
#include "zelvane/client/backends/query_worker.h"

#include "backend_fixtures.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace zelvane {
namespace {

// A refresh that the test lets end with a chosen outcome; counts its runs.
struct ScriptedRefresh {
    enum Outcome { PUBLISH_DONE, PUBLISH_FAILED, THROW };

    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    int released = 0;
    Outcome outcome = PUBLISH_DONE;
    QueryWorker *worker = nullptr;

    void run() {
        std::unique_lock lock(mutex);
        const int mine = ++runs;
        changed.notify_all();
        changed.wait(lock, [&] { return released >= mine; });
        const Outcome now = outcome;
        lock.unlock();
        if (now == THROW)
            throw std::runtime_error("the listing broke");
        worker->publish(now == PUBLISH_DONE ? DONE : FAILED);
    }
    void wait_started(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return runs >= count; });
    }
    void release(Outcome next) {
        std::lock_guard lock(mutex);
        outcome = next;
        ++released;
        changed.notify_all();
    }
};

TEST(QueryWorker, OneRefreshPerRequestAndNoneBesideARunningOne) {
    test::ensure_backend_loggers();
    auto logger = get_logger("Local");
    std::atomic<bool> stop{false};
    ScriptedRefresh refresh;
    QueryWorker worker(
        stop, logger, "TestQuery", [&] { refresh.run(); },
        [](const std::exception &error) { return std::string("Listing failed: ") + error.what(); });
    refresh.worker = &worker;
    EXPECT_EQ(worker.state(), IDLE);

    struct Case {
        const char *what;
        ScriptedRefresh::Outcome outcome;
        int state;
        std::string error;
    } cases[] = {
        {"a refresh that lists", ScriptedRefresh::PUBLISH_DONE, DONE, ""},
        {"a refresh that fails", ScriptedRefresh::PUBLISH_FAILED, FAILED, ""},
        {"a refresh that throws", ScriptedRefresh::THROW, FAILED, "Listing failed: the listing broke"},
        {"the thread still answers after a throw", ScriptedRefresh::PUBLISH_DONE, DONE,
         "Listing failed: the listing broke"},
    };
    int run = 0;
    for (const Case &c : cases) {
        int changes = -1;
        worker.state(&changes); // whatever the last case left
        ASSERT_EQ(worker.request(), QueryWorker::Start::STARTED) << c.what;
        refresh.wait_started(++run);
        EXPECT_EQ(worker.request(), QueryWorker::Start::ALREADY_RUNNING) << c.what;
        EXPECT_EQ(worker.state(&changes), RUNNING) << c.what;
        EXPECT_EQ(changes, 0) << c.what << ": starting is no change the poller has to see";
        refresh.release(c.outcome);
        EXPECT_EQ(test::wait_until_settled([&] { return worker.state(); }), c.state) << c.what;
        EXPECT_EQ(worker.state(&changes), c.state) << c.what;
        EXPECT_EQ(changes, 1) << c.what;
        EXPECT_EQ(worker.error(), c.error) << c.what;
    }
    EXPECT_EQ(refresh.runs, 4);

    stop.store(true);
    worker.stop_and_join();
    EXPECT_EQ(worker.request(), QueryWorker::Start::STOPPING);
    EXPECT_EQ(refresh.runs, 4);
    EXPECT_EQ(worker.state(), DONE);
}

// A backend that is stopped before it was ever listed starts no thread, and its destructor has nothing to wait for.
TEST(QueryWorker, AStopBeforeAnyRequestRunsNoRefresh) {
    test::ensure_backend_loggers();
    auto logger = get_logger("Local");
    std::atomic<bool> stop{false};
    int runs = 0;
    {
        QueryWorker worker(
            stop, logger, "TestQuery", [&] { ++runs; }, [](const std::exception &) { return ""; });
        stop.store(true);
        EXPECT_EQ(worker.request(), QueryWorker::Start::STOPPING);
        EXPECT_EQ(worker.state(), IDLE);
    }
    EXPECT_EQ(runs, 0);
}

} // namespace
} // namespace zelvane
