// Tile images cleared in bulk; large buffers given huge pages.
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

void create_for_overwrite(cv::Mat &image, int rows, int cols, int type) {
    // As create itself decides: storage is made anew unless the shape and type stay. (A new buffer may well start
    // where the old one did, so its address tells nothing.)
    const bool kept =
        image.data != nullptr && image.dims == 2 && image.rows == rows && image.cols == cols && image.type() == type;
    image.create(rows, cols, type);
    if (!kept) {
        advise_huge_pages(image.data, image.total() * image.elemSize());
    }
}

} // namespace zelvane
