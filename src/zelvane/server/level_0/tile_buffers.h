// Large image buffers made ready for their first writes: a window's tiles take gigabytes and a batch's copies hundreds
// of MB, which would otherwise be mapped page by page as they are first written.
#pragma once

#include <opencv2/core/mat.hpp>

namespace zelvane {

// Sets every byte of `image` to 0, which is 0 in every pixel type the tiles use. For an image cleared the first time,
// `first` has its pages mapped at once (populate_pages) before they are written.
void clear_image(cv::Mat &image, bool first = false);

// Makes `image` rows x cols of `type`, as cv::Mat::create does; storage that is new is given huge pages
// (advise_huge_pages) before anything is written to it.
void create_for_overwrite(cv::Mat &image, int rows, int cols, int type);

} // namespace zelvane
