// PNG encoding that reuses the previous PNG for a repeated image.
#include "zelvane/server/level_0/tile_png_encoder.h"

#include "zelvane/server/level_0/tile_png.h"

#include <cstring>

namespace zelvane {

bool TilePngEncoder::same_as_last(const cv::Mat &image) const {
    if (!valid_ || image.rows != last_.rows || image.cols != last_.cols || image.type() != last_.type())
        return false;
    const size_t row_bytes = static_cast<size_t>(image.cols) * image.elemSize();
    for (int r = 0; r < image.rows; ++r)
        if (std::memcmp(image.ptr(r), last_.ptr(r), row_bytes) != 0)
            return false;
    return true;
}

const std::vector<uint8_t> &TilePngEncoder::encode(const cv::Mat &image) {
    if (same_as_last(image)) {
        ++reused_;
        return png_;
    }
    // Forgotten first: after a failed encoding png_ describes no image. The copy keeps its buffer from image to image.
    valid_ = false;
    encode_tile_png(image, png_);
    image.copyTo(last_);
    valid_ = true;
    return png_;
}

} // namespace zelvane
