// The application's registered backends: one place for the start-up thread, the add-backend wizard and the
// application to enter, replace and remove a backend, so that a backend that leaves is always stopped and its worker
// joined.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;

// Every registered backend, keyed by md5_hex of its name.
using BackendMap = std::map<std::string, std::shared_ptr<BaseBackendClient>>;

// Threads: any. Its lock is its own and is never held while a backend is stopped or joined; callers get copies of
// the map, so no caller walks it while another thread changes it. Lock order: this lock, then the public backend's.
class BackendRegistry {
public:
    BackendRegistry() = default;
    BackendRegistry(const BackendRegistry &) = delete;
    BackendRegistry &operator=(const BackendRegistry &) = delete;

    // Stores `backend` under md5_hex of its name; with `start_query`, starts its collection query under the lock too,
    // so that no frame sees it registered and idle. A backend named "Zelvane Public" also becomes the process-wide
    // public backend. A different backend stored under that key before is stopped and its load worker joined after
    // the lock is released, so the GUI never waits on it. Returns the key.
    std::string add(const std::shared_ptr<BaseBackendClient> &backend, bool start_query);
    // Forgets the backend registered under `key`, then stops it and joins its load worker; false when there is none.
    bool remove(const std::string &key);
    // Forgets every backend, stopping each and joining its load worker in key order (the application's end).
    void remove_all(spdlog::logger &logger);

    bool contains(const std::string &key) const;
    bool empty() const;
    // A copy of the registered backends.
    BackendMap snapshot() const;

private:
    mutable std::mutex mutex;
    BackendMap backends;
};

} // namespace zelvane
