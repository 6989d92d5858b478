// The affine maps that preview a dragged view on the last coloured pane images, so that a drag needs no new tiles.
// Threads: pure functions of their arguments; any thread (the renderer calls them on its drawing thread).
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>

namespace zelvane {

// The 2 x 3 (CV_64F) map that stretches the rectangle `tentative` occupies in a spectrogram image of `size` drawn
// for `current` onto the whole image. Axes follow the time direction (bit 0 time across, bit 1 time descending,
// bit 2 frequency descending). An axis along which either range is empty keeps its pixels as they are.
cv::Mat spec_preview_transform(const zelvane_plugins::PortalBounds &current,
                               const zelvane_plugins::PortalBounds &tentative, int time_direction, cv::Size size);

// The same for the power pane: frequency on the spectrogram's frequency axis and in its direction, power on the
// other axis, growing up the screen when it is vertical and to the right when it is horizontal.
cv::Mat psd_preview_transform(const zelvane_plugins::PortalBounds &current,
                              const zelvane_plugins::PortalBounds &tentative, int time_direction, cv::Size size);

} // namespace zelvane
