// What one view pane shows, at display size: dB image, mask, colour bar, the bounds shown and how to colour them.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelvane {

// Always held by shared pointer. Written by the GUI thread (warp, colouring) or by the one worker that owns it;
// whoever raises the dirty flags for another thread does so under `flags_mutex`.
class DisplayArea {
public:
    cv::Mat spectrum; // CV_32FC1, display size: power in dB as shown
    cv::Mat mask;     // CV_8UC1, display size: 0 = no data (transparent once coloured)
    cv::Mat colorbar; // CV_8UC1, colour-bar size: 0..255 along the power axis
    cv::Mat validity; // CV_8UC1, display size: cleared by resize, copied by snapshot
    zelvane_plugins::PortalBounds bounds;
    int32_t time_direction = 0;
    int32_t colormap = -1; // -1 until the configuration was first loaded
    bool valid = false;    // spectrum and mask hold a warped plane for `bounds`
    std::condition_variable valid_changed;
    std::mutex valid_mutex; // guards `valid` for a worker that publishes it through valid_changed
    std::mutex flags_mutex; // guards content_dirty and color_dirty
    bool refresh = false;
    bool content_dirty = false; // data or power range changed: clip, profile and colour again
    bool color_dirty = true;    // the colour mapping must be redone

    // Images are allocated at the sizes given, without setting their pixels.
    DisplayArea(cv::Size display_size, cv::Size colorbar_size);

    // (Re)allocates spectrum, mask and validity at `size` (an image already of that size and type keeps its
    // pixels), clears validity and marks the area invalid.
    void resize(cv::Size size);

    // A 0..255 gradient along the power axis: up the screen when time runs down (top row 255), else to the right
    // (left column 0).
    void make_colorbar(cv::Size size);

    // A frozen deep copy for work that must not see later frames; the colour map is left unset (-1).
    std::shared_ptr<DisplayArea> snapshot();
};

} // namespace zelvane
