// The list refresh thread every backend shares: started on the first request, woken per request, joined on stop.
#include "zelvane/client/backends/query_worker.h"

#include "zelvane/common/base/cancel_scope.h"

#include <pthread.h>

#include <spdlog/spdlog.h>

#include <chrono>

namespace zelvane {

QueryWorker::QueryWorker(const std::atomic<bool> &stop_, const std::shared_ptr<spdlog::logger> &logger_,
                         const char *thread_name_, std::function<void()> refresh_,
                         std::function<std::string(const std::exception &)> failure_text_)
    : stop(stop_), logger(logger_), thread_name(thread_name_), refresh(std::move(refresh_)),
      failure_text(std::move(failure_text_)) {}

QueryWorker::~QueryWorker() {
    stop_and_join();
}

QueryWorker::Start QueryWorker::request() {
    if (stop.load())
        return Start::STOPPING;
    std::lock_guard lock(mutex);
    if (current.load() == RUNNING)
        return Start::ALREADY_RUNNING;
    changes.store(0);
    current.store(RUNNING);
    if (!thread)
        thread = std::make_unique<std::thread>([this] { run(); });
    wake.notify_one();
    return Start::STARTED;
}

void QueryWorker::stop_and_join() {
    std::unique_ptr<std::thread> running;
    {
        std::lock_guard lock(mutex);
        running = std::move(thread);
        wake.notify_all();
    }
    // Not under the lock: a refresh still running takes it to publish its end.
    if (running && running->joinable())
        running->join();
}

void QueryWorker::run() {
    name_this_thread(thread_name);
    logger->debug("query_zlcs_worker");
    // Whatever a refresh waits on (a server, the public backend's central hashes) gives up once the owner stops, so
    // stop_and_join never waits for a network time-out.
    const CancelScope closing(stop);
    while (!stop.load()) {
        {
            std::unique_lock lock(mutex);
            while (current.load() != RUNNING) {
                logger->trace("query_zlcs_worker waiting...");
                // The time-out only bounds a missed wake-up; stop_and_join wakes the thread at once.
                wake.wait_for(lock, std::chrono::seconds(1));
                if (stop.load())
                    return;
            }
        }
        try {
            refresh();
        } catch (const std::exception &error) {
            // Nothing may escape a worker thread; the GUI shows the text.
            logger->error("query_zlcs_worker: {}", error.what());
            set_error(failure_text(error));
            publish(FAILED);
        }
        // A refresh cut short by a stop publishes nothing; the loop ends on the stop flag.
    }
}

int QueryWorker::state(int *seen) {
    // The lock publish stores both under: a state is never read without the change that brought it.
    std::lock_guard lock(mutex);
    if (seen != nullptr)
        *seen = changes.exchange(0);
    return current.load();
}

void QueryWorker::publish(RequestState value) {
    std::lock_guard lock(mutex);
    current.store(value);
    changes.fetch_add(1);
}

void QueryWorker::mark_done() {
    current.store(DONE);
}

std::string QueryWorker::error() const {
    std::lock_guard lock(error_mutex);
    return error_text;
}

void QueryWorker::set_error(const std::string &text) {
    std::lock_guard lock(error_mutex);
    error_text = text;
}

void name_this_thread(const std::string &name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

} // namespace zelvane
