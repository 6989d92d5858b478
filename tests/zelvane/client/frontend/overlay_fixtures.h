// Shared helpers of the overlay tests: the loggers the overlays fetch, and a configuration in a share directory of
// the test's own (with the programs' fonts written there).
#pragma once

#include "support/log_capture.h"
#include "support/share_dir_fixture.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane_plugins/mouse_state.h"
#include "zelvane_plugins/portal_bounds.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelvane::test {

inline void ensure_overlay_loggers() {
    ensure_engine_loggers();
    ensure_loggers({"PluginFactories", "Heckbert", "MajorTick", "TickDimens", "AxesLayer", "ZoomInTool", "ZoomOutTool",
                    "PanTool", "ManualTag"});
}

// The configuration singleton over a fresh share directory, released when the test ends.
class ConfigFixture : public ShareDirFixture {
protected:
    void SetUp() override {
        ensure_overlay_loggers();
        Config::create_instance();
        Config::write_instance();
    }
    void TearDown() override { Config::release_instance(); }
};

// The mouse over a W x H image whose top-left corner is at (50, 20) on the screen: pressed at `from` and dragged to
// `to` (image pixels), still held or released in this frame.
inline void drag(MouseState &mouse, cv::Point2f from, cv::Point2f to, bool released, cv::Point2f size = {400, 300}) {
    const cv::Point2f origin(50, 20);
    mouse.set_image_min(origin);
    mouse.set_image_size(size);
    mouse.press(origin + from);
    mouse.set_drag_pos(origin + to);
    if (released) {
        mouse.release(origin + to);
    }
    mouse.set_released(released);
}

// All six limits within `tolerance` of the expected ones.
inline ::testing::AssertionResult bounds_near(const zelvane_plugins::PortalBounds &actual,
                                              const zelvane_plugins::PortalBounds &expected, double tolerance = 1e-9) {
    const double pairs[6][2] = {{actual.time.min, expected.time.min},   {actual.time.max, expected.time.max},
                                {actual.freq.min, expected.freq.min},   {actual.freq.max, expected.freq.max},
                                {actual.power.min, expected.power.min}, {actual.power.max, expected.power.max}};
    for (const auto &pair : pairs) {
        if (!(std::fabs(pair[0] - pair[1]) <= tolerance)) {
            return ::testing::AssertionFailure() << actual.to_string() << " is not " << expected.to_string();
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace zelvane::test
