// Entering a backend into the application's backend map: one place for the start-up thread, the add-backend wizard
// and the application, so that a backend replaced under the same key is always stopped and its worker joined.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zelvane {

class BaseBackendClient;

// Every registered backend, keyed by md5_hex of its name.
using BackendMap = std::map<std::string, std::shared_ptr<BaseBackendClient>>;

// Stores `backend` under md5_hex of its name while holding `mutex`; with `start_query`, starts its collection query
// there too. A backend named "Zelvane Public" also becomes the process-wide public backend (its mutex is taken after
// `mutex`). A different backend stored under that key before is stopped and its load worker joined after `mutex` is
// released, so the GUI never waits on it with the map locked. Returns the key.
std::string register_backend(std::mutex &mutex, BackendMap &backends, const std::shared_ptr<BaseBackendClient> &backend,
                             bool start_query);

} // namespace zelvane
