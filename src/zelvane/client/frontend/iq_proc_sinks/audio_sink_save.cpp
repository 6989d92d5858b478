// The audio sink's save path: the dialog, the export thread that feeds the WebM writer, and the frame renderer that
// draws the sink's picture at the cursor of every video frame.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"

#include "zelvane/client/frontend/iq_proc_sinks/audio_picture.h"
#include "zelvane/client/frontend/view/axes_drawing.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/display_area_rendering.h"
#include "zelvane/client/frontend/view/time_direction.h"

#include <imgui.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <stdexcept>

namespace zelvane {

namespace {

// Frames per second of the exported video; it also turns a frame index into seconds (index 45 is
// 1.5 s).
constexpr int EXPORT_FPS = 30;

// The output path of the dialog's two fields, or the message of the first that cannot form one. The name must be a
// plain file name: the file goes into the chosen folder, never beside or below it.
std::string export_path(const std::string &directory, const std::string &name, std::filesystem::path &path) {
    // With an error code, is_directory does not throw; a failed check counts as not a directory.
    std::error_code error;
    if (directory.empty() || !std::filesystem::is_directory(directory, error)) {
        return "Output Directory is not valid";
    }
    // Refusing "." and ".." and any '/' keeps the joined path exactly one level below the
    // directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return "File Name is not valid";
    }
    // `path` is written only on success; on an error the caller's path is left as it was.
    path = std::filesystem::path(directory) / name;
    return {};
}

// Copies `pane` (red-green-blue-alpha) into `frame` (blue-green-red) at `at`, as far as both reach.
void place_pane(const cv::Mat &pane, cv::Mat &frame, cv::Point at) {
    // Only 8-bit four-channel panes are copied; any other pane leaves the frame untouched.
    if (pane.empty() || pane.type() != CV_8UC4) {
        return;
    }
    // The pane's rectangle at `at`, clipped to the frame; for example, a 320x480 pane at (320, 0)
    // in a 640x480 frame keeps all of itself.
    const cv::Rect room = cv::Rect(at, pane.size()) & cv::Rect(0, 0, frame.cols, frame.rows);
    if (room.empty()) {
        return;
    }
    cv::Mat bgr;
    // The callers use non-negative offsets, so clipping trims only the right and bottom edges and
    // the crop can start at the pane's corner.
    cv::cvtColor(pane(cv::Rect(0, 0, room.width, room.height)), bgr, cv::COLOR_RGBA2BGR);
    bgr.copyTo(frame(room));
}

} // namespace

// Redrawn every GUI frame while the popup is open. The text fields edit their fixed buffers in
// place.
void AudioSink::show_save_dialog() {
    ImGui::InputText("Output Directory##audio_sink", output_dir.data(), output_dir.size());
    ImGui::SameLine();
    if (ImGui::Button("Browse##audio_sink")) {
        directory_browser.open();
    }
    directory_browser.display();
    if (directory_browser.has_selected()) {
        // A selection longer than the buffer is cut to fit it.
        std::snprintf(output_dir.data(), output_dir.size(), "%s", directory_browser.get_selected().c_str());
        directory_browser.clear_selected();
        try {
            // A chosen directory is saved to the config at once. A failure stays in settings_error
            // and is shown in red until a later save succeeds.
            save_config(config_path);
            settings_error.clear();
        } catch (const std::exception &e) {
            logger->error("Failed to save config: {}", e.what());
            settings_error = e.what();
        }
    }
    if (!settings_error.empty()) {
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "Settings not saved: %s", settings_error.c_str());
    }
    ImGui::InputText("File Name##audio_sink", save_file_name.data(), save_file_name.size());
    // Checked every frame, so that a change of either field shows at once and "Start" never writes a stale path.
    std::filesystem::path candidate;
    // An empty message means `candidate` holds the path to use.
    save_error = export_path(output_dir.data(), save_file_name.data(), candidate);

    // export_progress above zero marks an export that is running or finished; start_export sets it
    // to 1e-5 for this reason. Start stays disabled until stop_save resets it.
    ImGui::BeginDisabled(!save_error.empty() || export_progress > 0.0f);
    if (ImGui::Button("Start##save to webm")) {
        start_export(candidate.string());
    }
    ImGui::EndDisabled();
    ImGui::SameLine(0.0f, 20.0f);
    // stop_save asks the writer to stop and joins the export thread, so the GUI waits until the
    // writer returns.
    if (ImGui::Button("Cancel")) {
        stop_save();
        ImGui::CloseCurrentPopup();
    }
    // Close appears only once the export has finished and tears down in the same way as Cancel.
    if (export_done) {
        ImGui::SameLine(0.0f, 20.0f);
        if (ImGui::Button("Close")) {
            stop_save();
            ImGui::CloseCurrentPopup();
        }
    }
    // A width of -FLT_MIN fills the available width.
    ImGui::ProgressBar(export_progress, ImVec2(-FLT_MIN, 0.0f));
    // Long paths and messages wrap rather than widen the dialog past the window.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetFontSize() * 36.0f);
    // After an export, its outcome is shown; before one, any problem with the path is shown.
    if (export_done) {
        if (export_result.empty()) {
            ImGui::TextColored(ImVec4(0, 1, 0, 1), "Saved to %s", save_path.c_str());
        } else {
            ImGui::TextColored(ImVec4(1, 0, 0, 1), "Export failed: %s", export_result.c_str());
        }
    } else if (!save_error.empty()) {
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", save_error.c_str());
    }
    ImGui::PopTextWrapPos();
}

void AudioSink::start_export(const std::string &path) {
    // A joinable std::thread that is destroyed calls std::terminate, so the previous export thread
    // is joined before save_thread is replaced.
    if (save_thread && save_thread->joinable()) {
        save_thread->join();
    }
    std::filesystem::path target(path);
    // The extension is always .webm: "clip.wav" becomes "clip.webm", and "clip" becomes
    // "clip.webm".
    target.replace_extension(".webm");
    std::error_code error;
    // The absolute form is what the dialog reports. If it cannot be formed, the relative path is
    // kept.
    const auto absolute = std::filesystem::absolute(target, error);
    save_path = (error ? target : absolute).string();
    export_done = false;
    export_result.clear();
    export_progress = 1e-5f;
    // Each export gets its own writer, which is the one stop_save signals.
    webm_writer = std::make_shared<OfflineWebmWriter>();
    // The thread captures `this`, so the sink must be stopped (stop_save joins) before it goes
    // away. The path is captured as its own string.
    save_thread = std::make_shared<std::thread>([this, target = save_path] { save_to_webm(target); });
}

void AudioSink::stop_save() {
    if (webm_writer) {
        // Stop is requested before the join, so a running writer can return and the join can
        // finish.
        webm_writer->request_stop();
    }
    if (save_thread) {
        // A thread cannot join itself, so this call order is reported as a logic error instead.
        if (save_thread->get_id() == std::this_thread::get_id()) {
            throw std::logic_error("stop_save called from the export thread");
        }
        if (save_thread->joinable()) {
            save_thread->join();
        }
        save_thread.reset();
    }
    // Clearing progress and the done flag enables Start again and hides Close.
    export_progress = 0.0f;
    export_done = false;
    // The picture worker waits while an export is set up; it may draw again.
    wake_worker();
}

// Runs on the export thread. Any exception ends up as text in export_result, and an empty result
// means success.
void AudioSink::save_to_webm(const std::string &path) {
    std::string result;
    // A fresh axes cache makes the first frame draw its axes.
    export_axes = ExportAxes();
    try {
        OfflineWebmWriter::Config config;
        std::shared_ptr<DisplayArea> snapshot;
        {
            // Both locks are held while the snapshot is taken, always with the texture lock first.
            std::lock_guard texture(texture_mutex);
            std::lock_guard bounds(display_area->bounds.mutex);
            snapshot = display_area->snapshot();
        }
        // Vertical time stacks the spectrum above the colorbar, and horizontal time places them
        // side by side.
        if (is_vertical(snapshot->time_direction)) {
            config.width = snapshot->spectrum.cols;
            config.height = snapshot->spectrum.rows + snapshot->colorbar.rows;
        } else {
            config.width = snapshot->spectrum.cols + snapshot->colorbar.cols;
            config.height = snapshot->spectrum.rows;
        }
        // Each odd dimension is rounded up to an even one, so 641x480 becomes 642x480.
        config.width += config.width % 2;
        config.height += config.height % 2;
        config.fps = EXPORT_FPS;
        config.sampleRate = static_cast<int32_t>(SAMPLE_RATE);

        seek_audio_cursor();
        set_audio_end();
        // The range is worked out here rather than read back from the play position, which the audio thread may
        // be moving while the track plays.
        const uint64_t frames = total_frames;
        uint64_t first = 0;
        uint64_t end = frames;
        // In VISIBLE mode the audio starts at the frame under the view's left time edge and ends
        // at end_frame, but never before its start.
        if (playback_mode == VISIBLE) {
            const auto full = get_full_bounds();
            first = track_frame_at(snapshot->bounds.time.min, full.time, frames);
            end = std::max(first, static_cast<uint64_t>(end_frame));
        }
        // The track holds two floats per frame, so frame counts are float counts halved and frame
        // indices are doubled.
        std::vector<float> audio = track_copy();
        // Clamping `end` to the track and `first` to `end` keeps the slice inside the buffer; it
        // may be empty.
        end = std::min<uint64_t>(end, audio.size() / 2);
        first = std::min(first, end);
        // A copy is made only for a sub-range. For example, frames 48000 to 96000 take floats
        // 96000 to 192000.
        if (first > 0 || end < audio.size() / 2) {
            audio = std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(2 * first),
                                       audio.begin() + static_cast<std::ptrdiff_t>(2 * end));
        }
        const auto total_audio = static_cast<int64_t>(end - first);
        // Only whole seconds get video. For a track of 2.5 seconds, the integer division gives 2 *
        // 30 = 60 frames.
        const int64_t total_video = total_audio / SAMPLE_RATE * EXPORT_FPS;

        auto writer = webm_writer;
        // A writer is made here if save_to_webm runs without start_export having made one.
        if (!writer) {
            writer = webm_writer = std::make_shared<OfflineWebmWriter>();
        }
        // The writer calls this once per video frame. The raised flags make the whole display area
        // render again from the new data.
        const auto provider = [&](int index) {
            {
                std::lock_guard flags(snapshot->flags_mutex);
                snapshot->refresh = true;
                snapshot->content_dirty = true;
                snapshot->color_dirty = true;
            }
            cv::Mat frame = render_webm_frame(index, config, snapshot);
            // Reaches 1.0 after the last index, total_video - 1.
            export_progress = static_cast<float>(index + 1) / static_cast<float>(total_video);
            return frame;
        };
        result = writer->run(path, config, audio, total_audio, total_video, provider);
    } catch (const std::exception &e) {
        result = e.what();
    }
    // The message is stored before export_done is raised, because the dialog checks export_done
    // before it reads the message.
    export_result = result;
    export_done = true;
}

// Renders video frame `index`: it places the audio position, scrolls the view in FULL mode, warps
// the Stokes image into the panes, adds axes and the cursor, and packs everything into one BGR
// frame.
cv::Mat AudioSink::render_webm_frame(int index, const OfflineWebmWriter::Config &config,
                                     const std::shared_ptr<DisplayArea> &snapshot) {
    // The background is blue in BGR order. Any part of the frame that no pane covers, such as a
    // padding column, stays blue.
    cv::Mat frame(config.height, config.width, CV_8UC3, cv::Scalar(200, 0, 0));
    PlaneRenderCache cache;
    cache.spec_image = cv::Mat::zeros(1, 1, CV_8UC4);
    cache.psd_image = cv::Mat::zeros(1, 1, CV_8UC4);

    const zelvane_plugins::PortalBounds full = get_full_bounds();
    const double full_span = full.time.max - full.time.min;
    const auto frames = static_cast<double>(total_frames.load());
    // The offset of this frame from the start of the exported audio.
    double seconds = static_cast<double>(index) / config.fps;
    switch (playback_mode) {
    case FULL:
        break;
    case VISIBLE: {
        const zelvane_plugins::PortalBounds live = get_view_bounds();
        // VISIBLE audio starts at the view's left edge, so that edge's share of the full span is
        // added. With a view starting 25% into a 10 s track, this adds 2.5 s.
        seconds += (live.time.min - full.time.min) / full_span * frames / SAMPLE_RATE;
        break;
    }
    default:
        // Only FULL and VISIBLE are handled; any other mode throws.
        throw std::runtime_error("Implement play_bounds in save_to_webm");
    }
    // Seconds are turned back into time-axis units from the full start. Over a span of 100 and a
    // 10 s track, 2.5 s gives t = 25.
    const double t = frames > 0 ? seconds * SAMPLE_RATE / frames * full_span : 0.0;
    const zelvane_plugins::Range view = snapshot->bounds.time;
    // The cursor's place across the view. For a view of 20 to 60 and a time of 25, this gives
    // 0.125; it can fall outside 0 to 1. It is taken from the bounds before this frame's scroll.
    const double fraction = (t + full.time.min - view.min) / (view.max - view.min);
    if (playback_mode == FULL) {
        // Only FULL mode moves the view with the cursor; VISIBLE keeps the view fixed.
        snapshot->bounds.time = scroll_view(view, full.time, t);
    }

    const int direction = snapshot->time_direction;
    const cv::Size pane =
        is_vertical(direction) ? cv::Size(config.width, config.height / 2) : cv::Size(config.width / 2, config.height);
    {
        // ingest replaces the Stokes image under this lock; the modal dialog keeps it from running, this makes sure.
        std::lock_guard data(data_mutex);
        // The throw leaves the frame unrendered.
        if (stokes_image.empty()) {
            throw std::runtime_error("No picture to export: the spectrogram has not been computed");
        }
        snapshot->resize(pane);
        snapshot->make_colorbar(pane);
        cv::Mat kernel;
        cv::Mat matrix;
        // The warp maps the Stokes image, which covers the full bounds, onto the snapshot's bounds
        // at pane size.
        calc_warp({full.time.min, full.time.max}, {full.freq.min, full.freq.max},
                  cv::Size(stokes_image.cols, stokes_image.rows),
                  {snapshot->bounds.time.min, snapshot->bounds.time.max},
                  {snapshot->bounds.freq.min, snapshot->bounds.freq.max}, pane, direction, kernel, matrix);
        cv::Mat widened;
        // Dilating first spreads each pixel over the kernel, so the nearest-neighbour warp still
        // catches narrow features when it shrinks the image.
        cv::dilate(stokes_image, widened, kernel);
        // An all-255 mask marks every pane pixel as valid.
        snapshot->mask = cv::Mat(pane, CV_8UC1, cv::Scalar(255));
        // Pane pixels outside the source image become 0.
        cv::warpAffine(widened, snapshot->spectrum, matrix, pane, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                       cv::Scalar(0));
    }
    render_display_area(snapshot, colormap_table, cache, 2, fraction);
    // Axes are drawn only when axis_dims is non-zero. They are drawn again only when direction,
    // bounds or image sizes change, so a fixed VISIBLE view draws them once, while FULL mode draws
    // them again after every scroll.
    if (axis_dims) {
        ExportAxes &axes = export_axes;
        if (axes.time_direction != cache.time_direction || !axes.bounds.identical(cache.bounds) ||
            axes.spec.size() != cache.spec_image.size() || axes.psd.size() != cache.psd_image.size()) {
            axes.bounds = cache.bounds;
            axes.time_direction = cache.time_direction;
            axes.spec = cv::Mat::zeros(cache.spec_image.size(), CV_8UC4);
            axes.psd = cv::Mat::zeros(cache.psd_image.size(), CV_8UC4);
            draw_psd_axes(cache.time_direction, cache.bounds, axes.psd, axis_dims);
            draw_spec_axes(cache.time_direction, cache.bounds, axes.spec, axis_dims);
        }
        // Laid over as every overlay is: a non-zero channel of the canvas replaces the picture's.
        axes.psd.copyTo(cache.psd_image, axes.psd);
        axes.spec.copyTo(cache.spec_image, axes.spec);
    }
    // The cursor is drawn last, over the axes.
    draw_cursor(cache.spec_image, fraction, direction, cursor_color, cursor_linewidth);

    place_pane(cache.spec_image, frame, {0, 0});
    // The second pane goes below the first for vertical time, or to its right for horizontal time.
    place_pane(cache.psd_image, frame, is_vertical(direction) ? cv::Point(0, pane.height) : cv::Point(pane.width, 0));
    return frame;
}

} // namespace zelvane
