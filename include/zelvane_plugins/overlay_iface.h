// The interface of everything drawn over a view and of every mouse tool acting on it, built in or loaded from an
// overlay plug-in library; plug-ins build against the headers of this folder alone, so it includes nothing heavier
// than the bounds it passes.
//
// Threads: an overlay belongs to one renderer and is called on that renderer's thread only: the GUI thread for the
// renderer of a view, the worker of the tag-accepting handler for the one that renders accepted tags. A plug-in's
// factory is called on the plug-in loading thread. Nothing here is called from two threads at once.
#pragma once

#include "zelvane_plugins/interface_version.h"
#include "zelvane_plugins/portal_bounds.h"

#include <string>
#include <vector>

namespace cv {
class Mat;
}
namespace zelvane {
class MouseState;
}

namespace zelvane_plugins {

// A layer (draws information; shown or hidden on its own) or a tool (turns drags into bounds or tags; one active per
// view). The slot order of the virtual operations is part of the plug-in contract: do not reorder them.
// Every operation an overlay does not need has a neutral body, so implementations override only what they use.
class OverlayIface {
public:
    // Unique reverse-dotted id ("com.zelvane.axes"); also the stem of the overlay's settings file. Must stay valid
    // for the object's lifetime.
    virtual const char *get_id() = 0;
    virtual bool is_tool() = 0;
    // Label and tooltip of the overlay's control.
    virtual const char *get_name() = 0;
    virtual const char *get_description() = 0;
    virtual bool has_popup() { return false; }
    // Empty: the tool may become active; otherwise the reason it may not (logged by the caller).
    virtual std::string check_select() { return {}; }
    // True makes the view fall back to the zoom-in tool when its knobs move the bounds.
    virtual bool exit_on_knob_change() { return false; }
    // Names of the extra fields wanted ("collect_id", "backend", "tag_sender", "candidate_tag_queue").
    virtual std::vector<std::string> get_extra_fields() { return {}; }
    // The value's type depends on the name; unknown names are ignored.
    virtual void set_extra_field(const std::string & /*name*/, void * /*value*/) {}
    virtual ~OverlayIface() = default;
    // Once, after every requested field was handed over.
    virtual void on_extra_fields_set() {}
    // Body of the settings popup (GUI thread, inside the open popup).
    virtual void show_popup() {}
    virtual void reload_config(const std::string & /*path*/) {}
    virtual void save_config(const std::string & /*path*/) {}
    // One frame of the spectrogram pane. `mouse` is null off screen; `canvas` is RGBA of the pane's size and all
    // zero on entry (non-zero channels replace the pane's); `new_bounds` is null for layers and holds the current
    // bounds on entry for the active tool, which writes the bounds it wants there.
    virtual void render_spec(const int *time_direction, const PortalBounds *bounds, zelvane::MouseState *mouse,
                             cv::Mat *canvas, PortalBounds *new_bounds) = 0;
    // The same for the power-spectrum pane (frequency against power).
    virtual void render_psd(const int * /*time_direction*/, const PortalBounds * /*bounds*/,
                            zelvane::MouseState * /*mouse*/, cv::Mat * /*canvas*/, PortalBounds * /*new_bounds*/) {}
};

// The factory an overlay plug-in library exports under the plain name "createOverlayPlugin": a new overlay that the
// caller owns and deletes through the interface. Beside it the library exports its interface version
// (ZELVANE_PLUGIN_INTERFACE_VERSION_EXPORT); without the matching version the factory is never called.
using CreateOverlayPluginFn = OverlayIface *(*)();

} // namespace zelvane_plugins
