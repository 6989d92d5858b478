// The pool of mosaic memory.
#include "zelvane/client/frontend/view/mosaic_memory.h"

#include <deque>
#include <mutex>

namespace zelvane {
namespace {

struct Pool {
    std::mutex mutex;
    std::deque<cv::Mat> kept; // oldest first
    int64_t bytes = 0;
};

// Never destroyed: a mosaic that ends during the program's exit (a static one, or one of a thread still winding down)
// must still find the pool it gives its memory back to.
Pool &pool() {
    static Pool *const instance = new Pool;
    return *instance;
}

int64_t bytes_of(const cv::Mat &store) {
    return static_cast<int64_t>(store.total() * store.elemSize());
}

} // namespace

cv::Mat MosaicMemory::take(int type, int64_t elements) {
    {
        Pool &p = pool();
        std::lock_guard lock(p.mutex);
        auto best = p.kept.end();
        for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
            if (it->type() == type && static_cast<int64_t>(it->total()) >= elements &&
                (best == p.kept.end() || it->total() < best->total())) {
                best = it;
            }
        }
        if (best != p.kept.end()) {
            cv::Mat store = std::move(*best);
            p.kept.erase(best);
            p.bytes -= bytes_of(store);
            return store;
        }
    }
    return cv::Mat(1, static_cast<int>(elements), type);
}

void MosaicMemory::give(cv::Mat &store) {
    cv::Mat held;
    std::swap(held, store);
    const bool alone = held.u != nullptr && held.u->refcount == 1 && held.rows == 1 && held.isContinuous();
    if (!alone || bytes_of(held) > MAX_BYTES) {
        return;
    }
    Pool &p = pool();
    std::lock_guard lock(p.mutex);
    p.bytes += bytes_of(held);
    p.kept.push_back(std::move(held));
    while (p.bytes > MAX_BYTES) {
        p.bytes -= bytes_of(p.kept.front());
        p.kept.pop_front();
    }
}

void MosaicMemory::clear() {
    Pool &p = pool();
    std::lock_guard lock(p.mutex);
    p.kept.clear();
    p.bytes = 0;
}

} // namespace zelvane
