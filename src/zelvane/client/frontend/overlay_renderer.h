// Turns one view of a collection into the two pane images a portal shows: colours the display area, lets the
// active tool and the visible layers draw over it, previews dragged bounds, and queues the candidate tags drawn on it.
#pragma once

#include "zelvane/client/frontend/tags/candidate_tag_queue.h"
#include "zelvane/client/frontend/tags/candidate_tag_sender_iface.h"
#include "zelvane/client/frontend/view/plane_render_cache.h"
#include "zelvane_plugins/overlay_iface.h"
#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class AcceptTagHandlerIface;
class BaseBackendClient;
class DisplayArea;
class IQProcHandler;
class MouseState;
class ZelCollection;
struct ConfigStruct;

// A portal's renderer runs on the GUI thread only. The tag-accepting handler builds its own renderer on the GUI
// thread and then uses it (render, render_psd and the image getters) on its worker alone; its queue stays empty, so
// that renderer never draws a window. The overlays live as long as the renderer, which outlives them.
class OverlayRenderer : public CandidateTagSenderIface {
public:
    using OverlayMap = std::map<std::string, std::shared_ptr<zelvane_plugins::OverlayIface>>;

    // `accept_handler` (not owned, may be null) receives the candidates accepted in the candidate window. Makes the
    // built-in overlays with "com.zelvane.zoom_in" active and the axes, tag-box and candidate layers visible, and,
    // for a collection with IQ and unless `with_iq_handler` is false, the IQ processing handler (which owns an IQ
    // assembler and an audio device: a renderer that never shows the window has no use for one). Throws the
    // file-system error "create_directories" when the overlay settings folder cannot be made.
    OverlayRenderer(std::shared_ptr<BaseBackendClient> backend, std::shared_ptr<ZelCollection> collection,
                    AcceptTagHandlerIface *accept_handler, bool with_iq_handler = true);
    ~OverlayRenderer() override;
    OverlayRenderer(const OverlayRenderer &) = delete;
    OverlayRenderer &operator=(const OverlayRenderer &) = delete;

    // Every overlay re-reads "<share>/plugins/explorer/overlay/config/<id>.yaml" (the folder is made when missing;
    // failing that throws "create_directories"); then the IQ handler its settings.
    void reload_config();

    // The spectrogram pass: colours `area`, draws the active tool (unless the candidates are being edited) and the
    // visible layers. `new_bounds` (only with a mouse) receives the bounds a tool dragged, once, on release; until
    // then the images preview them. Shows the "Candidate Tags" window while candidates wait.
    void render(const std::shared_ptr<DisplayArea> &area, MouseState *mouse, zelvane_plugins::PortalBounds *new_bounds);
    // The power pass, after render in the same frame; neither colours nor draws windows.
    void render_psd(const std::shared_ptr<DisplayArea> &area, MouseState *mouse,
                    zelvane_plugins::PortalBounds *new_bounds);

    // The last composed images (RGBA); read them on the thread that renders.
    cv::Mat *get_spec_image();
    cv::Mat *get_psd_image();

    // Enters the overlay under its id; a layer starts hidden.
    void add_overlay(std::shared_ptr<zelvane_plugins::OverlayIface> overlay);
    const OverlayMap &get_overlays() const { return overlays; }
    void set_active_tool(const std::string &id);
    // "Edit Tags" while the queue's edit mode is on, else the active tool's id.
    std::string get_active_tool() const;
    bool active_tool_exits_on_knob_change();
    bool is_layer_visible(const std::string &id);
    void set_layer_visible(const std::string &id, bool visible);
    const std::map<std::string, bool> &get_visible_layers() const { return visible_layers; }
    // Edge codes: 0 frequency minimum, 1 frequency maximum, 2 time minimum, 3 time maximum, 4 power minimum,
    // 5 power maximum; others are ignored.
    void mark_edge_hit(int edge);
    // The clock time (seconds) the edge was last hit.
    double get_edge_hit_time(int edge) const;

    // Queues a new candidate with a fresh uuid, this view's backend and collection, and the public backend's user.
    void send_candidate_tag(zelvane_plugins::PortalBounds &tag_bounds, zelvane_plugins::PortalBounds view_bounds,
                            int time_direction, cv::Mat image, int64_t primary_id, int64_t secondary_id) override;
    // The body of the "Candidate Tags" window (GUI thread).
    void show_candidate_tags();
    // Demodulates the first selected candidate with the named method, or says why it cannot (GUI thread).
    void start_demodulation(const std::string &method);

    CandidateTagQueue &get_candidate_tag_queue() { return candidate_tag_queue; }
    AcceptTagHandlerIface *get_accept_handler() const { return accept_handler; }
    bool has_iq() const { return has_iq_data; }
    IQProcHandler *get_iq_handler() const { return iq_handler.get(); }
    // 0 no preview, 1 the spectrogram pass changed the bounds, 2 the power pass did.
    int get_preview_state() const { return preview_state; }

    // The clock the edge-hit times are taken from, in seconds.
    static double clock_seconds();

private:
    void hand_out_extra_fields();
    // Canvases of the image's size and type, cleared.
    static void prepare_canvas(cv::Mat &canvas, const cv::Mat &image);
    // One pass over `image`: tool, preview, layers, composition.
    void render_pass(bool spectrogram, const std::shared_ptr<DisplayArea> &area, cv::Mat &image, MouseState *mouse,
                     zelvane_plugins::PortalBounds *new_bounds);
    void show_processing_controls();
    // Opens a message popup about the demodulation request; it stays until closed.
    void show_demodulation_message(const char *popup, const char *text);

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<BaseBackendClient> backend;
    std::string collect_id;
    bool has_iq_data = false;
    std::shared_ptr<ConfigStruct> config;
    cv::Mat lut;
    cv::Mat spec_tool_canvas;
    cv::Mat spec_layer_canvas;
    cv::Mat psd_tool_canvas;
    cv::Mat psd_layer_canvas;
    cv::Mat spec_preview;
    cv::Mat psd_preview;
    int preview_state = 0;
    PlaneRenderCache render_cache;
    std::array<double, 6> edge_hit_times{};
    OverlayMap overlays;
    std::map<std::string, bool> visible_layers;
    std::shared_ptr<zelvane_plugins::OverlayIface> active_tool;
    CandidateTagQueue candidate_tag_queue;
    AcceptTagHandlerIface *accept_handler = nullptr;
    std::shared_ptr<IQProcHandler> iq_handler;
    const char *message_popup = nullptr; // the demodulation message shown, if any
    const char *message_text = nullptr;
    bool message_opened = false;
    bool processing_popup_fitted = false; // the processing popup was given the size of a sink's panel
};

} // namespace zelvane
