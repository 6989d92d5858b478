// The process-wide public cloud backend as the other backends reach it: the central hashes of published collections.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace zelvane {

// What a local or HTTP backend asks of the public cloud backend before it lists a collection.
class CentralHashSource {
public:
    virtual ~CentralHashSource() = default;
    // The blake3 hex of the collection's plain description as the cloud recorded it; empty when unknown or on any
    // failure. May take a network round trip.
    virtual std::string get_plain_zlc_hash(const std::string &uuid, const std::string &collect_id) = 0;
};

// The one public backend of the process, with the mutex and condition variable that its owner and its users share.
struct ZelBackend {
    std::mutex mutex;
    std::condition_variable changed;
    bool start_public_backend = false;
    std::shared_ptr<CentralHashSource> hashes; // empty while there is no public backend
};

ZelBackend &zel_backend();

// The public backend's hash source, copied under its mutex so that callers never hold the mutex across a network
// call; empty when there is none.
std::shared_ptr<CentralHashSource> current_central_hashes();

} // namespace zelvane
