// A plug-in whose factory makes a working overlay; counts its objects so the test can see the probe deleted.
#include "zelvane_plugins/overlay_iface.h"

namespace {

int live_objects = 0;

class GoodOverlay : public zelvane_plugins::OverlayIface {
public:
    GoodOverlay() { ++live_objects; }
    ~GoodOverlay() override { --live_objects; }
    const char *get_id() override { return "org.example.good"; }
    bool is_tool() override { return false; }
    const char *get_name() override { return "Good"; }
    const char *get_description() override { return "A plug-in overlay of the tests"; }
    void render_spec(const int *, const zelvane_plugins::PortalBounds *, zelvane::MouseState *, cv::Mat *,
                     zelvane_plugins::PortalBounds *) override {}
};

} // namespace

ZELVANE_PLUGIN_INTERFACE_VERSION_EXPORT;

extern "C" zelvane_plugins::OverlayIface *createOverlayPlugin() {
    return new GoodOverlay();
}

extern "C" int liveOverlayObjects() {
    return live_objects;
}
