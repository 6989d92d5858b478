// The process-wide public cloud backend: published once it is logged in, read and awaited by the other backends,
// the tag workers and the start-up thread, and released at the end of the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace zelvane {

class AwsBackendClient;

// What a local or HTTP backend asks of the public cloud backend before it lists a collection.
class CentralHashSource {
public:
    virtual ~CentralHashSource() = default;
    // The blake3 hex of the collection's plain description as the cloud recorded it; empty when unknown or on any
    // failure. May take a network round trip.
    virtual std::string get_plain_zlc_hash(const std::string &uuid, const std::string &collect_id) = 0;
};

// The one public backend of the process, with the mutex and condition variable that its owner and its users share.
// Every reader copies the pointers under `mutex` and may find them empty; `changed` wakes all waiters when a backend
// is published. Lock order: a backend map's mutex before this one, never the other way.
struct ZelBackend {
    std::mutex mutex;
    std::condition_variable changed;
    // A request to open the public backend's login page, raised by any thread and consumed once by the GUI thread.
    std::atomic<bool> start_public_backend{false};
    std::shared_ptr<AwsBackendClient> backend; // empty while there is no public backend
    std::shared_ptr<CentralHashSource> hashes; // the backend's central hashes (a stand-in in tests)
};

ZelBackend &zel_backend();

// The public backend's hash source, copied under its mutex so that callers never hold the mutex across a network
// call; empty when there is none.
std::shared_ptr<CentralHashSource> current_central_hashes();

// The public backend, copied under its mutex; empty when there is none. A copy keeps a replaced backend valid until
// the caller drops it.
std::shared_ptr<AwsBackendClient> current_public_backend();

// Makes `backend` the public backend (replacing an earlier one) and wakes every waiter.
void publish_public_backend(std::shared_ptr<AwsBackendClient> backend);

// Waits until a public backend is published, `timeout` passes or `stop` is set (checked at least every 100 ms);
// returns the backend or empty.
std::shared_ptr<AwsBackendClient> wait_for_public_backend(std::chrono::milliseconds timeout,
                                                          const std::atomic<bool> *stop = nullptr);

// Asks the GUI thread to bring the public backend up; the GUI thread takes the request once.
void request_public_backend();
bool take_public_backend_request();

// At the end of the program: stops the backend's workers, joins its load worker and empties the slot. The backend
// is destroyed when the last copy goes.
void release_public_backend();

} // namespace zelvane
