// Where a tag's box lies on a spectrogram canvas, and how it is drawn; shared by the tag and candidate layers.
// Threads: pure drawing on the caller's canvas; any thread.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace zelvane {

// Two corners in canvas pixels: `first` holds the positions of the limits nearer pixel 0 on each axis.
struct TagBoxCorners {
    cv::Point2f first;
    cv::Point2f second;
};

// True when the view has a time and a frequency extent to place anything on.
bool view_has_extent(const zelvane_plugins::PortalBounds &view);

// The box of `tag` on a canvas that shows `view` laid out by the time direction.
TagBoxCorners bounds_to_rect(const zelvane_plugins::PortalBounds &tag, const zelvane_plugins::PortalBounds &view,
                             const cv::Mat &canvas, int time_direction);

// The inverse of bounds_to_rect for a rectangle (x, y, width, height) in canvas pixels: writes the time and
// frequency limits of `tag`, leaving its power limits. The rectangle must have a non-negative width and height.
void rect_to_bounds(const cv::Rect2f &rect, const zelvane_plugins::PortalBounds &view, const cv::Size &canvas,
                    int time_direction, zelvane_plugins::PortalBounds &tag);

// A rectangle with these corners, or a line when it is less than a pixel wide or high; corners rounded to the
// nearest pixel, anti-aliased. Corners that are not finite draw nothing.
void draw_tag_box(cv::Mat &canvas, const TagBoxCorners &corners, const cv::Scalar &color, int width);

} // namespace zelvane
