// One open view of one collection: the spectrogram and power-profile panes with their controls, the tile assembler
// that feeds them, and the renderer that colours them and runs the tools and layers.
#pragma once

#include "zelvane/client/frontend/accept_tag_handler.h"
#include "zelvane/client/frontend/overlay_renderer.h"
#include "zelvane/client/frontend/view/zls_assembler.h"
#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/types.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class DisplayArea;
class IQAssembler;
class MouseState;
class ZelCollection;
struct ConfigStruct;

// The names under which the drawn pane images are noted (item_rects.h), for driving a portal by input.
inline constexpr const char *SPEC_IMAGE_ITEM = "##spec-image";
inline constexpr const char *PSD_IMAGE_ITEM = "##psd-image";

// Threads: everything here runs on the GUI thread; the assemblers' workers run beside it and are never waited for
// while drawing. Lock order: display_mutex, then bounds_mutex, then the assembler's locks; the area's flags_mutex
// only after bounds_mutex was released. Destruction asks both assemblers to stop before joining either.
class SpectralPortal {
public:
    // The collection must be loaded in the backend (the assemblers throw std::out_of_range otherwise). Empty
    // `bounds` show the collection's whole extent.
    SpectralPortal(std::shared_ptr<ZelCollection> collection, std::shared_ptr<BaseBackendClient> backend_client,
                   cv::Size display_size, cv::Size colorbar_size, const zelvane_plugins::PortalBounds &bounds);
    ~SpectralPortal();
    SpectralPortal(const SpectralPortal &) = delete;
    SpectralPortal &operator=(const SpectralPortal &) = delete;

    // One frame of the portal inside the current window: controls, spectrogram pane, power-profile pane. Returns
    // whether the portal asks to be closed (it never does; portals close through their tab).
    bool render(MouseState *mouse);

    std::shared_ptr<BaseBackendClient> get_backend_client() const { return backend_client; }
    bool is_popped_out() const { return popped_out; }
    const char *get_name() const { return name.c_str(); }

    // Re-targets the view (the main window's tables, when a collection or tag is opened again).
    void request_bounds(const zelvane_plugins::PortalBounds &bounds);
    // After the settings changed: overlays, time direction and colour map.
    void reload_config();
    // Tells the renderer each edge at which the assembler moved the request.
    void notify_clamped_edges(const zelvane_plugins::PortalBounds &requested,
                              const zelvane_plugins::PortalBounds &adjusted);

    // The bounds shown or being assembled.
    zelvane_plugins::PortalBounds get_current_bounds();
    // What the spectrogram pane shows; the bounds are those of the last warp.
    const DisplayArea &get_display_area() const { return *display_area; }
    ZLSAssembler &get_assembler() { return assembler; }
    cv::Size get_spec_size() const { return spec_size; }
    cv::Size get_psd_size() const { return psd_size; }
    uint64_t get_spec_id() const { return spec_id; }
    uint64_t get_psd_id() const { return psd_id; }
    OverlayRenderer &get_renderer() { return renderer; }
    bool has_iq_assembler() const { return iq_assembler != nullptr; }

private:
    bool render_spec(MouseState *mouse);
    bool render_psd(MouseState *mouse);
    void render_controls();
    void render_tool_buttons();
    void render_layer_boxes();
    void render_knobs();
    void render_full_functionality_popup();
    MouseState *update_mouse(MouseState *mouse, uint64_t pane, cv::Size image_size);
    // Asks the assembler for `bounds` and makes what it answers the current bounds.
    zelvane_plugins::PortalBounds store_requested(const zelvane_plugins::PortalBounds &bounds);
    void apply_view_bounds(const zelvane_plugins::PortalBounds &bounds);
    // Steps shared by both panes once the renderer drew: commit a tool's bounds, end a finished gesture, show the
    // image.
    void finish_pane(const zelvane_plugins::PortalBounds &bounds, MouseState *mouse, cv::Mat *image,
                     unsigned int &texture, const char *item);
    void set_content_dirty();

    std::shared_ptr<spdlog::logger> logger;
    std::string name;
    std::string spec_title;
    std::string psd_title;
    uint64_t spec_id = 0;
    uint64_t psd_id = 0;
    std::shared_ptr<ConfigStruct> config;
    std::shared_ptr<ZelCollection> collection;
    std::shared_ptr<BaseBackendClient> backend_client;
    ZLSAssembler assembler;
    std::shared_ptr<IQAssembler> iq_assembler;
    AcceptTagHandler accept_tag_handler;
    OverlayRenderer renderer;
    bool popped_out = false;
    unsigned int spec_texture = 0;
    unsigned int psd_texture = 0;
    std::mutex bounds_mutex;
    zelvane_plugins::PortalBounds current;
    std::atomic<bool> bounds_changed{false};
    std::mutex display_mutex;
    std::shared_ptr<DisplayArea> display_area;
    cv::Size spec_size;
    cv::Size psd_size;
    int colorbar_direction = -1; // the time direction the colour bar was made for
    // Raised by nothing yet: the offer to bring up the public backend for features that need it.
    bool show_full_functionality = false;
};

} // namespace zelvane
