// Placing a batch of spectrum rows into a tile: the bilinear warp restricted to the tile rows the batch can reach.
#pragma once

#include <opencv2/core/mat.hpp>

namespace zelvane {

// Warps `source` with the forward transform `affine` (2 x 3, double: a scale and a shift per axis, no rotation)
// and adds the result to `tile`, as a warp onto the whole tile (bilinear, constant border 0) followed by an add
// would. Only the band of rows the source can reach is warped, through `scratch`: every other row of such a warp
// is 0, and a batch of a few rows touches a few of a tile's hundreds of rows.
void warp_add_rows(const cv::Mat &source, const cv::Mat &affine, cv::Mat &tile, cv::Mat &scratch);

} // namespace zelvane
