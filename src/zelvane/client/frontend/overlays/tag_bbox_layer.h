// The layer that draws a box around every saved tag of the view's collection and describes a clicked one.
#pragma once

#include "zelvane/client/frontend/overlays/tag_label_colors.h"
#include "zelvane_plugins/overlay_iface.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class CollectionTags;
struct ConfigStruct;
struct Tag;

// GUI thread of the view (or the tag-saving worker for its own renderer). The tags are the backend's live set of the
// collection, copied under its own lock in the first frame after each change, so tags saved while the view is open
// appear at once and an unchanged set costs no copy. Settings
// file (YAML): `linewidth` (int) and `colors`, a sequence of {red, green, blue (floats 0..1), id (primary label)}.
class TagBboxLayer : public zelvane_plugins::OverlayIface {
public:
    // Takes the configuration record (throws "Config::config_struct is null" without one).
    TagBboxLayer();
    ~TagBboxLayer() override;

    const char *get_id() override { return "com.zelvane.tag_bbox"; }
    bool is_tool() override { return false; }
    const char *get_name() override { return "Tag Boxes"; }
    const char *get_description() override { return "Show bounding boxes around tags"; }
    bool has_popup() override { return true; }
    std::vector<std::string> get_extra_fields() override { return {"collect_id", "backend"}; }
    // "collect_id": a std::string; "backend": a std::shared_ptr<BaseBackendClient>. Both copied.
    void set_extra_field(const std::string &name, void *value) override;
    // Binds the layer to the backend's tags of the collection.
    void on_extra_fields_set() override;
    void show_popup() override;
    // A missing file gives the default colours (info line); a faulty one logs an error and gives the default colours
    // over what was read. A file-system error other than a missing file throws.
    void reload_config(const std::string &path) override;
    // Throws std::runtime_error when the file cannot be written (the previous file is then left whole).
    void save_config(const std::string &path) override;
    // Boxes of the tags in view; a click inside a box opens the "Tag Information" popup for that tag.
    void render_spec(const int *time_direction, const zelvane_plugins::PortalBounds *bounds, MouseState *mouse,
                     cv::Mat *canvas, zelvane_plugins::PortalBounds *new_bounds) override;

    int linewidth();
    TagLabelColors colors();
    // The tag whose information is shown, or empty.
    std::shared_ptr<Tag> selected_tag() const { return selected_; }

private:
    void show_tag_information();

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<BaseBackendClient> backend_;
    std::string collect_id_;
    std::shared_ptr<ConfigStruct> config_;
    std::string settings_path_;
    std::mutex binding_mutex_;
    std::shared_ptr<CollectionTags> tags_;
    // The drawing thread's copy of the bound tags, and the set and version it was taken from.
    std::shared_ptr<CollectionTags> drawn_source_;
    std::uint64_t drawn_version_ = 0;
    std::map<std::string, std::shared_ptr<Tag>> drawn_tags_; // a TagMap
    std::mutex colors_mutex_;
    TagLabelColors colors_;
    int linewidth_ = 2;
    std::shared_ptr<Tag> selected_;
    bool open_information_ = false; // the popup is opened in the frame a tag is chosen
};

} // namespace zelvane
