// The tool that zooms a view to a dragged rectangle.
#pragma once

#include "zelvane_plugins/overlay_iface.h"

#include <opencv2/core/types.hpp>

#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ConfigStruct;

// GUI thread only. The rectangle is drawn in the two end colours of the configured colour map, so it stands out on
// any spectrogram coloured with that map.
class ZoomInTool : public zelvane_plugins::OverlayIface {
public:
    // Takes the configuration record (throws "Config::config_struct is null" without one).
    ZoomInTool();

    const char *get_id() override { return "com.zelvane.zoom_in"; }
    bool is_tool() override { return true; }
    const char *get_name() override { return "\xef\x80\x8e"; } // magnifier with a plus
    const char *get_description() override { return "Zoom in by click and drag"; }
    bool has_popup() override { return true; }
    // The path is not read; the colours come from the configured colour map (17 when it is not 0..21).
    void reload_config(const std::string &path) override;
    void render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                     cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;
    void render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                    cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;

    cv::Scalar outline_color;
    cv::Scalar inner_color;

private:
    void render(bool spec, const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<ConfigStruct> config_;
};

} // namespace zelvane
