// Drawing one view of a collection: panes, controls, mouse capture and the hand-over of bounds to the assembler.
#include "zelvane/client/frontend/spectral_portal.h"

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/iq_assembler.h"
#include "zelvane/client/frontend/view/portal_layout.h"
#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/mat_to_texture.h"
#include "zelvane/common/gui/widgets.h"
#include "zelvane_plugins/mouse_state.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <utility>

namespace zelvane {

namespace {

using zelvane_plugins::PortalBounds;

// The tool the portal falls back to when a knob change ends the active tool or the popup is
// declined.
constexpr const char *ZOOM_IN_TOOL = "com.zelvane.zoom_in";
// Serves as both label and ImGui id, so OpenPopup and BeginPopupModal must pass this same string.
constexpr const char *FULL_FUNCTIONALITY_POPUP = "Enable Full Functionality";
// A held arrow moves its quantity by this fraction of the shown span per frame.
constexpr double ARROW_STEP = 0.02;
// The button tables sit in columns that fit their content, so they take the width of their buttons rather than the
// width available.
constexpr ImGuiTableFlags FIT_TO_BUTTONS = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX;

// Compares only the power range, so store_requested can ask for new colours apart from the wider
// equality test.
bool power_differs(const PortalBounds &a, const PortalBounds &b) {
    return a.power.min != b.power.min || a.power.max != b.power.max;
}

// An arrow button that acts in every frame in which it is held.
bool held_arrow(const char *id, ImGuiDir direction) {
    // The click result is ignored: IsItemActive stays true in every frame the button is held, not
    // just once.
    ImGui::ArrowButton(id, direction);
    // Called right after the button so the noted rectangle is this button's.
    note_item_rect(id);
    return ImGui::IsItemActive();
}

// The narrowest a knob gets before the knobs go one under the other, in font sizes: its text and two arrows.
constexpr float KNOB_MIN_WIDTH = 18.0f;

// Moves to the next column and places the cursor before TableHeader draws the label there.
void centered_header(const char *label) {
    ImGui::TableNextColumn();
    center_text_cursor(label);
    ImGui::TableHeader(label);
}

// Acts on the last item drawn, so it must follow the overlay's radio button or checkbox directly;
// the popup is keyed by the overlay's id and the tooltip mentions it only when the overlay has
// one.
void overlay_popup_and_tooltip(zelvane_plugins::OverlayIface &overlay) {
    const bool popup = overlay.has_popup();
    if (popup) {
        if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) {
            ImGui::OpenPopup(overlay.get_id());
        }
        if (ImGui::BeginPopup(overlay.get_id())) {
            overlay.show_popup();
            ImGui::EndPopup();
        }
    }
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s%s", overlay.get_description(), popup ? "\nRight-click to open popup" : "");
    }
}

} // namespace

// spec_id and psd_id are FNV-1a hashes of the pane titles and serve as mouse owners; both titles
// are built from the backend name and collection basename.
SpectralPortal::SpectralPortal(std::shared_ptr<ZelCollection> collection_in,
                               std::shared_ptr<BaseBackendClient> backend_in, cv::Size display_size,
                               cv::Size colorbar_size, const PortalBounds &bounds)
    : name(fmt::format("{} - {} - {}", collection_in->metadata->description, collection_in->basename(),
                       backend_in->get_name())),
      spec_title(fmt::format("Spec: {} - {}", backend_in->get_name(), collection_in->basename())),
      psd_title(fmt::format("PSD: {} - {}", backend_in->get_name(), collection_in->basename())),
      spec_id(fnv1a_64(spec_title)), psd_id(fnv1a_64(psd_title)), config(Config::config_struct()),
      collection(std::move(collection_in)), backend_client(std::move(backend_in)),
      assembler(backend_client, collection->basename(), display_size, spec_title, config),
      accept_tag_handler(backend_client, collection), renderer(backend_client, collection, &accept_tag_handler) {
    logger = get_child_logger("Portal", spec_title);
    display_area = std::make_shared<DisplayArea>(display_size, colorbar_size);
    // An empty request starts the portal at the collection's own bounds.
    current = bounds.is_empty() ? collection->metadata->bounds : bounds;
    // Set together with content_dirty so the first render_spec asks the assembler for a display
    // area.
    bounds_changed = true;
    display_area->content_dirty = true;
    // Only IQ-enabled collections get an IQ assembler; the destructor checks it for null.
    if (collection->metadata->enableIQ) {
        iq_assembler =
            std::make_shared<IQAssembler>(backend_client, collection->basename(), spec_title, Config::snapshot());
    }
    logger->debug("Reloading config");
    renderer.reload_config();
    assembler.reload_config(config);
    // Copied so reload_config can notice a later change by comparison.
    display_area->time_direction = config->client_portal_time_direction;
    display_area->colormap = config->client_portal_colormap;
    display_area->color_dirty = true;
    // The answer is not stored: the first display request shows what the assembler made of it.
    assembler.request_portal_bounds(current);
}

SpectralPortal::~SpectralPortal() {
    logger->debug("SpectralPortal destructor");
    // Both workers wind down together before either is waited for.
    assembler.request_stop();
    if (iq_assembler) {
        iq_assembler->request_stop();
    }
    assembler.join();
    if (iq_assembler) {
        iq_assembler->join();
    }
    // Textures are freed only after both workers have been joined.
    delete_texture(spec_texture);
    delete_texture(psd_texture);
    display_area.reset();
}

bool SpectralPortal::render(MouseState *mouse) {
    // A null mouse is logged and the frame draws nothing.
    if (mouse == nullptr) {
        logger->error("mouse not provided!");
        return false;
    }
    if (popped_out) {
        throw std::runtime_error("popout not implemented");
    }
    // A gesture whose release happened away from the portal's window ends here, so that no pane stays captured.
    if (mouse->get_owner() != 0 && !ImGui::IsMouseDown(ImGuiMouseButton_Left) &&
        !ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        // The real release point was not seen, so the last drag position stands in as where the
        // gesture ended.
        mouse->release(mouse->get_drag_pos());
        // Owner 0 means no pane holds the gesture.
        mouse->set_owner(0);
        mouse->set_released(false);
    }
    // render_spec must run first: it sets spec_size and psd_size, which render_psd passes to
    // update_mouse, and rebuilds the colorbar.
    render_spec(mouse);
    render_psd(mouse);
    render_full_functionality_popup();
    return false;
}

// Under bounds_mutex the assembler adjusts the request and current takes the adjusted value, so
// get_current_bounds returns only adjusted bounds; the result goes back for apply_view_bounds to
// compare.
PortalBounds SpectralPortal::store_requested(const PortalBounds &bounds) {
    bool time_or_freq_changed = false;
    bool power_changed = false;
    PortalBounds adjusted;
    {
        std::lock_guard lock(bounds_mutex);
        adjusted = assembler.request_portal_bounds(bounds);
        time_or_freq_changed = !(adjusted == current);
        power_changed = power_differs(adjusted, current);
        current = adjusted;
    }
    // bounds_changed makes the next render_spec request a new display area; a power-only change
    // just marks the content for recolouring.
    if (time_or_freq_changed) {
        bounds_changed = true;
    }
    if (power_changed) {
        set_content_dirty();
    }
    return adjusted;
}

// Unlike apply_view_bounds, this reports no clamped edges to the renderer.
void SpectralPortal::request_bounds(const PortalBounds &bounds) {
    store_requested(bounds);
}

void SpectralPortal::apply_view_bounds(const PortalBounds &bounds) {
    // Each edge clamped_edges finds between the request and the assembler's answer is passed to
    // renderer.mark_edge_hit.
    notify_clamped_edges(bounds, store_requested(bounds));
}

void SpectralPortal::notify_clamped_edges(const PortalBounds &requested, const PortalBounds &adjusted) {
    for (const int edge : clamped_edges(requested, adjusted)) {
        renderer.mark_edge_hit(edge);
    }
}

void SpectralPortal::set_content_dirty() {
    // flags_mutex guards the display area's dirty flags, which render_spec reads under the same
    // lock.
    std::lock_guard lock(display_area->flags_mutex);
    display_area->content_dirty = true;
}

PortalBounds SpectralPortal::get_current_bounds() {
    std::lock_guard lock(bounds_mutex);
    return current;
}

void SpectralPortal::reload_config() {
    logger->debug("Reloading config");
    renderer.reload_config();
    assembler.reload_config(config);
    if (display_area->time_direction != config->client_portal_time_direction) {
        // A flipped axis keeps the pane sizes, so nothing else would ask for a new warp.
        display_area->time_direction = config->client_portal_time_direction;
        // render_spec then asks for a new display area laid out in the new direction.
        bounds_changed = true;
    }
    if (config->client_portal_colormap != display_area->colormap) {
        std::lock_guard lock(display_area->flags_mutex);
        display_area->colormap = config->client_portal_colormap;
        display_area->color_dirty = true;
    }
}

// Returns the mouse only to the pane holding or just taking the gesture, otherwise nullptr, which
// the renderer receives as no mouse input.
MouseState *SpectralPortal::update_mouse(MouseState *mouse, uint64_t pane, cv::Size image_size) {
    if (mouse->get_owner() != 0 && mouse->get_owner() != pane) {
        return nullptr; // another pane captured the gesture
    }
    const ImGuiIO &io = ImGui::GetIO();
    const bool clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Left, false);
    const cv::Point2f position(io.MousePos.x, io.MousePos.y);
    // The cursor sits where this pane's image is drawn next, so the image rectangle is set before
    // the image is placed.
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    mouse->set_mouse_pos(position);
    mouse->set_image_min({top_left.x, top_left.y});
    mouse->set_image_size({static_cast<float>(image_size.width), static_cast<float>(image_size.height)});
    MouseState *result = nullptr;
    // Only a fresh click over the image starts a capture; clicks elsewhere leave the owner
    // unchanged.
    if (mouse->is_over_image(position) && clicked) {
        mouse->press(position);
        mouse->set_owner(pane);
        logger->debug("spec mouse down pos: x={}, y={}", position.x, position.y);
        result = mouse;
    }
    // Non-owners, and an owner whose button is no longer down, stop here without touching drag or
    // release state.
    if (mouse->get_owner() != pane || !mouse->is_down()) {
        return result;
    }
    // A release records its position and sets the released flag, which finish_pane reads to clear
    // the owner after the renderer has seen it.
    const bool released = ImGui::IsMouseReleased(ImGuiMouseButton_Left);
    if (released) {
        mouse->release(position);
    } else {
        mouse->set_drag_pos(position);
    }
    mouse->set_released(released);
    return mouse;
}

bool SpectralPortal::render_spec(MouseState *mouse) {
    render_controls();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    // pane_sizes splits the available region between spectrogram and PSD according to the time
    // direction.
    const PaneSizes sizes = pane_sizes({avail.x, avail.y}, {spacing.x, spacing.y}, display_area->time_direction);
    spec_size = sizes.spec;
    psd_size = sizes.psd;
    assembler.set_display_size(spec_size.width, spec_size.height);
    if (display_area->colorbar.size() != psd_size || colorbar_direction != display_area->time_direction) {
        // The bar only changes with the pane's size or direction; the profile is then drawn again over it.
        display_area->make_colorbar(psd_size);
        colorbar_direction = display_area->time_direction;
        set_content_dirty();
    }

    // A pane gets mouse input only while the window is hovered; otherwise m stays null for this
    // frame.
    MouseState *m = ImGui::IsWindowHovered() ? update_mouse(mouse, spec_id, spec_size) : nullptr;

    const bool changed = assembler.has_new_content() || bounds_changed;
    {
        std::lock_guard lock(display_area->flags_mutex);
        display_area->content_dirty |= changed;
        // Any content change also forces recolouring.
        display_area->color_dirty |= display_area->content_dirty;
    }
    // b is a copy the renderer may edit; finish_pane compares it with current afterwards.
    PortalBounds b = get_current_bounds();
    {
        std::lock_guard display_lock(display_mutex);
        if (changed) {
            std::lock_guard lock(bounds_mutex);
            // Both locks are held here, display_mutex first, then bounds_mutex.
            assembler.request_display_area(current, *display_area);
            bounds_changed = false;
        } else if (display_area->content_dirty) {
            // A new power range needs no new warp, only new colours.
            std::lock_guard lock(bounds_mutex);
            display_area->bounds.power = current.power;
        }
        // Until the assembler has filled the area nothing is drawn and finish_pane is skipped, so
        // no edit to b is applied.
        if (!display_area->valid) {
            logger->debug("No data to render");
            return false;
        }
        // The renderer receives b by pointer and may write new bounds into it.
        renderer.render(display_area, m, &b);
    }
    finish_pane(b, m, renderer.get_spec_image(), spec_texture, SPEC_IMAGE_ITEM);
    return false;
}

bool SpectralPortal::render_psd(MouseState *mouse) {
    // With a vertical time axis the PSD goes below the spectrogram; otherwise beside it on the
    // same line.
    if (!is_vertical(display_area->time_direction)) {
        ImGui::SameLine();
    }
    MouseState *m = ImGui::IsWindowHovered() ? update_mouse(mouse, psd_id, psd_size) : nullptr;
    PortalBounds b = get_current_bounds();
    {
        std::lock_guard display_lock(display_mutex);
        if (!display_area->valid) {
            logger->debug("No data to render");
            return false;
        }
        renderer.render_psd(display_area, m, &b);
    }
    finish_pane(b, m, renderer.get_psd_image(), psd_texture, PSD_IMAGE_ITEM);
    return false;
}

void SpectralPortal::finish_pane(const PortalBounds &bounds, MouseState *mouse, cv::Mat *image, unsigned int &texture,
                                 const char *item) {
    // Bounds the renderer changed this frame become the portal's bounds, with clamped edges
    // reported.
    if (bounds.differs(get_current_bounds())) {
        apply_view_bounds(bounds);
    }
    // Clearing the owner after the renderer ran lets it see the release once before the gesture
    // ends.
    if (mouse != nullptr && mouse->is_released()) {
        mouse->set_owner(0);
        mouse->set_released(false);
    }
    if (image == nullptr) {
        logger->debug("No content to render");
        return;
    }
    if (image->empty()) {
        logger->debug("Content has zero area");
        return;
    }
    update_texture(*image, texture);
    // The GL texture name goes through intptr_t because ImTextureID is pointer-sized.
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)),
                 ImVec2(static_cast<float>(image->cols), static_cast<float>(image->rows)), ImVec2(0, 0), ImVec2(1, 1),
                 ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    note_item_rect(item);
}

void SpectralPortal::render_controls() {
    if (ImGui::BeginTable("##controls", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("Mouse Controls");
        ImGui::TableSetupColumn("Layers", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers);
        centered_header("Mouse Controls");
        centered_header("Layers");
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        render_tool_buttons();
        ImGui::TableNextColumn();
        render_layer_boxes();
        ImGui::EndTable();
    }
    // The knobs take the whole width under the tools: beside them, at a portal's usual width, their texts were cut.
    if (ImGui::BeginTable("##knobs", 1)) {
        ImGui::TableSetupColumn("Knobs", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers);
        centered_header("Knobs");
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        render_knobs();
        ImGui::EndTable();
    }
}

void SpectralPortal::render_tool_buttons() {
    if (!ImGui::BeginTable("##mouse-controls", 2, FIT_TO_BUTTONS)) {
        return;
    }
    ImGui::TableSetupColumn("##mouse-col-0", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("##mouse-col-1", ImGuiTableColumnFlags_WidthFixed);
    // Copied before the loop, so a tool selected this frame is drawn against the previous
    // selection until the next frame.
    const std::string active = renderer.get_active_tool();
    for (const auto &[id, overlay] : renderer.get_overlays()) {
        if (!overlay->is_tool()) {
            continue;
        }
        ImGui::TableNextColumn();
        const bool clicked = ImGui::RadioButton(overlay->get_name(), active == id);
        note_item_rect(id);
        if (clicked) {
            // An empty answer allows the selection; any other text is logged and the current tool
            // is kept.
            const std::string refusal = overlay->check_select();
            if (refusal.empty()) {
                renderer.set_active_tool(id);
            } else {
                logger->warn("{}", refusal);
            }
        }
        overlay_popup_and_tooltip(*overlay);
    }
    ImGui::EndTable();
}

void SpectralPortal::render_layer_boxes() {
    if (!ImGui::BeginTable("##plot-layers", 2, FIT_TO_BUTTONS)) {
        return;
    }
    ImGui::TableSetupColumn("##plot-layers-col-0", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("##plot-layers-col-1", ImGuiTableColumnFlags_WidthFixed);
    for (const auto &[id, overlay] : renderer.get_overlays()) {
        if (overlay->is_tool()) {
            continue;
        }
        ImGui::TableNextColumn();
        // A local copy: Checkbox writes into it and returns true only on a user toggle.
        bool visible = renderer.is_layer_visible(id);
        if (ImGui::Checkbox(overlay->get_name(), &visible)) {
            renderer.set_layer_visible(id, visible);
        }
        overlay_popup_and_tooltip(*overlay);
    }
    ImGui::EndTable();
}

void SpectralPortal::render_knobs() {
    // Two knobs side by side while each keeps room for its text and arrows; one under the other in a narrow portal.
    const int columns = ImGui::GetContentRegionAvail().x >= 2.0f * KNOB_MIN_WIDTH * ImGui::GetFontSize() ? 2 : 1;
    if (!ImGui::BeginTable("##knob-controls", columns, ImGuiTableFlags_BordersInnerV)) {
        return;
    }
    for (int i = 0; i < columns; ++i) {
        ImGui::TableSetupColumn(i == 0 ? "##knob-col-0" : "##knob-col-1", ImGuiTableColumnFlags_WidthStretch);
    }
    const Strings &texts = *config->strings;
    const ZLCMetadata &metadata = *collection->metadata;
    const bool vertical = is_vertical(display_area->time_direction);
    const int clamp = ImGuiSliderFlags_AlwaysClamp;
    // Knobs start from the bounds last drawn in the display area, not from current.
    KnobState knobs = knob_state(display_area->bounds);
    bool changed = false;
    bool arrow = false;

    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Metadata spans are in Hz while the knob shows MHz, hence the division by 1e6.
    changed |= slider_double("##bandwidth_slider", knobs.bandwidth_mhz, metadata.uiFreqSpanHz.min / 1e6,
                             metadata.uiFreqSpanHz.max / 1e6, texts.bandwidth_format.c_str(),
                             ImGuiSliderFlags_Logarithmic | clamp);
    note_item_rect("knob bandwidth");
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-FLT_MIN);
    changed |=
        slider_double("##duration_slider", knobs.duration_sec, metadata.uiTimeSpanSec.min, metadata.uiTimeSpanSec.max,
                      texts.duration_format.c_str(), ImGuiSliderFlags_Logarithmic | clamp);
    note_item_rect("knob duration");

    // Read after the span sliders, so arrows step by the span just chosen: 10 MHz gives 0.2 MHz
    // per held frame.
    const double bandwidth = knobs.bandwidth_mhz;
    const double duration = knobs.duration_sec;
    const double power_span = knobs.max_power_db - knobs.min_power_db;
    const float arrow_width = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.x;

    ImGui::TableNextColumn();
    // Leaves room on the right for the two frequency arrows.
    ImGui::SetNextItemWidth(-2.0f * arrow_width);
    changed |= slider_double("##center_freq_slider", knobs.center_freq_mhz, metadata.bounds.freq.min / 1e6,
                             metadata.bounds.freq.max / 1e6, texts.center_freq_format.c_str(), clamp);
    ImGui::SameLine();
    // The arrow directions follow the time axis; inc-freq subtracts from the offset, dec-freq
    // adds.
    if (held_arrow("##inc-freq", vertical ? ImGuiDir_Left : ImGuiDir_Up)) {
        knobs.freq_offset_mhz -= ARROW_STEP * bandwidth;
        arrow = true;
    }
    ImGui::SameLine();
    if (held_arrow("##dec-freq", vertical ? ImGuiDir_Right : ImGuiDir_Down)) {
        knobs.freq_offset_mhz += ARROW_STEP * bandwidth;
        arrow = true;
    }
    // The time arrows open the next column, left of the centre time slider.
    ImGui::TableNextColumn();
    if (held_arrow("##inc-time", vertical ? ImGuiDir_Up : ImGuiDir_Left)) {
        knobs.time_offset_sec += ARROW_STEP * duration;
        arrow = true;
    }
    ImGui::SameLine();
    if (held_arrow("##dec-time", vertical ? ImGuiDir_Down : ImGuiDir_Right)) {
        knobs.time_offset_sec -= ARROW_STEP * duration;
        arrow = true;
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    changed |= slider_time("##center_time_slider", knobs.center_time_sec, metadata.bounds.time.min,
                           metadata.bounds.time.max, texts.center_time_format.c_str(), clamp);

    // Taken before either power slider moves, so each limit keeps min at least 1 dB below max as
    // shown this frame: a max of -20 dB lets min reach -21 dB.
    const double shown_min_power = knobs.min_power_db;
    const double shown_max_power = knobs.max_power_db;
    ImGui::TableNextColumn();
    // Leaves room for one arrow; the other power arrow opens the next column.
    ImGui::SetNextItemWidth(-arrow_width);
    changed |= slider_double("##min_power_slider", knobs.min_power_db, metadata.bounds.power.min, shown_max_power - 1.0,
                             texts.min_power_format.c_str(), clamp);
    ImGui::SameLine();
    if (held_arrow("##inc-power", vertical ? ImGuiDir_Up : ImGuiDir_Left)) {
        knobs.power_offset_db -= ARROW_STEP * power_span;
        arrow = true;
    }
    ImGui::TableNextColumn();
    if (held_arrow("##dec-power", vertical ? ImGuiDir_Down : ImGuiDir_Right)) {
        knobs.power_offset_db += ARROW_STEP * power_span;
        arrow = true;
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    changed |= slider_double("##max_power_slider", knobs.max_power_db, shown_min_power + 1.0, metadata.bounds.power.max,
                             texts.max_power_format.c_str(), clamp);
    ImGui::EndTable();

    // Without a slider change or held arrow the bounds and active tool are left alone.
    if (!changed && !arrow) {
        return;
    }
    // A tool that gives way to knob changes is replaced by zoom-in before the new bounds apply.
    if (renderer.active_tool_exits_on_knob_change()) {
        renderer.set_active_tool(ZOOM_IN_TOOL);
    }
    logger->debug("slider bounds: freq={} +- {} MHz, time={} +- {} sec", knobs.center_freq_mhz,
                  knobs.bandwidth_mhz / 2.0, knobs.center_time_sec, knobs.duration_sec / 2.0);
    // knob_bounds turns the knob values back into bounds, which then pass through the assembler
    // and edge reporting.
    const PortalBounds bounds = knob_bounds(knobs);
    logger->debug("Bounds: {}", bounds.to_string());
    apply_view_bounds(bounds);
}

void SpectralPortal::render_full_functionality_popup() {
    // One-shot flag: the popup is opened once, and BeginPopupModal keeps it open across frames
    // until a button closes it.
    if (show_full_functionality) {
        ImGui::OpenPopup(FULL_FUNCTIONALITY_POPUP);
        show_full_functionality = false;
    }
    if (!ImGui::BeginPopupModal(FULL_FUNCTIONALITY_POPUP, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    ImGui::TextUnformatted("Please enable the Zelvane Public backend to use this feature.");
    if (ImGui::Button("Zel")) {
        // Asks for the public backend, then closes the popup; declining instead falls back to the
        // zoom-in tool.
        request_public_backend();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("No thanks")) {
        renderer.set_active_tool(ZOOM_IN_TOOL);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace zelvane
