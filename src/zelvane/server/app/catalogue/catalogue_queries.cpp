// The catalogue's query thread and its queue.
#include "zelvane/server/app/catalogue/catalogue_queries.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace zelvane {

CatalogueQueries::CatalogueQueries(std::shared_ptr<spdlog::logger> logger_, std::function<void(int32_t)> run_)
    : logger(std::move(logger_)), run(std::move(run_)) {
    // Started last, once logger and run are set, because the thread uses both at once.
    thread = std::make_unique<std::thread>(&CatalogueQueries::handle_queries, this);
}

CatalogueQueries::~CatalogueQueries() {
    stop();
}

void CatalogueQueries::stop() {
    {
        // Set under the mutex so that the thread cannot miss the wake-up between its check and its wait.
        std::lock_guard lock(mutex);
        stop_requested = true;
    }
    condition.notify_all();
    logger->debug("ZelCentral destructor: requested stop");
    if (thread && thread->joinable()) {
        logger->debug("ZelCentral destructor: joining thread");
        thread->join();
        logger->debug("ZelCentral destructor: joined thread");
    }
    // Reset so that a second stop, such as the destructor's after an explicit call, finds no
    // thread and only clears the queue.
    thread.reset();
    std::lock_guard lock(mutex);
    pending.clear();
}

int32_t CatalogueQueries::current() {
    std::lock_guard lock(mutex);
    return current_kind;
}

void CatalogueQueries::queue(std::initializer_list<int32_t> kinds) {
    {
        std::lock_guard lock(mutex);
        // A std::set drops kinds already pending and hands them out smallest first, so queue({3,
        // 1}) runs 1 before 3 whatever order they were given in.
        pending.insert(kinds.begin(), kinds.end());
    }
    condition.notify_all();
}

bool CatalogueQueries::wait_for_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return condition.wait_for(lock, timeout, [this] { return pending.empty() && current_kind == 0; });
}

void CatalogueQueries::handle_queries() {
    logger->debug("handle_queries");
    for (;;) {
        int32_t kind = 0;
        {
            std::unique_lock lock(mutex);
            while (pending.empty() || stop_requested) {
                if (stop_requested) {
                    return;
                }
                // The one-second timeout only makes the thread look at the queue and the stop flag
                // again.
                condition.wait_for(lock, std::chrono::seconds(1));
            }
            kind = *pending.begin();
            pending.erase(pending.begin());
            // Set under the same lock as the removal, so wait_for_idle never sees an empty queue
            // with current_kind still 0 between taking a kind and running it.
            current_kind = kind;
        }
        logger->debug("handle_queries: Got query request {}", kind);
        try {
            // Runs outside the lock, so current() and queue() on the GUI thread never wait for a
            // query.
            run(kind);
        } catch (const std::exception &e) {
            logger->error("Exception in handle_queries: {}", e.what());
        }
        logger->debug("handle_queries complete. notify idle");
        {
            std::lock_guard lock(mutex);
            current_kind = 0;
        }
        // Wakes wait_for_idle, whose predicate is checked again after every finished query.
        condition.notify_all();
    }
}

} // namespace zelvane
