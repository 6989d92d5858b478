// Display-area allocation, colour bar and snapshots.
#include "zelvane/client/frontend/view/display_area.h"

#include "zelvane/client/frontend/view/time_direction.h"

namespace zelvane {

// validity is not allocated here and stays empty until the first resize, so a snapshot taken
// before one copies it empty.
DisplayArea::DisplayArea(cv::Size display_size, cv::Size colorbar_size)
    : spectrum(display_size, CV_32FC1), mask(display_size, CV_8UC1), colorbar(colorbar_size, CV_8UC1) {}

void DisplayArea::resize(cv::Size size) {
    spectrum.create(size, CV_32FC1);
    mask.create(size, CV_8UC1);
    validity.create(size, CV_8UC1);
    // Cleared on every call, even when create kept the old pixels of a same-sized image.
    validity.setTo(0);
    valid = false;
}

void DisplayArea::make_colorbar(cv::Size size) {
    colorbar.create(size, CV_8UC1);
    if (is_vertical(time_direction)) {
        const int rows = size.height;
        for (int i = 0; i < rows; ++i) {
            // With rows = 4 the levels are 255, 191, 127, 63, so the bottom row never reaches 0.
            const float level = static_cast<float>(rows - i) / static_cast<float>(rows) * 255.0f;
            colorbar.row(i).setTo(static_cast<int>(level));
        }
    } else {
        const int cols = size.width;
        for (int i = 0; i < cols; ++i) {
            // With cols = 4 the levels are 0, 63, 127, 191, so the right edge never reaches 255.
            const float level = static_cast<float>(i) / static_cast<float>(cols) * 255.0f;
            colorbar.col(i).setTo(static_cast<int>(level));
        }
    }
}

std::shared_ptr<DisplayArea> DisplayArea::snapshot() {
    // The copy has its own mutexes and condition variable; copyTo reallocates any image whose size
    // or type differs.
    auto copy = std::make_shared<DisplayArea>(spectrum.size(), colorbar.size());
    spectrum.copyTo(copy->spectrum);
    mask.copyTo(copy->mask);
    validity.copyTo(copy->validity);
    colorbar.copyTo(copy->colorbar);
    copy->bounds = bounds;
    copy->time_direction = time_direction;
    copy->valid = valid;
    copy->refresh = refresh;
    copy->content_dirty = content_dirty;
    copy->color_dirty = color_dirty;
    return copy;
}

} // namespace zelvane
