// PNG encoding of tile images, with the settings every tile writer uses.
#pragma once

#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace zelvane {

// Encodes an 8-bit image of 1, 3 or 4 channels into `out` (reusing its capacity); throws when the encoder fails.
// Run-length deflate at the fastest level; each row unfiltered or filtered "up", whichever looks smaller. Measured
// on tiles made by the gridding against the "sub" filter used before: as small or smaller, and faster to decode.
// The same image always gives the same bytes.
void encode_tile_png(const cv::Mat &image, std::vector<uint8_t> &out);

} // namespace zelvane
