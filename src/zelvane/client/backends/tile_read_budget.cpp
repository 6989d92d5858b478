// Shares of a backend's tile-read memory.
#include "zelvane/client/backends/tile_read_budget.h"

#include "zelvane/common/base/cancel_scope.h"

#include <algorithm>
#include <chrono>

namespace zelvane {
namespace {

constexpr std::chrono::milliseconds WAIT_STEP{50};

} // namespace

TileReadBudget::TileReadBudget(uint64_t total_bytes) : total(std::max<uint64_t>(1, total_bytes)) {}

TileReadBudget::Share::~Share() {
    if (budget_ != nullptr)
        budget_->give_back(bytes_);
}

TileReadBudget::Share::Share(Share &&other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
}

TileReadBudget::Share &TileReadBudget::Share::operator=(Share &&other) noexcept {
    if (this != &other) {
        if (budget_ != nullptr)
            budget_->give_back(bytes_);
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

TileReadBudget::Share TileReadBudget::take(uint64_t bytes, const std::function<bool()> &stopping) {
    const uint64_t wanted = std::min(bytes, total);
    std::unique_lock lock(mutex);
    // Woken by every share given back; the step only lets a stop or a closing view be seen while nothing is given
    // back, and is short so that a view's close is not held up by it.
    while (total - used < wanted) {
        if ((stopping && stopping()) || cancel_requested())
            return Share();
        freed.wait_for(lock, WAIT_STEP);
    }
    used += wanted;
    return Share(this, wanted);
}

uint64_t TileReadBudget::in_use() const {
    std::lock_guard lock(mutex);
    return used;
}

void TileReadBudget::give_back(uint64_t bytes) {
    {
        std::lock_guard lock(mutex);
        used -= bytes;
    }
    freed.notify_all();
}

} // namespace zelvane
