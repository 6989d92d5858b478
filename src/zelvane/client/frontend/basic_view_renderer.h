// Colours a view's display area into its spectrogram and power-profile images, without layers or tools.
#pragma once

#include "zelvane/client/frontend/plane_render_cache.h"
#include "zelvane_plugins/overlay_iface.h"

#include <opencv2/core/mat.hpp>

#include <map>
#include <memory>
#include <string>

namespace zelvane {

class BaseBackendClient;
class DisplayArea;
class MouseState;
class ZelCollection;

// GUI thread only. The operations are those a portal asks of its overlay renderer; this one has no overlays, so
// the tool and layer queries answer that none exist.
class BasicViewRenderer {
public:
    using OverlayMap = std::map<std::string, std::shared_ptr<zelvane_plugins::OverlayIface>>;

    BasicViewRenderer(std::shared_ptr<BaseBackendClient> backend, std::shared_ptr<ZelCollection> collection);

    void reload_config() {}
    // Colours the area (the colour table is rebuilt when its colour is dirty).
    void render(const std::shared_ptr<DisplayArea> &area, MouseState *mouse, zelvane_plugins::PortalBounds *out);
    void render_psd(const std::shared_ptr<DisplayArea> &area, MouseState *mouse, zelvane_plugins::PortalBounds *out);
    cv::Mat *get_spec_image();
    cv::Mat *get_psd_image();

    const OverlayMap &get_overlays() const { return overlays; }
    void set_active_tool(const std::string &) {}
    std::string get_active_tool() const { return {}; }
    bool active_tool_exits_on_knob_change() const { return false; }
    bool is_layer_visible(const std::string &) const { return false; }
    void set_layer_visible(const std::string &, bool) {}
    void mark_edge_hit(int) {}

private:
    std::shared_ptr<BaseBackendClient> backend;
    std::shared_ptr<ZelCollection> collection;
    cv::Mat lut;
    PlaneRenderCache cache;
    OverlayMap overlays;
};

} // namespace zelvane
