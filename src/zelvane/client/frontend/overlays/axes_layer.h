// The layer that draws the axes of a view: time and frequency on the spectrogram, frequency and power on the PSD.
#pragma once

#include "zelvane_plugins/overlay_iface.h"

#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ConfigStruct;
class TickDimens;

// Drawn on the GUI thread for a view, or on the tag-saving worker for its own renderer; not shared between threads.
class AxesLayer : public zelvane_plugins::OverlayIface {
public:
    // Takes the configuration record (throws "Config::config_struct is null" without one).
    AxesLayer();
    ~AxesLayer() override;

    const char *get_id() override { return "com.zelvane.axes"; }
    bool is_tool() override { return false; }
    const char *get_name() override { return "Axes"; }
    const char *get_description() override { return "Shows axes on all plots"; }
    bool has_popup() override { return true; }
    // The layer has no settings file: the path is not read. Rebuilds the font and sizes from the configuration; a
    // font that cannot be loaded throws and keeps the previous ones.
    void reload_config(const std::string &path) override;
    void render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, zelvane::MouseState *mouse,
                     cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;
    void render_psd(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, zelvane::MouseState *mouse,
                    cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;

    const std::shared_ptr<TickDimens> &dims() const { return dims_; }

private:
    void draw(bool psd, const int *time_direction, const zelvane_plugins::PortalBounds *bounds, cv::Mat *canvas);
    // Logs a drawing failure once until a frame draws again, instead of on every frame.
    void report(const std::exception &e);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<ConfigStruct> config_;
    std::shared_ptr<TickDimens> dims_;
    std::string last_error_;
};

} // namespace zelvane
