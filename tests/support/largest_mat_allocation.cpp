// Recording OpenCV's image allocations.
#include "support/largest_mat_allocation.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>

namespace zelvane::test {

struct LargestMatAllocation::Recorder : cv::MatAllocator {
    // Read when the recorder is built, before the constructor installs it, so it is the allocator
    // to put back.
    cv::MatAllocator *previous = cv::Mat::getDefaultAllocator();
    mutable std::atomic<size_t> largest{0};

    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        // Element size times every dimension: a 640 x 480 three-channel 8-bit image asks for
        // 921600 bytes. It is counted even when the caller supplies its own data.
        size_t total = CV_ELEM_SIZE(type);
        for (int i = 0; i < dims; ++i) {
            total *= static_cast<size_t>(sizes[i]);
        }
        size_t seen = largest.load();
        // Raises the maximum without a lock; a failed exchange reloads `seen`, and the loop
        // retries only while `total` is still larger.
        while (total > seen && !largest.compare_exchange_weak(seen, total)) {
        }
        // The actual allocation and release go to OpenCV's standard allocator.
        return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData *data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData *data) const override { cv::Mat::getStdAllocator()->deallocate(data); }
};

LargestMatAllocation::LargestMatAllocation() : recorder_(std::make_unique<Recorder>()) {
    cv::Mat::setDefaultAllocator(recorder_.get());
}

LargestMatAllocation::~LargestMatAllocation() {
    // Restored in the destructor body, before recorder_ is freed, so the default never points at a
    // destroyed recorder.
    cv::Mat::setDefaultAllocator(recorder_->previous);
}

size_t LargestMatAllocation::bytes() const {
    return recorder_->largest.load();
}

} // namespace zelvane::test
