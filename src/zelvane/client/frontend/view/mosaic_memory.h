// Memory for view mosaics, handed from planes that end to planes that begin.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace zelvane {

// A new view (a new portal's first one) writes tens of megabytes of mosaic; taken from a plane that ended, they are
// pages already mapped rather than fresh ones faulted in one by one. Holds at most MAX_BYTES, dropping the oldest
// first, so a closed portal leaves a bounded amount behind. Any thread.
class MosaicMemory {
public:
    static constexpr int64_t MAX_BYTES = int64_t{256} << 20;

    // One row of at least `elements` of `type` (one channel): the smallest kept one that is large enough, or a new
    // one. Its pixels are undefined.
    static cv::Mat take(int type, int64_t elements);

    // Keeps `store` for a later take, unless something else still refers to its pixels (they could change under
    // it) or it is larger than MAX_BYTES. `store` is empty afterwards.
    static void give(cv::Mat &store);

    // Drops everything kept.
    static void clear();
};

} // namespace zelvane
