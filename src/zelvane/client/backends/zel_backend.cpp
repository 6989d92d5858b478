// The process-wide public cloud backend slot.
#include "zelvane/client/backends/zel_backend.h"

#include "zelvane/client/backends/aws_backend_client.h"

#include <algorithm>

namespace zelvane {

// The slot is a function-local static, so it is built on the first call (thread-safely, as C++
// guarantees) and every caller shares that one object for the rest of the program.
ZelBackend &zel_backend() {
    static ZelBackend slot;
    return slot;
}

std::shared_ptr<CentralHashSource> current_central_hashes() {
    auto &slot = zel_backend();
    std::lock_guard lock(slot.mutex);
    return slot.hashes;
}

std::shared_ptr<AwsBackendClient> current_public_backend() {
    auto &slot = zel_backend();
    std::lock_guard lock(slot.mutex);
    return slot.backend;
}

void publish_public_backend(std::shared_ptr<AwsBackendClient> backend) {
    auto &slot = zel_backend();
    {
        std::lock_guard lock(slot.mutex);
        // Both pointers are set from the same backend, so the hash source is the backend itself;
        // `hashes` is copied first because the move on the next line empties `backend`.
        slot.hashes = backend;
        slot.backend = std::move(backend);
    }
    // Waiters are woken after the lock is released, so they can take the mutex at once.
    slot.changed.notify_all();
}

std::shared_ptr<AwsBackendClient> wait_for_public_backend(std::chrono::milliseconds timeout,
                                                          const std::atomic<bool> *stop) {
    auto &slot = zel_backend();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(slot.mutex);
    // The condition is checked again after every wake under the lock, so a spurious wake or a
    // notify with nothing published only loops.
    while (!slot.backend && !(stop != nullptr && stop->load())) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // A stop flag has no condition variable of its own: look at it at least every 100 ms.
        slot.changed.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    return slot.backend;
}

void request_public_backend() {
    zel_backend().start_public_backend.store(true);
}

bool take_public_backend_request() {
    return zel_backend().start_public_backend.exchange(false);
}

void release_public_backend() {
    // The copy is taken and the lock released before stopping and joining, so a load worker that
    // reads the slot can still finish while it is joined.
    auto backend = current_public_backend();
    if (backend) {
        backend->request_stop();
        backend->join_load_worker();
    }
    auto &slot = zel_backend();
    std::lock_guard lock(slot.mutex);
    slot.backend.reset();
    slot.hashes.reset();
}

} // namespace zelvane
