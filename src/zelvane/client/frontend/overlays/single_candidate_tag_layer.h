// The layer that draws the one candidate being saved into its tag picture.
#pragma once

#include "zelvane/client/frontend/overlays/tag_label_colors.h"
#include "zelvane_plugins/overlay_iface.h"

#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

struct CandidateTag;
struct ConfigStruct;

// Drawn on the tag-saving worker thread of the renderer that makes tag pictures; the mutex keeps the colours and line
// width whole between reloading and drawing. Colours and `linewidth` come from the tag box layer's colour file in the
// folder of the path given to reload_config; the layer has no file of its own.
class SingleCandidateTagLayer : public zelvane_plugins::OverlayIface {
public:
    // Takes the configuration record (throws "Config::config_struct is null" without one).
    SingleCandidateTagLayer();
    ~SingleCandidateTagLayer() override;

    const char *get_id() override { return "com.zelvane.single_candidate_tag"; }
    bool is_tool() override { return false; }
    const char *get_name() override { return "Single Candidate Tag Bbox"; }
    const char *get_description() override { return "INTERNAL: used for forming final tag object"; }
    // A missing colour file gives the default colours and width 2; a faulty one the same, with an error line. A
    // file-system error other than a missing file throws.
    void reload_config(const std::string &path) override;
    // The candidate's box when it lies in the view; otherwise a warning and nothing drawn.
    void render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                     cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;

    // The candidate drawn from now on (shared).
    void set_candidate(std::shared_ptr<CandidateTag> candidate);

    int linewidth();
    TagLabelColors colors();

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CandidateTag> candidate_;
    std::shared_ptr<ConfigStruct> config_;
    std::mutex mutex_;
    TagLabelColors colors_;
    int linewidth_ = DEFAULT_TAG_LINEWIDTH;
};

} // namespace zelvane
