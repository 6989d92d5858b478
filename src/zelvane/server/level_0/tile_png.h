// PNG encoding of tile images, with the settings every tile writer uses.
#pragma once

#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace zelvane {

// Encodes an 8-bit image of 1, 3 or 4 channels into `out` (reusing its capacity); throws when the encoder fails.
// Each row unfiltered or filtered "up", whichever looks smaller. Measured on tiles made by the gridding against the
// "sub" filter used before: as small or smaller, and faster to decode. The rows are deflated by zlib with run-length
// matching where long runs fill them (masks, uncovered rows), by zlib byte by byte where they are smooth, and otherwise
// (noise) by a compressor as small as zlib there and several times faster. The same image always gives the same bytes
// on one machine; that compressor picks its code by the processor, so another may write other bytes, never other
// pixels.
void encode_tile_png(const cv::Mat &image, std::vector<uint8_t> &out);

} // namespace zelvane
