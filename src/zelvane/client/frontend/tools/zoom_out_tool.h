// The tool that widens a view around the press point as the mouse is dragged away from it.
#pragma once

#include "zelvane_plugins/overlay_iface.h"

#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

// Where the old view lands inside the new one: its top-left corner (x, y) in pixels and its size as a fraction of the
// new view's (the zoom factors of the two image axes).
struct zoom_delta {
    double x = 0.0;
    double y = 0.0;
    double width = 1.0;
    double height = 1.0;
};

// GUI thread only. The result is computed afresh on each frame from the press and the whole drag since, over the
// bounds of the press, so the value under the press point stays put.
class ZoomOutTool : public zelvane_plugins::OverlayIface {
public:
    ZoomOutTool();

    const char *get_id() override { return "com.zelvane.zoom_out"; }
    bool is_tool() override { return true; }
    const char *get_name() override { return "\xef\x80\x90"; } // magnifier with a minus
    const char *get_description() override { return "Zoom out by click and drag"; }
    void render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                     cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;
    void render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                    cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;

    zelvane::zoom_delta zoom_delta(const MouseState &mouse) const;
    zelvane_plugins::PortalBounds zoom_out_spec(const MouseState &mouse, int time_direction,
                                                const zelvane_plugins::PortalBounds &bounds) const;
    zelvane_plugins::PortalBounds zoom_out_psd(const MouseState &mouse, int time_direction,
                                               const zelvane_plugins::PortalBounds &bounds) const;

private:
    zelvane_plugins::PortalBounds zoom_out(bool psd, const MouseState &mouse, int time_direction,
                                           const zelvane_plugins::PortalBounds &bounds) const;
    void render(bool psd, const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                zelvane_plugins::PortalBounds *new_bounds) const;
    void log_inputs(const zelvane::zoom_delta &d, const MouseState &mouse,
                    const zelvane_plugins::PortalBounds &bounds) const;

    std::shared_ptr<spdlog::logger> logger_;
};

} // namespace zelvane
