// The bytes that a backend's tile reads may hold at once, whatever number of view threads read tiles together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zelvane {

// Threads: any number of readers at once. A read first takes the bytes it may receive; when they are not free it
// waits until other reads give theirs back. The wait goes in short steps, asking `stopping` and the calling thread's
// cancel scopes each time: a closing view only raises its flag, which this budget is never told of, and its join must
// not wait for other views' reads to end. A read larger than the whole budget takes all of it, so that it still runs,
// alone.
class TileReadBudget {
public:
    explicit TileReadBudget(uint64_t total_bytes);

    // The bytes taken by one read, given back when it ends.
    class Share {
    public:
        Share() = default;
        ~Share();
        Share(Share &&other) noexcept;
        Share &operator=(Share &&other) noexcept;
        Share(const Share &) = delete;
        Share &operator=(const Share &) = delete;
        bool granted() const { return budget_ != nullptr; }

    private:
        friend class TileReadBudget;
        Share(TileReadBudget *budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        TileReadBudget *budget_ = nullptr;
        uint64_t bytes_ = 0;
    };

    // Waits for `bytes` (at most the total); a share that is not granted once `stopping` says so or a cancel scope of
    // the calling thread is raised (see cancel_scope.h).
    Share take(uint64_t bytes, const std::function<bool()> &stopping);
    uint64_t in_use() const;

private:
    void give_back(uint64_t bytes);

    const uint64_t total;
    mutable std::mutex mutex;
    std::condition_variable freed;
    uint64_t used = 0;
};

} // namespace zelvane
