// The largest image buffer OpenCV allocates while a probe lives: for tests of readers that must refuse a picture
// before allocating what its header claims.
#pragma once

#include <cstddef>
#include <memory>

namespace zelvane::test {

// Installs itself as OpenCV's default allocator (process-wide; use it around single-threaded work) and puts the
// previous one back when destroyed. Buffers are still allocated by OpenCV's own allocator.
class LargestMatAllocation {
public:
    LargestMatAllocation();
    ~LargestMatAllocation();
    LargestMatAllocation(const LargestMatAllocation &) = delete;
    LargestMatAllocation &operator=(const LargestMatAllocation &) = delete;

    // Bytes of the largest buffer asked for so far.
    size_t bytes() const;

private:
    struct Recorder;
    std::unique_ptr<Recorder> recorder_;
};

} // namespace zelvane::test
