// Fast decoding of the grey tile PNGs that the tile writers make, for the stages that read tiles back by the thousand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {
class Mat;
}

namespace zelvane {

// Decodes an 8-bit grey, non-interlaced PNG of exactly `rows` x `cols` pixels into `out` (made CV_8U of that size,
// reusing its buffer). Any filter is understood. Returns false, with `out` in no defined state, for anything else:
// another kind of picture, a chunk other than the header, image data and end, a checksum that does not match, or data
// that does not inflate to exactly the picture's rows. The caller then hands the bytes to the image library, which
// decodes what this does not know or reports the damage as before. The pixels are the same as the library's.
bool decode_grey_tile_png(const uint8_t *png, size_t size, int rows, int cols, cv::Mat &out);

// The stages' decoding of a tile's grey PNG: the fast path above, and the image library for anything it does not
// take. Returns false, with `out` empty, when neither decodes the bytes.
bool decode_tile_png(const uint8_t *png, size_t size, int rows, int cols, cv::Mat &out);

} // namespace zelvane
