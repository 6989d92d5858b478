// The audio sink's picture: the worker that computes the Stokes spectrogram, the per-frame axes, cursor and
// scrolling, and the picture's part of the output panel.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_picture.h"

#include "zelvane/client/frontend/iq_proc_sinks/audio_picture.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_export.h"
#include "zelvane/client/frontend/view/axes_drawing.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/display_area_rendering.h"
#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/base/colors.h"
#include "zelvane/common/base/strings.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/mat_to_texture.h"
#include "zelvane/common/gui/widgets.h"

#include <imgui.h>
#include <opencv2/imgproc.hpp>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace zelvane {

namespace {

// An arrow that acts in every frame while it is held down.
bool held_arrow(const char *id, ImGuiDir direction) {
    // The click result is ignored: ImGui::IsItemActive stays true on every frame while the button
    // is held down, so the caller applies its step once per frame for as long as the arrow is
    // pressed, not once per click.
    ImGui::ArrowButton(id, direction);
    note_item_rect(id);
    return ImGui::IsItemActive();
}

// ImGui::Image takes an opaque pointer id; the unsigned texture name is widened through intptr_t
// first, so the integer-to-pointer cast starts from a pointer-sized value.
void *texture_id(unsigned int texture) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(texture));
}

} // namespace

AudioSinkPicture::AudioSinkPicture(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<ConfigStruct> config,
                                   AudioIngestedData &data, std::function<AudioPlayState()> play_state,
                                   std::function<void()> view_moved)
    : logger(std::move(logger)), config(std::move(config)), data(data), play_state(std::move(play_state)),
      view_moved(std::move(view_moved)) {
    // The display area and the render cache's images start at 1x1 rather than empty; the worker's
    // first picture replaces them at the pane's real size.
    display_area = std::make_shared<DisplayArea>(cv::Size(1, 1), cv::Size(1, 1));
    render_cache.spec_image = cv::Mat::zeros(1, 1, CV_8UC4);
    render_cache.psd_image = cv::Mat::zeros(1, 1, CV_8UC4);
    // The lookup table follows `colormap`; set_colours rebuilds it whenever the map changes.
    colormap_table = colormap_lut(colormap);
}

// Stopping the worker here means the thread never outlives the members it reads through `this`.
AudioSinkPicture::~AudioSinkPicture() {
    stop_worker();
}

void AudioSinkPicture::start_worker() {
    // The thread runs recalc_vis_worker on this object until `exit` is raised; stop_worker joins
    // it.
    picture_worker = std::make_shared<std::thread>(&AudioSinkPicture::recalc_vis_worker, this);
}

void AudioSinkPicture::stop_worker() {
    {
        std::lock_guard lock(request_mutex);
        // `exit` is raised under request_mutex, so the worker cannot test its wait predicate, miss
        // the change and then sleep for good.
        exit = true;
    }
    request_cv.notify_all();
    // stop_worker may run without a started worker, as the destructor calls it in every case; the
    // join is then skipped.
    if (picture_worker && picture_worker->joinable()) {
        picture_worker->join();
    }
}

void AudioSinkPicture::set_colours(int direction, int map) {
    // texture_mutex is the lock the worker holds while it renders with colormap_table, so a
    // picture never mixes the old and the new map. No new picture is requested here.
    std::lock_guard lock(texture_mutex);
    time_direction = direction;
    colormap = map;
    colormap_table = colormap_lut(colormap);
}

void AudioSinkPicture::set_cursor(const cv::Scalar &color, int line_width) {
    std::lock_guard lock(texture_mutex);
    cursor_color = color;
    cursor_linewidth = line_width;
}

void AudioSinkPicture::set_axis_dims(std::shared_ptr<TickDimens> dims) {
    std::lock_guard lock(texture_mutex);
    axis_dims = std::move(dims);
}

AudioPictureLook AudioSinkPicture::get_look() {
    std::lock_guard lock(texture_mutex);
    return {time_direction.load(), colormap, cursor_color, cursor_linewidth};
}

void AudioSinkPicture::set_data_bounds(const zelvane_plugins::Range &time, const zelvane_plugins::Range &freq) {
    // Only time and frequency are replaced; the view's power range stays. The whole view, power
    // included, then becomes the track's bounds in data.full.
    std::lock_guard view(display_area->bounds.mutex);
    display_area->bounds.time = time;
    display_area->bounds.freq = freq;
    std::lock_guard full(data.full.mutex);
    data.full = display_area->bounds;
}

zelvane_plugins::PortalBounds AudioSinkPicture::get_view_bounds() {
    std::lock_guard lock(display_area->bounds.mutex);
    return display_area->bounds;
}

void AudioSinkPicture::set_view_bounds(const zelvane_plugins::PortalBounds &bounds) {
    std::lock_guard lock(display_area->bounds.mutex);
    display_area->bounds = bounds;
}

// texture_mutex and then the bounds mutex, the same order the computation takes them, so the
// snapshot, the look and the view all come from one moment.
void AudioSinkPicture::fill_export_input(AudioExportInput &input) {
    {
        std::lock_guard texture(texture_mutex);
        std::lock_guard bounds(display_area->bounds.mutex);
        input.snapshot = display_area->snapshot();
        input.colormap_table = colormap_table;
        input.axis_dims = axis_dims;
        input.cursor_color = cursor_color;
        input.cursor_linewidth = cursor_linewidth;
    }
    // ingest replaces the Stokes image under this lock.
    std::lock_guard held(data.mutex);
    input.stokes_image = stokes_image;
}

void AudioSinkPicture::request_recalc_vis() {
    {
        std::lock_guard lock(request_mutex);
        // `refresh` is what the worker's first wait looks for; raising wake_count in the same
        // locked block lets a computation already running see that a newer request came in.
        display_area->refresh = true;
        {
            std::lock_guard flags(display_area->flags_mutex);
            display_area->content_dirty = true;
            display_area->color_dirty = true;
        }
        ++wake_count;
    }
    request_cv.notify_all();
}

// Unlike request_recalc_vis, this leaves `refresh` alone: it only wakes a worker parked after a
// request it could not serve, and a worker waiting for a request keeps sleeping.
void AudioSinkPicture::wake_worker() {
    {
        std::lock_guard lock(request_mutex);
        ++wake_count;
    }
    request_cv.notify_all();
}

void AudioSinkPicture::set_fft_order(int order) {
    // For example, 20 becomes 16, an FFT of 65536 points, and 2 becomes 4.
    fft_order = std::clamp(order, 4, 16);
    wake_worker();
}

void AudioSinkPicture::set_stokes_index(size_t index) {
    // An index past the last label is clamped to the last label.
    stokes_index = std::min<size_t>(index, STOKES_LABELS.size() - 1);
    wake_worker();
}

void AudioSinkPicture::recalc_vis_worker() {
    // Named so that a profiler or a thread list tells the picture worker from the others.
    pthread_setname_np(pthread_self(), "AudioRecalcVis");
    while (true) {
        if (exit) {
            logger->debug("recalc_vis_worker exiting");
            return;
        }
        uint64_t seen = 0;
        {
            std::unique_lock lock(request_mutex);
            // The worker sleeps until a request is raised or stop_worker asks it to leave.
            request_cv.wait(lock, [&] { return display_area->refresh || exit; });
            if (exit) {
                logger->debug("exiting");
                return;
            }
            // The wake count read here identifies the request being served; clear_request compares
            // against it later.
            seen = wake_count;
        }
        // A request that cannot be served now stays raised; the worker then sleeps until something changes (a new
        // request, a setting, new data, the end of an export: each raises wake_count under request_mutex) instead of
        // trying again at once.
        bool served = false;
        // While an export runs nothing is computed; served stays false, so the worker parks until
        // wake_count moves, for instance at the end of the export.
        if (!play_state().exporting) {
            served = compute_picture(seen);
        }
        if (!served) {
            std::unique_lock lock(request_mutex);
            // Waits for any change since `seen`, not for `refresh`, which is still raised because
            // the request was never cleared.
            request_cv.wait(lock, [&] { return exit || wake_count != seen; });
        }
    }
}

bool AudioSinkPicture::compute_picture(uint64_t seen) {
    {
        std::lock_guard valid(display_area->valid_mutex);
        // The picture is marked invalid before the work starts, so wait_for_picture after a new
        // request waits for this picture rather than returning at once on the previous one.
        display_area->valid = false;
    }
    {
        std::lock_guard flags(display_area->flags_mutex);
        display_area->content_dirty = true;
        display_area->color_dirty = true;
    }
    std::unique_lock held(data.mutex);
    // With any channel count other than two, the Stokes index is forced back to 0.
    if (data.channels.size() != 2) {
        logger->debug("Unexpected number of channels. Switching to Stokes I");
        stokes_index = 0;
    }
    const int order = fft_order;
    const size_t m = data.channels.empty() ? 0 : data.channels[0].size();
    // Too few spectrogram rows for the FFT order: the request stays raised and false parks the
    // worker until something changes, such as a smaller order through set_fft_order, which calls
    // wake_worker.
    if (spectrogram_rows(m, order) < 3) {
        logger->debug("NOT enough samples. Use smaller FFT size");
        return false;
    }
    stokes_image = stokes_spectrogram(data.channels, order, stokes_index);
    double lowest = 0.0;
    double highest = 0.0;
    // The spectrogram's lowest and highest values become the track's power bounds.
    cv::minMaxLoc(stokes_image, &lowest, &highest);
    zelvane_plugins::PortalBounds full;
    {
        std::lock_guard lock(data.full.mutex);
        data.full.power = {lowest, highest};
        full = data.full;
    }
    zelvane_plugins::PortalBounds view;
    {
        std::lock_guard lock(display_area->bounds.mutex);
        // Written as a negated comparison so that an empty or inverted range (initially 0 and 0,
        // or min = max + 1 after the Update button) falls back to the track's full power range.
        if (!(display_area->bounds.power.min < display_area->bounds.power.max)) {
            display_area->bounds.power = full.power;
        }
        view = display_area->bounds;
    }

    const int direction = time_direction;
    {
        std::lock_guard lock(size_mutex);
        // The pane's size comes from the room the panel last reported; the colour bar takes the
        // same size.
        display_size = picture_pane_size(content_size[0], content_size[1], frame_height, direction);
        colorbar_size = display_size;
    }
    // clear_request lowers `refresh` and the dirty flags only when wake_count still equals `seen`;
    // if a request arrived during the drawing, the worker loops again and draws the newer state.
    const auto clear_request = [&] {
        std::lock_guard lock(request_mutex);
        // A request that came in while this one was drawn asks for a newer state: it stays.
        if (wake_count == seen) {
            display_area->refresh = false;
            std::lock_guard flags(display_area->flags_mutex);
            display_area->content_dirty = false;
            display_area->color_dirty = false;
        }
    };
    // Too small a pane counts as served, so the request is cleared instead of retried; the picture
    // stays invalid, and waiters keep waiting until a larger room arrives or they time out.
    if (display_size.width < 3 || display_size.height < 3 || colorbar_size.width < 3 || colorbar_size.height < 3) {
        logger->debug("area too small, skip display calculation");
        clear_request();
        std::lock_guard valid(display_area->valid_mutex);
        display_area->valid = false;
        display_area->valid_changed.notify_all();
        return true;
    }

    // calc_warp maps the track's time and frequency extent, at the spectrogram's pixel size, onto
    // the view at display_size, and yields both the dilation kernel and the affine matrix.
    calc_warp({full.time.min, full.time.max}, {full.freq.min, full.freq.max},
              cv::Size(stokes_image.cols, stokes_image.rows), {view.time.min, view.time.max},
              {view.freq.min, view.freq.max}, display_size, direction, warp_kernel, warp_matrix);
    // cv::dilate takes the maximum over warp_kernel, so the single source pixel that the
    // nearest-neighbour warp keeps carries the peak of its neighbourhood.
    cv::dilate(stokes_image, dilated, warp_kernel);
    const AudioPlayState play = play_state();
    // The cursor's place inside the viewed time span, passed to the renderer below.
    const double fraction =
        view_fraction(cursor_data_time(play.cursor_frame, play.total_frames, full.time), full.time, view.time);
    {
        std::lock_guard texture(texture_mutex);
        display_area->time_direction = direction;
        display_area->colormap = colormap;
        {
            // resize marks the area invalid, which waiters read under this lock.
            std::lock_guard valid(display_area->valid_mutex);
            display_area->resize(display_size);
        }
        display_area->make_colorbar(colorbar_size);
        // An all-255 mask marks every pane pixel as data; pixels outside the track come out as 0
        // through BORDER_CONSTANT.
        display_area->mask = cv::Mat(display_size, CV_8UC1, cv::Scalar(255));
        cv::warpAffine(dilated, display_area->spectrum, warp_matrix, display_size, cv::INTER_NEAREST,
                       cv::BORDER_CONSTANT, cv::Scalar(0));
        {
            std::lock_guard bounds(display_area->bounds.mutex);
            render_display_area(display_area, colormap_table, render_cache, 2, fraction);
        }
        // The profile does not move with the play position: its axes are drawn once per picture.
        if (axis_dims) {
            try {
                // A failure to draw the axes is logged and the picture is still published, without
                // the profile's axes.
                draw_psd_axes(render_cache.time_direction, render_cache.bounds, render_cache.psd_image, axis_dims);
            } catch (const std::exception &e) {
                logger->debug("Axes not drawn: {}", e.what());
            }
        }
        // Runs with texture_mutex held, as update_ui_spec requires. If the view scrolls, the call
        // raises wake_count, which keeps this request from being cleared, so the worker computes
        // the scrolled view next.
        update_ui_spec();
        // show_output compares this counter with shown_generation to decide whether textures must
        // be uploaded again.
        ++picture_generation;
    }
    // data.mutex is released before clear_request takes request_mutex, the last lock in the order.
    held.unlock();
    clear_request();
    {
        std::lock_guard valid(display_area->valid_mutex);
        display_area->valid = true;
    }
    display_area->valid_changed.notify_all();
    return true;
}

void AudioSinkPicture::update_ui_spec() {
    const AudioPlayState play = play_state();
    zelvane_plugins::PortalBounds full;
    {
        std::lock_guard lock(data.full.mutex);
        full = data.full;
    }
    const zelvane_plugins::PortalBounds view = get_view_bounds();
    const double t = cursor_data_time(play.cursor_frame, play.total_frames, full.time);
    const double fraction = view_fraction(t, full.time, view.time);
    // The overlay starts from a fresh copy of the rendered spectrogram, so the previous cursor
    // never stays in the image.
    render_cache.spec_image.copyTo(visual_image);
    if (axis_dims) {
        try {
            draw_spec_axes(render_cache.time_direction, render_cache.bounds, visual_image, axis_dims);
        } catch (const std::exception &e) {
            logger->debug("Axes not drawn: {}", e.what());
        }
    }
    draw_cursor(visual_image, fraction, render_cache.time_direction, cursor_color, cursor_linewidth);
    if (!play.scrolls) {
        return;
    }
    // Full mode: if the play position has left the view, scroll_view gives a shifted time span and
    // a new picture is requested for it; an unchanged span requests nothing.
    const zelvane_plugins::Range scrolled = scroll_view(view.time, full.time, t);
    if (scrolled.min != view.time.min || scrolled.max != view.time.max) {
        {
            std::lock_guard lock(display_area->bounds.mutex);
            display_area->bounds.time = scrolled;
        }
        request_recalc_vis();
    }
}

// The predicate keeps spurious wake-ups, and notifications sent while the picture is still
// invalid, from ending the wait; false means the timeout passed with no valid picture.
bool AudioSinkPicture::wait_for_picture(int64_t timeout_ms) {
    std::unique_lock lock(display_area->valid_mutex);
    return display_area->valid_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                                [&] { return display_area->valid; });
}

// A clone, so later redraws by the worker or the GUI thread do not change what the caller holds.
cv::Mat AudioSinkPicture::picture_copy() {
    std::lock_guard lock(texture_mutex);
    return visual_image.clone();
}

cv::Mat AudioSinkPicture::profile_copy() {
    std::lock_guard lock(texture_mutex);
    return render_cache.psd_image.clone();
}

cv::Size AudioSinkPicture::pane_size() {
    std::lock_guard lock(size_mutex);
    return display_size;
}

// Called on every frame from show_output; an unchanged room returns here so that it does not
// request a picture each frame.
void AudioSinkPicture::set_content_size(float width, float height, float frame_height_with_spacing) {
    {
        std::lock_guard lock(size_mutex);
        if (width == content_size[0] && height == content_size[1] && frame_height == frame_height_with_spacing) {
            return;
        }
        content_size = {width, height};
        frame_height = frame_height_with_spacing;
    }
    logger->debug("Content Size: {}x{}", width, height);
    {
        std::lock_guard lock(request_mutex);
        // Unlike request_recalc_vis, the dirty flags stay as they are; compute_picture raises them
        // itself.
        display_area->refresh = true;
        ++wake_count;
    }
    request_cv.notify_all();
}

void AudioSinkPicture::show_output() {
    ImGui::Separator();
    int order = fft_order;
    if (ImGui::SliderInt("FFT Order", &order, 4, 16, "%d")) {
        set_fft_order(order);
    }
    // For example, order 7 shows 2^7 = 128.
    ImGui::Text("FFT Size = 2^%d = %d", static_cast<int>(fft_order), 1 << fft_order);
    const size_t current = stokes_index;
    if (ImGui::BeginCombo("Stokes Parameter##audio_sink", STOKES_LABELS[current])) {
        for (size_t i = 0; i < STOKES_LABELS.size(); ++i) {
            if (ImGui::Selectable(STOKES_LABELS[i], i == current)) {
                set_stokes_index(i);
            }
            if (i == current) {
                ImGui::SetItemDefaultFocus();
            }
        }
        ImGui::EndCombo();
    }
    if (noted_button("Update##audio_sink_vis")) {
        {
            std::lock_guard lock(display_area->bounds.mutex);
            // Putting power.min above power.max makes the worker reset the view's power range to
            // the track's full range.
            display_area->bounds.power.min = display_area->bounds.power.max + 1;
        }
        request_recalc_vis();
    }
    show_bounds_table();

    bool valid = false;
    {
        std::lock_guard lock(display_area->valid_mutex);
        valid = display_area->valid;
    }
    if (valid) {
        std::lock_guard lock(texture_mutex);
        // Textures are uploaded only when their image changed: a new picture, or the cursor moving while playing.
        const bool new_picture = picture_generation != shown_generation;
        bool spec_changed = new_picture;
        const AudioPlayState play = play_state();
        // While playing and not exporting, the cursor overlay is redrawn and uploaded on every
        // frame; otherwise only a new picture uploads.
        if (play.playing && !play.exporting) {
            update_ui_spec();
            spec_changed = true;
        }
        // Only a non-empty four-channel 8-bit image is uploaded; anything else leaves the previous
        // texture shown.
        if (spec_changed && !visual_image.empty() && visual_image.type() == CV_8UC4) {
            mat_to_texture(visual_image, visual_texture);
            visual_size = {static_cast<float>(visual_image.cols), static_cast<float>(visual_image.rows)};
        }
        if (new_picture && !render_cache.psd_image.empty() && render_cache.psd_image.type() == CV_8UC4) {
            mat_to_texture(render_cache.psd_image, profile_texture);
            profile_size = {static_cast<float>(render_cache.psd_image.cols),
                            static_cast<float>(render_cache.psd_image.rows)};
        }
        shown_generation = picture_generation;
    }

    const ImVec2 room = ImGui::GetContentRegionAvail();
    const float frame = ImGui::GetFrameHeightWithSpacing();
    // The room is reported only when it is positive in width and taller than one frame with
    // spacing.
    if (room.x > 0.0f && room.y > frame) {
        set_content_size(room.x, room.y, frame);
    }
    if (visual_texture != 0) {
        ImGui::Image(texture_id(visual_texture), ImVec2(visual_size[0], visual_size[1]));
        note_item_rect("audio_sink_picture");
    }
    if (profile_texture != 0) {
        // A horizontal time axis puts the profile beside the spectrogram; a vertical one puts it
        // below.
        if (!is_vertical(time_direction)) {
            ImGui::SameLine();
        }
        ImGui::Image(texture_id(profile_texture), ImVec2(profile_size[0], profile_size[1]));
        note_item_rect("audio_sink_profile");
    }
}

void AudioSinkPicture::show_bounds_table() {
    zelvane_plugins::PortalBounds full;
    {
        std::lock_guard lock(data.full.mutex);
        full = data.full;
    }
    zelvane_plugins::PortalBounds view = get_view_bounds();
    const auto strings = config->strings;
    const bool vertical = is_vertical(time_direction);
    const float frame = ImGui::GetFrameHeight();
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;

    // Frequencies are shown in MHz and converted back to Hz when the view is rebuilt.
    const double full_bw = (full.freq.max - full.freq.min) / 1e6;
    const double full_duration = full.time.max - full.time.min;
    double bandwidth = (view.freq.max - view.freq.min) / 1e6;
    double duration = view.time.max - view.time.min;
    double centre_freq = (view.freq.min + view.freq.max) / 2 / 1e6;
    double centre_time = (view.time.min + view.time.max) / 2;
    double power_min = view.power.min;
    double power_max = view.power.max;
    double freq_move = 0.0;
    double time_move = 0.0;
    double power_move = 0.0;
    bool changed = false;
    // `member` picks a format string from the configured Strings; without configured strings the
    // built-in fallback is used.
    const auto format = [&](const std::string Strings::*member, const char *fallback) {
        return strings ? ((*strings).*member).c_str() : fallback;
    };
    const int clamp = ImGuiSliderFlags_AlwaysClamp;

    if (ImGui::BeginTable("##audio_bounds_sliders", 2, ImGuiTableFlags_BordersInnerV)) {
        ImGui::TableSetupColumn("##audio_sliders_col_0", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("##audio_sliders_col_1", ImGuiTableColumnFlags_WidthStretch);

        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::SetNextItemWidth(-FLT_MIN);
        // The span sliders run from 1% of the track's extent up to all of it.
        changed |= slider_double("##audio_bw_slider", bandwidth, full_bw * 0.01, full_bw,
                                 format(&Strings::bandwidth_format, "Bandwidth: %0.6f MHz"), clamp);
        ImGui::TableSetColumnIndex(1);
        ImGui::SetNextItemWidth(-FLT_MIN);
        changed |= slider_double("##audio_dur_slider", duration, full_duration * 0.01, full_duration,
                                 format(&Strings::duration_format, "Duration: %0.2f s"), clamp);

        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 2 * frame - 4 * spacing);
        changed |= slider_double("##audio_freq_slider", centre_freq, full.freq.min / 1e6, full.freq.max / 1e6,
                                 format(&Strings::center_freq_format, "Center Freq: %0.2f MHz"), clamp);
        ImGui::SameLine(0.0f, spacing);
        if (held_arrow("##audio_inc_freq", vertical ? ImGuiDir_Left : ImGuiDir_Up)) {
            // Each frame an arrow is held shifts the view by 2% of its current span, so a held
            // arrow moves it steadily.
            freq_move -= 0.02 * (view.freq.max - view.freq.min);
        }
        ImGui::SameLine(0.0f, spacing);
        if (held_arrow("##audio_sink_dec_freq", vertical ? ImGuiDir_Right : ImGuiDir_Down)) {
            freq_move += 0.02 * (view.freq.max - view.freq.min);
        }
        ImGui::TableSetColumnIndex(1);
        if (held_arrow("##audio_sink_inc_time", vertical ? ImGuiDir_Up : ImGuiDir_Left)) {
            time_move += 0.02 * (view.time.max - view.time.min);
        }
        ImGui::SameLine(0.0f, spacing);
        if (held_arrow("##audio_sink_dec_time", vertical ? ImGuiDir_Down : ImGuiDir_Right)) {
            time_move -= 0.02 * (view.time.max - view.time.min);
        }
        ImGui::SameLine(0.0f, spacing);
        ImGui::SetNextItemWidth(-FLT_MIN);
        changed |= slider_time("##audio_sink_center_time_slider", centre_time, full.time.min, full.time.max,
                               format(&Strings::center_time_format, "Center Time: %Y-%m-%d %H:%M:%S"), clamp);

        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - frame - 2 * spacing);
        // Each power slider is bounded by the other one with a 1 dB gap, so min stays below max.
        changed |= slider_double("##audio_sink_min_power_slider", power_min, full.power.min, view.power.max - 1,
                                 format(&Strings::min_power_format, "Min Power: %0.2f dB"), clamp);
        ImGui::SameLine(0.0f, spacing);
        if (held_arrow("##audio_sink_inc_power", vertical ? ImGuiDir_Up : ImGuiDir_Left)) {
            power_move += 0.02 * (view.power.max - view.power.min);
        }
        ImGui::TableSetColumnIndex(1);
        if (held_arrow("##audio_sink_dec_power", vertical ? ImGuiDir_Down : ImGuiDir_Right)) {
            power_move -= 0.02 * (view.power.max - view.power.min);
        }
        ImGui::SameLine(0.0f, spacing);
        ImGui::SetNextItemWidth(-FLT_MIN);
        changed |= slider_double("##audio_sink_max_power_slider", power_max, view.power.min + 1, full.power.max,
                                 format(&Strings::max_power_format, "Max Power: %0.2f dB"), clamp);
        ImGui::EndTable();
    }
    // Arrow steps count as changes even when no slider moved.
    changed |= freq_move != 0.0 || time_move != 0.0 || power_move != 0.0;
    if (!changed) {
        return;
    }
    // The view is rebuilt from centre and span, plus the arrows' shift; for example centre 10 s,
    // duration 4 s and time_move 0.08 give 8.08 to 12.08 s.
    view.time = {centre_time - duration / 2 + time_move, centre_time + duration / 2 + time_move};
    view.freq = {(centre_freq - bandwidth / 2) * 1e6 + freq_move, (centre_freq + bandwidth / 2) * 1e6 + freq_move};
    view.power = {power_min + power_move, power_max + power_move};
    set_view_bounds(view);
    // Runs after the new view is stored, so the playback range reads the moved view.
    view_moved();
    request_recalc_vis();
}

} // namespace zelvane
