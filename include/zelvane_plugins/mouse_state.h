// The mouse as one view image sees it in a frame; handed to every overlay, plug-ins included, so it is header-only
// and its member order and widths are part of the plug-in interface. Its points are OpenCV's header-only value
// types, the same the overlays draw with; nothing of OpenCV needs linking for them.
//
// Threads: the GUI thread sets and reads it while it draws the views; overlays read it during `render_spec` and
// `render_psd` only, and must not keep the pointer.
#pragma once

#include <opencv2/core/types.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace zelvane {

// Positions are screen pixels unless a name says "in_image". Setters lock `mutex`; getters do not, because only the
// GUI thread reads, and it is also the thread that sets.
class MouseState {
public:
    cv::Point2f down_pos;   // where the left button was last pressed over the image
    cv::Point2f drag_pos;   // the current drag position while the button is held
    cv::Point2f up_pos;     // where the button was released
    cv::Point2f image_min;  // the image's top-left corner on the screen
    cv::Point2f image_size; // the image's width and height
    bool down = false;      // held since a press over the image
    bool released = false;  // released in this frame
    cv::Point2f mouse_pos;
    uintptr_t owner = 0; // the pane that captured the press; 0 when none
    std::mutex mutex;

    cv::Point2f get_down_pos() const { return down_pos; }
    cv::Point2f get_drag_pos() const { return drag_pos; }
    cv::Point2f get_image_min() const { return image_min; }
    cv::Point2f get_image_size() const { return image_size; }
    uintptr_t get_owner() const { return owner; }
    bool is_down() const { return down; }
    bool is_released() const { return released; }

    cv::Point2f get_mouse_pos_in_image() const { return mouse_pos - image_min; }
    cv::Point2f get_down_pos_in_image() const { return down_pos - image_min; }
    cv::Size2f get_drag_size() const { return {drag_pos.x - down_pos.x, drag_pos.y - down_pos.y}; }

    // The box between press and drag in image pixels, whichever way it was dragged; each value rounded to the
    // nearest integer, ties to even.
    cv::Rect get_drag_rect() const {
        const float min_x = std::min(down_pos.x, drag_pos.x) - image_min.x;
        const float min_y = std::min(down_pos.y, drag_pos.y) - image_min.y;
        const float max_x = std::max(down_pos.x, drag_pos.x) - image_min.x;
        const float max_y = std::max(down_pos.y, drag_pos.y) - image_min.y;
        return {nearest(min_x), nearest(min_y), nearest(max_x - min_x), nearest(max_y - min_y)};
    }

    // Both edges belong to the image.
    bool is_over_image(const cv::Point2f &p) const {
        return p.x >= image_min.x && p.x - image_min.x <= image_size.x && p.y >= image_min.y &&
               p.y - image_min.y <= image_size.y;
    }

    void set_mouse_pos(const cv::Point2f &p) {
        std::lock_guard lock(mutex);
        mouse_pos = p;
    }
    void set_drag_pos(const cv::Point2f &p) {
        std::lock_guard lock(mutex);
        drag_pos = p;
    }
    void set_image_min(const cv::Point2f &p) {
        std::lock_guard lock(mutex);
        image_min = p;
    }
    void set_image_size(const cv::Point2f &size) {
        std::lock_guard lock(mutex);
        image_size = size;
    }
    void set_owner(uintptr_t id) {
        std::lock_guard lock(mutex);
        owner = id;
    }
    void set_released(bool value) {
        std::lock_guard lock(mutex);
        released = value;
    }
    void press(const cv::Point2f &p) {
        std::lock_guard lock(mutex);
        down_pos = p;
        down = true;
    }
    void release(const cv::Point2f &p) {
        std::lock_guard lock(mutex);
        up_pos = p;
        down = false;
    }

private:
    // The default rounding mode rounds halves to even.
    static int nearest(float value) { return static_cast<int>(std::nearbyint(value)); }
};

} // namespace zelvane
