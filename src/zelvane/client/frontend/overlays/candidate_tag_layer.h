// The layer that draws the queued candidate tags of a view and lets the user drag the edges of the selected one.
#pragma once

#include "zelvane/client/frontend/overlays/tag_label_colors.h"
#include "zelvane_plugins/overlay_iface.h"

#include <memory>
#include <mutex>
#include <opencv2/core/types.hpp>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class CandidateTagQueue;
struct CandidateTag;
struct ConfigStruct;

// GUI thread only. The queue's mutex is held only while one entry is fetched, never while drawing; the candidates'
// selection and bounds are read and written without a lock (only the GUI thread changes them). The layer's mutex
// keeps its settings and colours whole between reload, save, the popup and drawing.
// Own settings file (YAML): `linewidth`, `selected_linewidth` (ints) and `highlight_color` {red, green, blue}
// (floats 0..1); label colours come from the tag box layer's colour file in the same folder.
class CandidateTagLayer : public zelvane_plugins::OverlayIface {
public:
    // The grabbed part of the edited box.
    enum Handle { TOP_LEFT, BOTTOM_RIGHT, BOTTOM_LEFT, TOP_RIGHT, TOP, BOTTOM, LEFT, RIGHT, NONE };

    // Takes the configuration record (throws "Config::config_struct is null" without one).
    CandidateTagLayer();
    ~CandidateTagLayer() override;

    const char *get_id() override { return "com.zelvane.candidate_tags"; }
    bool is_tool() override { return false; }
    const char *get_name() override { return "Candidate Tags Bbox"; }
    const char *get_description() override { return "Show bounding boxes around candidate tags"; }
    bool has_popup() override { return true; }
    std::vector<std::string> get_extra_fields() override { return {"candidate_tag_queue"}; }
    // "candidate_tag_queue": the renderer's CandidateTagQueue, which outlives the layer (not owned).
    void set_extra_field(const std::string &name, void *value) override;
    void show_popup() override;
    // Colours from the shared colour file, then the own settings; missing or faulty files give the defaults with a
    // log line. A file-system error other than a missing file throws.
    void reload_config(const std::string &path) override;
    // Writes the own settings (not the colours). Throws std::runtime_error when the file cannot be written.
    void save_config(const std::string &path) override;
    // Boxes of the candidates in view, thicker when selected; deselects selected candidates out of view; in edit
    // mode the handles of the selected candidate's box and the drag that moves them.
    void render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                     cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;

    // The handle of a box (x, y, w, h) nearest `p`: a corner within 5 pixels first, else an edge within 5 pixels.
    static Handle find_handle(const cv::Rect2f &box, const cv::Point2f &p);
    // The box with the handle moved by `delta`, kept with a non-negative width and height: a handle dragged past the
    // opposite edge turns the box over instead of inverting it.
    static cv::Rect2f move_handle(const cv::Rect2f &box, Handle handle, const cv::Point2f &delta);

    int linewidth();
    int selected_linewidth();
    LabelColor highlight_color();
    TagLabelColors colors();

private:
    void set_default_rest_of_config();
    void set_highlight(const LabelColor &color);
    void edit(int time_direction, const zelvane_plugins::PortalBounds &bounds, MouseState &mouse, cv::Mat &canvas);

    std::shared_ptr<spdlog::logger> logger_;
    CandidateTagQueue *candidate_tag_queue_ = nullptr;
    std::shared_ptr<ConfigStruct> config_;
    std::string settings_path_;
    std::shared_ptr<CandidateTag> edit_target_;
    cv::Rect2f edit_rect_;
    std::mutex mutex_;
    TagLabelColors colors_;
    int linewidth_ = 1;
    int selected_linewidth_ = 2;
    LabelColor highlight_color_{0.0f, 1.0f, 0.0f};
    cv::Scalar highlight_drawing_color_{0.0, 255.0, 0.0, 0.0};
};

} // namespace zelvane
