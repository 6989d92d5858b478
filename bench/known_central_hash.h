// The public backend's central hashes for benchmarks that read a made collection: every collection has the one hash
// the benchmark knows, so the backends' digest checks run without a cloud table.
#pragma once

#include "zelvane/client/backends/zel_backend.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zelvane::bench {

class KnownHash : public CentralHashSource {
public:
    explicit KnownHash(std::string hash) : hash(std::move(hash)) {}
    std::string get_plain_zlc_hash(const std::string &, const std::string &) override { return hash; }

private:
    std::string hash;
};

// Makes `hash` the public backend's answer for every collection.
inline void use_known_central_hash(std::string hash) {
    auto source = std::make_shared<KnownHash>(std::move(hash));
    std::lock_guard lock(zel_backend().mutex);
    zel_backend().hashes = std::move(source);
}

} // namespace zelvane::bench
