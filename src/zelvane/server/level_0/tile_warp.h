// Placing a batch of spectrum rows into a tile: the bilinear warp restricted to the tile rows the batch can reach.
#pragma once

#include <opencv2/core/mat.hpp>

namespace zelvane {

// Warps `source` with the forward transform `affine` (2 x 3, double: a scale and a shift per axis, no rotation)
// and adds the result to `tile`, as OpenCV's bilinear warp onto the whole tile (constant border 0) followed by an add
// would, value for value. Only the band of rows the source can reach is warped: every other row of such a warp is 0,
// and a batch of a few rows touches a few of a tile's hundreds of rows. Sources of any width are taken. `source` and
// `tile` are both 32-bit float (one or two channels) or both 8-bit; `scratch` holds the band's column taps between
// calls. Throws std::invalid_argument for other types, a rotation, or source positions past 2^42 pixels.
void warp_add_rows(const cv::Mat &source, const cv::Mat &affine, cv::Mat &tile, cv::Mat &scratch);

} // namespace zelvane
