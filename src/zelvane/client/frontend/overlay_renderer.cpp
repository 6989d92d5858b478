// Colouring a view, drawing its overlays over it, previewing drags, and queueing the candidate tags drawn on it.
#include "zelvane/client/frontend/overlay_renderer.h"

#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/client/frontend/iq_proc_handler.h"
#include "zelvane/client/frontend/overlays/axes_layer.h"
#include "zelvane/client/frontend/overlays/candidate_tag_layer.h"
#include "zelvane/client/frontend/overlays/tag_bbox_layer.h"
#include "zelvane/client/frontend/tags/accept_tag_handler_iface.h"
#include "zelvane/client/frontend/tags/candidate_tags_window.h"
#include "zelvane/client/frontend/tools/manual_tag_tool.h"
#include "zelvane/client/frontend/tools/pan_tool.h"
#include "zelvane/client/frontend/tools/zoom_in_tool.h"
#include "zelvane/client/frontend/tools/zoom_out_tool.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/display_area_rendering.h"
#include "zelvane/client/frontend/view/iq_assembler.h"
#include "zelvane/client/frontend/view/preview_transform.h"
#include "zelvane/common/base/colors.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane_plugins/mouse_state.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

namespace zelvane {

using zelvane_plugins::OverlayIface;
using zelvane_plugins::PortalBounds;

namespace {

constexpr const char *ZOOM_IN_ID = "com.zelvane.zoom_in";

void warp_in_place(cv::Mat &image, const cv::Mat &transform) {
    if (image.empty()) {
        return;
    }
    cv::warpAffine(image, image, transform, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

} // namespace

// Seconds on the monotonic steady clock since its own epoch. Only differences between two readings
// mean anything; the value is not a wall-clock time.
double OverlayRenderer::clock_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Order matters here. has_iq_data must be known before the IQ handler is made. At the
// reload_config call, no overlays are entered and iq_handler is still null, so that call only
// makes the settings folder, and it can throw. The built-in overlays get their extra fields only
// after all of them are entered.
OverlayRenderer::OverlayRenderer(std::shared_ptr<BaseBackendClient> backend_, std::shared_ptr<ZelCollection> collection,
                                 AcceptTagHandlerIface *accept_handler_, bool with_iq_handler)
    : backend(std::move(backend_)), collect_id(collection->basename()), config(Config::config_struct()),
      spec_preview(cv::Mat::eye(2, 3, CV_64F)), psd_preview(cv::Mat::eye(2, 3, CV_64F)),
      accept_handler(accept_handler_) {
    has_iq_data = backend->iq_enabled(collect_id);
    // Every edge starts with a hit time three seconds before construction rather than at the
    // clock's zero.
    edge_hit_times.fill(clock_seconds() - 3.0);
    logger = get_child_logger("OverlayRenderer", backend->get_name() + collect_id);
    reload_config();
    if (has_iq_data && with_iq_handler) {
        iq_handler = std::make_shared<IQProcHandler>(backend, collection);
    }

    // The id is read before the overlay is moved into add_overlay. add_overlay enters every layer
    // hidden, so the visible flag has to be set afterwards.
    auto enter = [this](std::shared_ptr<OverlayIface> overlay, bool visible) {
        const std::string id = overlay->get_id();
        add_overlay(std::move(overlay));
        if (visible) {
            visible_layers[id] = true;
        }
    };
    enter(std::make_shared<AxesLayer>(), true);
    // The same object goes into the overlay map and becomes the active tool, so selecting
    // "com.zelvane.zoom_in" later picks this instance again.
    auto zoom_in = std::make_shared<ZoomInTool>();
    enter(zoom_in, false);
    active_tool = zoom_in;
    enter(std::make_shared<ZoomOutTool>(), false);
    enter(std::make_shared<ManualTagTool>(), false);
    enter(std::make_shared<PanTool>(), false);
    enter(std::make_shared<TagBboxLayer>(), true);
    enter(std::make_shared<CandidateTagLayer>(), true);
    hand_out_extra_fields();
}

OverlayRenderer::~OverlayRenderer() {
    if (iq_handler) {
        iq_handler->request_stop();
        iq_handler->join();
    }
    candidate_tag_queue.candidates.clear();
    active_tool.reset();
    overlays.clear();
}

// Each overlay names the fields it wants and receives each one as an untyped pointer. The backend
// comes as the address of this renderer's shared pointer, the tag sender as this renderer, and the
// queue as the address of the member. Unknown names are logged and skipped. on_extra_fields_set is
// called once per overlay, after all its fields, even when it asked for none.
void OverlayRenderer::hand_out_extra_fields() {
    for (auto &[id, overlay] : overlays) {
        for (const auto &name : overlay->get_extra_fields()) {
            if (name == "collect_id") {
                std::string copy = collect_id;
                overlay->set_extra_field(name, &copy);
            } else if (name == "backend") {
                overlay->set_extra_field(name, &backend);
            } else if (name == "tag_sender") {
                overlay->set_extra_field(name, static_cast<CandidateTagSenderIface *>(this));
            } else if (name == "candidate_tag_queue") {
                overlay->set_extra_field(name, &candidate_tag_queue);
            } else {
                logger->warn("Unknown extra field: {}", name);
            }
        }
        overlay->on_extra_fields_set();
    }
}

void OverlayRenderer::reload_config() {
    logger->debug("OverlayRenderer::reload_config: Reloading config");
    const std::filesystem::path folder =
        std::filesystem::path(config->share_path) / "plugins" / "explorer" / "overlay" / "config";
    // create_directories reports through the error code instead of throwing. A folder that already
    // exists is not an error, so only a failure to make it reaches the throw.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw std::filesystem::filesystem_error("create_directories", folder, error);
    }
    // Each overlay's file is named by its id. For example, "com.zelvane.zoom_in" reads
    // "com.zelvane.zoom_in.yaml" in that folder.
    for (auto &[id, overlay] : overlays) {
        overlay->reload_config((folder / fmt::format("{}.yaml", id)).string());
    }
    if (iq_handler) {
        iq_handler->reload_config();
    }
}

// create reallocates only when the size or type changed, so the canvases are reused frame after
// frame. The clear removes the previous frame's drawing. An empty image gives an empty canvas.
void OverlayRenderer::prepare_canvas(cv::Mat &canvas, const cv::Mat &image) {
    canvas.create(image.size(), image.type());
    canvas.setTo(cv::Scalar::all(0));
}

void OverlayRenderer::render(const std::shared_ptr<DisplayArea> &area, MouseState *mouse, PortalBounds *new_bounds) {
    logger->trace("render: Rendering overlay");
    bool recolour;
    int colormap;
    {
        std::lock_guard lock(area->flags_mutex);
        recolour = area->color_dirty;
        colormap = area->colormap;
    }
    // The colour table is rebuilt when the area asks for it or on the first frame, when none
    // exists yet.
    if (recolour || lut.empty()) {
        lut = colormap_lut(colormap);
    }
    render_display_area(area, lut, render_cache, 0, 0.0);
    {
        // The spectrogram cache stays locked for the whole pass, so the getter cannot hand out the
        // image while it is being composed.
        std::lock_guard lock(render_cache.spec_image_mutex);
        render_pass(true, area, render_cache.spec_image, mouse, new_bounds);
    }
    // Once the last candidate is gone, edit mode is switched off, so the active tool draws and
    // drags again.
    if (candidate_tag_queue.empty()) {
        candidate_tag_queue.edit_mode = false;
    } else if (ImGui::GetCurrentContext() != nullptr && ImGui::GetCurrentContext()->WithinFrameScope) {
        // Only inside a GUI frame: a renderer drawn off screen has no window to show.
        // Wide and tall enough at first for the buttons, the label columns, the description and a row's reason for
        // not being saved; the user's size is kept after that.
        const float font = ImGui::GetFontSize();
        ImGui::SetNextWindowSize(ImVec2(62.0f * font, 20.0f * font), ImGuiCond_FirstUseEver);
        ImGui::Begin("Candidate Tags");
        show_candidate_tags();
        ImGui::End();
    }
}

void OverlayRenderer::render_psd(const std::shared_ptr<DisplayArea> &area, MouseState *mouse,
                                 PortalBounds *new_bounds) {
    std::lock_guard lock(render_cache.psd_image_mutex);
    render_pass(false, area, render_cache.psd_image, mouse, new_bounds);
}

void OverlayRenderer::render_pass(bool spectrogram, const std::shared_ptr<DisplayArea> &area, cv::Mat &image,
                                  MouseState *mouse, PortalBounds *new_bounds) {
    // The other pane's drag is previewed here too, so that both panes move together.
    if (preview_state == (spectrogram ? 2 : 1)) {
        warp_in_place(image, spectrogram ? spec_preview : psd_preview);
    }
    cv::Mat &tool_canvas = spectrogram ? spec_tool_canvas : psd_tool_canvas;
    cv::Mat &layer_canvas = spectrogram ? spec_layer_canvas : psd_layer_canvas;
    prepare_canvas(tool_canvas, image);
    prepare_canvas(layer_canvas, image);

    // shown keeps the bounds on screen. working_bounds is the copy the tool may move.
    const PortalBounds shown(area->bounds);
    const int time_direction = area->time_direction;
    PortalBounds working_bounds = shown;
    bool changed = false;
    // While candidates are edited, the tool neither draws nor moves bounds, and the preview state
    // is left as it was.
    if (!candidate_tag_queue.edit_mode && active_tool) {
        if (spectrogram) {
            active_tool->render_spec(&time_direction, &shown, mouse, &tool_canvas, &working_bounds);
        } else {
            active_tool->render_psd(&time_direction, &shown, mouse, &tool_canvas, &working_bounds);
        }
        // Bounds count as changed only when the caller asked for them. Both transforms come from
        // the same pair of bounds, each sized to its own cached image, so the two panes preview
        // the same move.
        if (new_bounds != nullptr && working_bounds.differs(shown)) {
            changed = true;
            preview_state = spectrogram ? 1 : 2;
            spec_preview =
                spec_preview_transform(shown, working_bounds, time_direction, render_cache.spec_image.size());
            psd_preview = psd_preview_transform(shown, working_bounds, time_direction, render_cache.psd_image.size());
            warp_in_place(image, spectrogram ? spec_preview : psd_preview);
            // Before the release the new bounds are only previewed. On release they are handed out
            // once.
            if (mouse != nullptr && mouse->is_released()) {
                *new_bounds = working_bounds;
            }
        }
        // Every release ends the gesture, also one that changed nothing, so no stale preview stays on the other pane.
        if (mouse != nullptr && mouse->is_released()) {
            preview_state = 0;
        }
    }

    // During a drag the layers draw at the dragged bounds, so they line up with the warped image.
    const PortalBounds &layer_bounds = changed ? working_bounds : shown;
    // Tools are skipped, because only the active one draws, and it did so above. Layers get no
    // bounds output, so they cannot move the view.
    for (auto &[id, overlay] : overlays) {
        if (overlay->is_tool()) {
            continue;
        }
        const auto found = visible_layers.find(id);
        if (found == visible_layers.end()) {
            logger->debug("layer {} not found in visible_layers", id);
            continue;
        }
        if (!found->second) {
            continue;
        }
        if (spectrogram) {
            overlay->render_spec(&time_direction, &layer_bounds, mouse, &layer_canvas, nullptr);
        } else {
            overlay->render_psd(&time_direction, &layer_bounds, mouse, &layer_canvas, nullptr);
        }
    }
    // A non-zero channel of a canvas replaces that channel of the image; zero channels leave it as it is.
    if (!image.empty()) {
        // The tool canvas is copied second, so where a tool and a layer both drew, the tool's
        // colour wins.
        layer_canvas.copyTo(image, layer_canvas);
        tool_canvas.copyTo(image, tool_canvas);
    }
}

// The lock is held only while the address is taken. The caller reads the image after it is
// released.
cv::Mat *OverlayRenderer::get_spec_image() {
    std::lock_guard lock(render_cache.spec_image_mutex);
    return &render_cache.spec_image;
}

cv::Mat *OverlayRenderer::get_psd_image() {
    std::lock_guard lock(render_cache.psd_image_mutex);
    return &render_cache.psd_image;
}

// An id already present is replaced, and a layer is set hidden again even if it was visible. Tools
// get no visibility entry.
void OverlayRenderer::add_overlay(std::shared_ptr<OverlayIface> overlay) {
    const std::string id = overlay->get_id();
    if (!overlay->is_tool()) {
        visible_layers[id] = false;
    }
    overlays[id] = std::move(overlay);
}

// Any overlay id is accepted, a layer as well as a tool. An unknown id keeps the current tool.
void OverlayRenderer::set_active_tool(const std::string &id) {
    const auto found = overlays.find(id);
    if (found == overlays.end()) {
        logger->debug("Unknown tool: {}", id);
        return;
    }
    active_tool = found->second;
}

std::string OverlayRenderer::get_active_tool() const {
    if (candidate_tag_queue.edit_mode) {
        return "Edit Tags";
    }
    // The empty text when no tool is active.
    return active_tool ? active_tool->get_id() : std::string();
}

bool OverlayRenderer::active_tool_exits_on_knob_change() {
    // A layer made active answers false, as does no active tool.
    return active_tool && active_tool->is_tool() && active_tool->exit_on_knob_change();
}

bool OverlayRenderer::is_layer_visible(const std::string &id) {
    const auto found = visible_layers.find(id);
    if (found == visible_layers.end()) {
        logger->debug("Unknown layer: {}", id);
        return false;
    }
    return found->second;
}

void OverlayRenderer::set_layer_visible(const std::string &id, bool visible) {
    const auto found = visible_layers.find(id);
    if (found == visible_layers.end()) {
        logger->debug("Unknown layer: {}", id);
        return;
    }
    found->second = visible;
}

void OverlayRenderer::mark_edge_hit(int edge) {
    // Codes outside 0 to 5 are ignored.
    if (edge >= 0 && edge < static_cast<int>(edge_hit_times.size())) {
        edge_hit_times[static_cast<size_t>(edge)] = clock_seconds();
    }
}

double OverlayRenderer::get_edge_hit_time(int edge) const {
    if (edge >= 0 && edge < static_cast<int>(edge_hit_times.size())) {
        return edge_hit_times[static_cast<size_t>(edge)];
    }
    // 0.0 for an edge code outside 0 to 5.
    return 0.0;
}

void OverlayRenderer::send_candidate_tag(PortalBounds &tag_bounds, PortalBounds view_bounds, int time_direction,
                                         cv::Mat image, int64_t primary_id, int64_t secondary_id) {
    candidate_tag_queue.push(make_candidate_tag(tag_bounds, view_bounds, time_direction, image, primary_id,
                                                secondary_id, backend->get_name(), collect_id));
}

void OverlayRenderer::show_candidate_tags() {
    std::function<void()> processing_controls;
    // Without IQ data the function stays empty, so the candidate window shows no processing
    // controls.
    if (has_iq_data) {
        processing_controls = [this] { show_processing_controls(); };
    }
    show_candidate_tags_window(candidate_tag_queue, accept_handler, *config->strings, *logger, processing_controls);
}

void OverlayRenderer::show_demodulation_message(const char *popup, const char *text) {
    // Only the pointers are kept, so the texts must outlive the popup. Every caller here passes
    // string literals. Clearing message_opened makes the controls open the popup on their next
    // call.
    message_popup = popup;
    message_text = text;
    message_opened = false;
}

// The checks run in this order. A missing selection is reported even without an IQ handler. A
// missing handler returns silently. Then empty, too large and too long regions are refused, each
// with its own message.
void OverlayRenderer::start_demodulation(const std::string &method) {
    const auto candidate = candidate_tag_queue.first_selected();
    if (!candidate) {
        show_demodulation_message("No Tag Selected", "No tag selected for demodulation.");
        return;
    }
    if (!iq_handler) {
        return;
    }
    const PortalBounds bounds(candidate->tag_bounds);
    // A box without width or height holds no samples: said as such, not as a shortage of memory.
    if (!IQAssembler::usable_bounds(bounds)) {
        show_demodulation_message("Empty Region",
                                  "The selected tag covers no time or no frequency range, so it holds no samples to "
                                  "demodulate. Draw a larger box.");
        return;
    }
    if (!iq_handler->enough_memory(bounds)) {
        show_demodulation_message("Not Enough Memory", "Not enough memory (RAM) available to demodulate tag.");
        return;
    }
    if (!iq_handler->short_enough(bounds)) {
        show_demodulation_message("Too Much Data", "Too much data required to demodulate tag.");
        return;
    }
    iq_handler->request_proc(bounds, method);
    // Opened from within the processing controls, so the id matches the BeginPopupModal there,
    // which shows the progress.
    ImGui::OpenPopup("Processing Raw Data");
}

namespace {

// The method chosen in any view's window: one choice for the whole program.
size_t chosen_method = 0;

} // namespace

// Drawn inside the candidate window, and only for a renderer with an IQ handler.
void OverlayRenderer::show_processing_controls() {
    if (!iq_handler) {
        return;
    }
    ImGui::TextUnformatted("Raw Data Processing");
    const size_t count = iq_handler->get_num_procs();
    // The choice is shared by every view, so it can index past this handler's list. For example,
    // method 3 with only 2 methods falls back to 0.
    if (chosen_method >= count) {
        chosen_method = 0;
    }
    // With no methods the combo shows an empty preview, and the list below is empty.
    const char *preview = count > 0 ? iq_handler->get_proc_name(chosen_method) : "";
    const bool method_open = ImGui::BeginCombo("Method##demodulation", preview);
    note_item_rect("Method##demodulation");
    if (method_open) {
        // The open list is raised to the front so it is drawn above the other windows.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        for (size_t i = 0; i < count; ++i) {
            const bool selected = i == chosen_method;
            if (ImGui::Selectable(iq_handler->get_proc_name(i), selected)) {
                chosen_method = i;
            }
            note_item_rect(iq_handler->get_proc_name(i));
            if (ImGui::IsItemHovered()) {
                ImGui::SetTooltip("%s", iq_handler->get_proc_description(i));
            }
            if (selected) {
                ImGui::SetItemDefaultFocus();
            }
        }
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    if (ImGui::Button("Settings##demodulation")) {
        ImGui::OpenPopup("Settings##iq_proc_popup");
    }
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Open settings window for the selected process method.");
    }
    // Settings are drawn only when a method exists, since chosen_method would index nothing
    // otherwise.
    if (count > 0) {
        iq_handler->show_proc_settings(chosen_method);
    }
    ImGui::SameLine();
    // The button is drawn even with no methods; a click then does nothing.
    if (noted_button("Start##demodulation") && count > 0) {
        start_demodulation(iq_handler->get_proc_name(chosen_method));
    }
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("Start processing the raw data using the selected method.");
    }

    const int popup_flags = iq_handler->get_popup_flags();
    // Without AlwaysAutoResize the sink sizes its own panel, so the popup needs a size given to
    // it.
    const bool sink_fills_popup = (popup_flags & ImGuiWindowFlags_AlwaysAutoResize) == 0;
    if (sink_fills_popup && !processing_popup_fitted) {
        // A sink's panel (the audio picture) fills what it is given, and the popup opened small while the data was
        // prepared: once, it grows to show the panel's controls, centred and within the window.
        const float font = ImGui::GetFontSize();
        const ImGuiViewport *viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowSize(
            ImVec2(std::min(70.0f * font, viewport->WorkSize.x), std::min(43.0f * font, viewport->WorkSize.y)));
        ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    }
    if (ImGui::BeginPopupModal("Processing Raw Data", nullptr, popup_flags)) {
        // The flag holds only while the popup is open. Once it closes, the next opening is fitted
        // again. A sink asking for auto-resize never gets a size set.
        processing_popup_fitted = sink_fills_popup;
        iq_handler->show_status();
        if (noted_button("Close##demodulation")) {
            // Processing is stopped before the popup closes, so closing always ends the run.
            iq_handler->stop();
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    } else {
        processing_popup_fitted = false;
    }

    // A refused request says why until the user closes the message.
    if (message_popup != nullptr) {
        // OpenPopup is called once per message, not every frame.
        if (!message_opened) {
            ImGui::OpenPopup(message_popup);
            message_opened = true;
        }
        if (ImGui::BeginPopupModal(message_popup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            // Wrapped at a readable width: an auto-sizing popup would otherwise grow past the window for a long text.
            ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
            ImGui::TextUnformatted(message_text);
            ImGui::PopTextWrapPos();
            if (ImGui::Button("Close##demodulation_message")) {
                ImGui::CloseCurrentPopup();
                message_popup = nullptr;
            }
            ImGui::EndPopup();
        } else {
            // The popup is no longer open, so the message is dropped and the next refusal can open
            // a new one.
            message_popup = nullptr;
        }
    }
}

} // namespace zelvane
