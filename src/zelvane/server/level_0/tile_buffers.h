// Tile images cleared in bulk: a window's tiles take gigabytes, which would otherwise be mapped page by page as they
// are first written.
#pragma once

#include <opencv2/core/mat.hpp>

namespace zelvane {

// Sets every byte of `image` to 0, which is 0 in every pixel type the tiles use. For an image cleared the first time,
// `first` has its pages mapped at once (populate_pages) before they are written.
void clear_image(cv::Mat &image, bool first = false);

} // namespace zelvane
