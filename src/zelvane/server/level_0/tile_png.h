// PNG encoding of tile images, with the settings every tile writer uses.
#pragma once

#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace zelvane {

// Encodes an 8-bit image of 1, 3 or 4 channels into `out` (reusing its capacity); throws when the encoder fails.
// Run-length deflate at the fastest level with the "sub" filter: measured fastest for the noisy power images and
// by far the smallest for the mostly uniform masks.
void encode_tile_png(const cv::Mat &image, std::vector<uint8_t> &out);

} // namespace zelvane
