// Placing a batch of spectrum rows into a tile: the bilinear warp restricted to the tile rows the batch can reach.
#pragma once

#include <opencv2/core/mat.hpp>

namespace zelvane {

// OpenCV's warp keeps source positions in 16-bit integers and refuses a source of SHRT_MAX (32767) columns or more;
// wider sources are warped in slices of at most this many columns.
constexpr int WARP_SOURCE_COLUMNS = 32766;

// Warps `source` with the forward transform `affine` (2 x 3, double: a scale and a shift per axis, no rotation)
// and adds the result to `tile`, as a warp onto the whole tile (bilinear, constant border 0) followed by an add
// would. Only the band of rows the source can reach is warped, through `scratch`: every other row of such a warp
// is 0, and a batch of a few rows touches a few of a tile's hundreds of rows. A source of any width works: one wider
// than `max_source_columns` (at least 8) is warped slice by slice, each tile column from the slice that holds its
// source pixels, with the same fixed-point sampling as one warp of the whole source, so the sums are the same.
void warp_add_rows(const cv::Mat &source, const cv::Mat &affine, cv::Mat &tile, cv::Mat &scratch,
                   int max_source_columns = WARP_SOURCE_COLUMNS);

} // namespace zelvane
