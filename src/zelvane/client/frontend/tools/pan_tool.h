// The tool that moves a view with the mouse.
#pragma once

#include "zelvane_plugins/overlay_iface.h"

#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ConfigStruct;

// GUI thread only. Like zoom-out, it works from the bounds of the press and the whole drag since.
class PanTool : public zelvane_plugins::OverlayIface {
public:
    // Takes the configuration record (throws "Config::config_struct is null" without one).
    PanTool();

    const char *get_id() override { return "com.zelvane.pan"; }
    bool is_tool() override { return true; }
    const char *get_name() override { return "\xef\x81\x87"; } // arrows in four directions
    const char *get_description() override { return "Pan by click and drag"; }
    void render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                     cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;
    void render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                    cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;

private:
    void pan(bool psd, const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
             zelvane_plugins::PortalBounds *new_bounds) const;

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<ConfigStruct> config_;
};

} // namespace zelvane
