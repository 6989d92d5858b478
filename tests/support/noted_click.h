// Driving real windows in tests: clicks on the controls that a frame recorded under their names (item_rects), and
// frames until a condition holds.
#pragma once

#include "support/gui_harness.h"
#include "zelvane/common/gui/item_rects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace zelvane::test {

// Moves to the centre of the control last drawn under `name`, presses and releases (one frame each), then draws
// `settle` frames more so that popups opened or closed by the click have settled. A control never drawn fails the
// test.
inline void click_noted(GuiHarness &harness, const std::string &name, const std::function<void()> &frame,
                        int settle = 2) {
    const auto rect = noted_item_rect(name);
    if (!rect) {
        ADD_FAILURE() << name << " was not drawn";
        return;
    }
    // A table row spans every column, also those scrolled out of sight: its left end is the part that is visible.
    harness.move_mouse(std::min(rect->center_x(), rect->x0 + 40.0f), rect->center_y());
    frame();
    harness.press();
    frame();
    harness.release();
    frame();
    for (int i = 0; i < settle; ++i) {
        frame();
    }
}

// The same through a harness frame that draws `draw` without a host window.
inline void click_noted_in(GuiHarness &harness, const std::string &name, const std::function<void()> &draw,
                           int settle = 2) {
    click_noted(
        harness, name, [&] { harness.frame(draw); }, settle);
}

// Draws frames until `done` holds; false when `limit` passed first.
inline bool frames_until(const std::function<void()> &frame, const std::function<bool()> &done,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        frame();
    }
    return true;
}

} // namespace zelvane::test
