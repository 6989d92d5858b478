// The tool that turns a box drawn on the spectrogram into a candidate tag.
#pragma once

#include "zelvane_plugins/overlay_iface.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ConfigStruct;
class CandidateTagSenderIface;

// GUI thread only; the mutex keeps the settings whole between reload, save and the popup. Settings file (YAML):
// `linewidth` (int) and `color` {red, green, blue} (floats 0..1).
class ManualTagTool : public zelvane_plugins::OverlayIface {
public:
    // Takes the configuration record (throws "Config::config_struct is null" without one).
    ManualTagTool();

    const char *get_id() override { return "com.zelvane.manual_tag"; }
    bool is_tool() override { return true; }
    const char *get_name() override { return "\xef\x80\xab"; } // tag
    const char *get_description() override { return "Manually create tags with mouse"; }
    bool has_popup() override { return true; }
    std::vector<std::string> get_extra_fields() override { return {"tag_sender"}; }
    // "tag_sender": a CandidateTagSenderIface that outlives the tool (not owned).
    void set_extra_field(const std::string &name, void *value) override;
    void show_popup() override;
    // A missing file gives the defaults (green, 2 pixels) with an info line; a faulty one the defaults with an error
    // line. A file-system error other than a missing file while testing the path throws.
    void reload_config(const std::string &path) override;
    // Throws std::runtime_error when the file cannot be written (the previous file is then left whole).
    void save_config(const std::string &path) override;
    // Draws the box while the button is held and sends it as a candidate on release; never moves the view.
    void render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                     cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;

    int linewidth() const { return linewidth_; }
    std::array<float, 3> color() const { return color_; }
    // The colour drawn on the canvas: color * 255, with 0 in the fourth channel.
    std::array<float, 4> draw_color() const { return draw_color_; }

private:
    void set_defaults();
    void set_color(const std::array<float, 3> &color);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<ConfigStruct> config_;
    CandidateTagSenderIface *tag_sender_ = nullptr;
    std::string settings_path_;
    std::mutex mutex_;
    std::array<float, 3> color_{};
    std::array<float, 4> draw_color_{};
    int linewidth_ = 2;
};

} // namespace zelvane
