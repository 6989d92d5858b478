// Tile images cleared in bulk.
#include "zelvane/server/level_0/tile_buffers.h"

#include "zelvane/common/base/system_memory.h"

#include <cstring>

namespace zelvane {

void clear_image(cv::Mat &image, bool first) {
    const size_t row_bytes = static_cast<size_t>(image.cols) * image.elemSize();
    if (image.isContinuous()) {
        if (first) {
            populate_pages(image.data, row_bytes * static_cast<size_t>(image.rows));
        }
        std::memset(image.data, 0, row_bytes * static_cast<size_t>(image.rows));
        return;
    }
    for (int r = 0; r < image.rows; ++r) {
        std::memset(image.ptr(r), 0, row_bytes);
    }
}

} // namespace zelvane
