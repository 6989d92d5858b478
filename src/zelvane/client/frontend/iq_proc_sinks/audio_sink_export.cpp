// The audio sink's WebM export: the dialog, the export thread that feeds the WebM writer, and the frame renderer that
// draws the sink's picture at the cursor of every video frame.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_export.h"

#include "zelvane/client/frontend/iq_proc_sinks/audio_picture.h"
#include "zelvane/client/frontend/view/axes_drawing.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/display_area_rendering.h"
#include "zelvane/client/frontend/view/plane_render_cache.h"
#include "zelvane/client/frontend/view/time_direction.h"
#include "zelvane/common/gui/item_rects.h"

#include <imgui.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace zelvane {

namespace {

constexpr int EXPORT_FPS = 30;
// The smallest pane the picture worker draws.
constexpr int MIN_PANE = 3;

// The output path of the dialog's two fields, or the message of the first that cannot form one. The name must be a
// plain file name: the file goes into the chosen folder, never beside or below it.
std::string export_path(const std::string &directory, const std::string &name, std::filesystem::path &path) {
    // The error code keeps a status failure from throwing: a folder whose status cannot be read
    // counts as not valid, like a missing one.
    std::error_code error;
    if (directory.empty() || !std::filesystem::is_directory(directory, error)) {
        return "Output Directory is not valid";
    }
    // "." and ".." would name the folder itself or its parent, and a '/' would reach into a
    // subfolder, so each is refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return "File Name is not valid";
    }
    path = std::filesystem::path(directory) / name;
    return {};
}

// Copies `pane` (red-green-blue-alpha) into `frame` (blue-green-red) at `at`, as far as both reach.
void place_pane(const cv::Mat &pane, cv::Mat &frame, cv::Point at) {
    if (pane.empty() || pane.type() != CV_8UC4) {
        return;
    }
    // The pane is clipped to the frame. A 100x50 pane at (0,60) in a 100x100 frame leaves a 100x40
    // room at (0,60).
    const cv::Rect room = cv::Rect(at, pane.size()) & cv::Rect(0, 0, frame.cols, frame.rows);
    if (room.empty()) {
        return;
    }
    cv::Mat bgr;
    // The top-left part of the pane, sized to the room, is the part that is converted and copied.
    cv::cvtColor(pane(cv::Rect(0, 0, room.width, room.height)), bgr, cv::COLOR_RGBA2BGR);
    bgr.copyTo(frame(room));
}

// Why an export of `input` would not hold what was asked for, or empty when it would.
std::string refusal_reason(const AudioExportInput &input, int64_t total_video) {
    if (input.sound.empty()) {
        return "No sound to export";
    }
    // The video length is counted in whole seconds, so 47999 frames at 48000 Hz give zero video
    // frames and are refused here.
    if (total_video < 1) {
        return "Under one second of sound: too short for a video";
    }
    if (input.stokes_image.empty()) {
        return "No picture to export: the spectrogram has not been computed";
    }
    // The panes the panel last drew; until it has drawn them they are tiny placeholders.
    if (!input.snapshot || input.snapshot->spectrum.cols < MIN_PANE || input.snapshot->spectrum.rows < MIN_PANE ||
        input.snapshot->colorbar.cols < MIN_PANE || input.snapshot->colorbar.rows < MIN_PANE) {
        return "No picture to export: the picture has not been drawn yet";
    }
    return {};
}

} // namespace

// `gather` runs on the export thread and `save_settings` when the browser picks a folder.
// `stopped` runs at the end of every stop().
AudioSinkExport::AudioSinkExport(std::shared_ptr<spdlog::logger> logger, std::function<AudioExportInput()> gather,
                                 std::function<void()> save_settings, std::function<void()> stopped)
    : logger(std::move(logger)), gather(std::move(gather)), save_settings(std::move(save_settings)),
      stopped(std::move(stopped)) {}

// Joining here keeps the thread, which uses `this`, from outliving the export.
AudioSinkExport::~AudioSinkExport() {
    // The writer still finishes the file it has begun.
    if (writer) {
        writer->request_stop();
    }
    if (thread && thread->joinable()) {
        thread->join();
    }
}

void AudioSinkExport::set_output_dir(const std::string &directory) {
    // One byte is kept for the terminator, so a longer directory is cut to the buffer's size less
    // one.
    const size_t n = std::min(directory.size(), output_dir.size() - 1);
    std::copy_n(directory.begin(), n, output_dir.begin());
    output_dir[n] = '\0';
    directory_browser.set_directory(output_dir.data());
}

// With progress back at zero, the dialog's Start is enabled again.
void AudioSinkExport::clear_result() {
    done = false;
    result.clear();
    progress = 0.0f;
}

void AudioSinkExport::show_dialog() {
    ImGui::InputText("Output Directory##audio_sink", output_dir.data(), output_dir.size());
    ImGui::SameLine();
    if (ImGui::Button("Browse##audio_sink")) {
        directory_browser.open();
    }
    directory_browser.display();
    if (directory_browser.has_selected()) {
        // snprintf cuts a selection that is too long to the buffer and still terminates it.
        std::snprintf(output_dir.data(), output_dir.size(), "%s", directory_browser.get_selected().c_str());
        directory_browser.clear_selected();
        // A failed save is kept in `settings_error` and shown under the field until a later save
        // succeeds.
        try {
            save_settings();
            settings_error.clear();
        } catch (const std::exception &e) {
            logger->error("Failed to save config: {}", e.what());
            settings_error = e.what();
        }
    }
    if (!settings_error.empty()) {
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "Settings not saved: %s", settings_error.c_str());
    }
    ImGui::InputText("File Name##audio_sink", file_name.data(), file_name.size());
    note_item_rect("File Name##audio_sink");
    // Checked every frame, so that a change of either field shows at once and "Start" never writes a stale path.
    std::filesystem::path candidate;
    path_error = export_path(output_dir.data(), file_name.data(), candidate);

    // Start stays disabled from start() until stop() sets progress back to zero. run() never
    // resets progress, so a finished export also needs Cancel, Close or clear_result first.
    ImGui::BeginDisabled(!path_error.empty() || progress > 0.0f);
    if (noted_button("Start##save to webm")) {
        start(candidate.string());
    }
    ImGui::EndDisabled();
    ImGui::SameLine(0.0f, 20.0f);
    if (ImGui::Button("Cancel")) {
        stop();
        ImGui::CloseCurrentPopup();
    }
    // Close appears only once the export thread has set `done`, whether it saved or refused.
    if (done) {
        ImGui::SameLine(0.0f, 20.0f);
        if (noted_button("Close##save to webm")) {
            stop();
            ImGui::CloseCurrentPopup();
        }
    }
    // A width of -FLT_MIN makes the bar fill the dialog's width.
    ImGui::ProgressBar(progress, ImVec2(-FLT_MIN, 0.0f));
    // Long paths and messages wrap rather than widen the dialog past the window.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetFontSize() * 36.0f);
    if (done) {
        if (result.empty()) {
            ImGui::TextColored(ImVec4(0, 1, 0, 1), "Saved to %s", save_path.c_str());
        } else {
            ImGui::TextColored(ImVec4(1, 0, 0, 1), "Not saved: %s", result.c_str());
        }
    } else if (!path_error.empty()) {
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "%s", path_error.c_str());
    }
    ImGui::PopTextWrapPos();
}

void AudioSinkExport::start(const std::string &path) {
    // Any earlier export thread is joined before its handle is replaced.
    if (thread && thread->joinable()) {
        thread->join();
    }
    std::filesystem::path target(path);
    // The extension is forced, so "clip.mp4" and "clip" both become a path ending in ".webm".
    target.replace_extension(".webm");
    std::error_code error;
    // If the absolute path cannot be formed, the relative one is kept for the message and the
    // write.
    const auto absolute = std::filesystem::absolute(target, error);
    save_path = (error ? target : absolute).string();
    done = false;
    result.clear();
    // A tiny non-zero progress marks the export as running before the thread has drawn a frame, so
    // Start is disabled at once.
    progress = 1e-5f;
    // The writer is made before the thread, which takes its own copy of the pointer in run().
    writer = std::make_shared<OfflineWebmWriter>();
    // The thread gets its own copy of the path, not a reference to `save_path`.
    thread = std::make_shared<std::thread>([this, target = save_path] { run(target); });
}

void AudioSinkExport::stop() {
    if (writer) {
        writer->request_stop();
    }
    if (thread) {
        // A thread cannot join itself, so a stop from inside the export is refused with an error.
        if (thread->get_id() == std::this_thread::get_id()) {
            throw std::logic_error("stop_save called from the export thread");
        }
        if (thread->joinable()) {
            thread->join();
        }
        thread.reset();
    }
    progress = 0.0f;
    done = false;
    // The picture worker waits while an export is set up; it may draw again.
    stopped();
}

void AudioSinkExport::run(const std::string &path) {
    std::string outcome;
    // An empty Axes matches no frame, so the first frame always draws fresh axes.
    axes = Axes();
    try {
        // The record is taken here, on the export thread; taking it moves the play position to the
        // start of the range.
        const AudioExportInput input = gather();
        const std::shared_ptr<DisplayArea> &snapshot = input.snapshot;
        OfflineWebmWriter::Config config;
        // A vertical time direction stacks the spectrum over the colorbar; otherwise they sit side
        // by side.
        if (is_vertical(snapshot->time_direction)) {
            config.width = snapshot->spectrum.cols;
            config.height = snapshot->spectrum.rows + snapshot->colorbar.rows;
        } else {
            config.width = snapshot->spectrum.cols + snapshot->colorbar.cols;
            config.height = snapshot->spectrum.rows;
        }
        // Odd sizes grow by one, so 641 becomes 642 and 480 stays 480.
        config.width += config.width % 2;
        config.height += config.height % 2;
        config.fps = EXPORT_FPS;
        config.sampleRate = static_cast<int32_t>(input.sample_rate);

        // The sound is interleaved stereo, so two floats make one frame.
        const auto total_audio = static_cast<int64_t>(input.sound.size() / 2);
        // The seconds are truncated before multiplying: 150000 frames at 48000 Hz give 3 s, or 90
        // video frames, and the last 6000 frames get no picture. A zero rate gives no video.
        const int64_t total_video = input.sample_rate == 0 ? 0 : total_audio / input.sample_rate * EXPORT_FPS;
        // A file is written only when it will hold what was asked for: the picture at its size and the sound.
        const std::string refusal = refusal_reason(input, total_video);
        if (!refusal.empty()) {
            logger->warn("WebM export refused: {}", refusal);
            // A refusal sets `result` and `done` itself and returns, so nothing is written and the
            // writer is never run.
            result = refusal;
            done = true;
            return;
        }

        const auto to = writer; // made by start(), before this thread
        // The writer calls this once per video frame. The snapshot's flags are set so that each
        // frame is drawn in full.
        const auto provider = [&](int index) {
            {
                std::lock_guard flags(snapshot->flags_mutex);
                snapshot->refresh = true;
                snapshot->content_dirty = true;
                snapshot->color_dirty = true;
            }
            cv::Mat frame = render_frame(index, config, input, snapshot);
            // The index counts from zero: frame 89 of 90 gives progress 1.0.
            progress = static_cast<float>(index + 1) / static_cast<float>(total_video);
            return frame;
        };
        // The writer's message becomes the result. An empty one is shown as "Saved to".
        outcome = to->run(path, config, input.sound, total_audio, total_video, provider);
    } catch (const std::exception &e) {
        outcome = e.what();
    }
    result = outcome;
    done = true;
}

cv::Mat AudioSinkExport::render_frame(int index, const OfflineWebmWriter::Config &config, const AudioExportInput &input,
                                      const std::shared_ptr<DisplayArea> &snapshot) {
    // Where neither pane reaches, for example the column added by rounding up to even, the frame
    // stays this colour (blue in blue-green-red order).
    cv::Mat frame(config.height, config.width, CV_8UC3, cv::Scalar(200, 0, 0));
    PlaneRenderCache cache;
    // The 1x1 placeholders are what the cache holds before render_display_area draws into it.
    cache.spec_image = cv::Mat::zeros(1, 1, CV_8UC4);
    cache.psd_image = cv::Mat::zeros(1, 1, CV_8UC4);

    const zelvane_plugins::PortalBounds &full = input.full;
    const double full_span = full.time.max - full.time.min;
    const auto frames = static_cast<double>(input.total_frames);
    // For example, frame 45 at 30 fps gives 1.5 s, and 3.5 s with a start of 2 s. With 480000
    // frames at 48000 Hz, t is 0.35 of the full time span.
    double seconds = static_cast<double>(index) / config.fps;
    seconds += input.start_seconds;
    const double t = frames > 0 ? seconds * input.sample_rate / frames * full_span : 0.0;
    const zelvane_plugins::Range view = snapshot->bounds.time;
    // The fraction is taken from the view before any scrolling and is what rendering and the
    // cursor line are given.
    const double fraction = view_fraction(t, full.time, view);
    // The snapshot's view is changed in place, so the next frame scrolls on from this frame's
    // view.
    if (input.scrolls) {
        snapshot->bounds.time = scroll_view(view, full.time, t);
    }

    const int direction = snapshot->time_direction;
    // Each pane is half the frame: a vertical 642x480 frame gives two 642x240 panes.
    const cv::Size pane =
        is_vertical(direction) ? cv::Size(config.width, config.height / 2) : cv::Size(config.width / 2, config.height);
    const cv::Mat &stokes_image = input.stokes_image;
    if (stokes_image.empty()) {
        throw std::runtime_error("No picture to export: the spectrogram has not been computed");
    }
    // The snapshot is resized to the pane and its colorbar rebuilt for every frame.
    snapshot->resize(pane);
    snapshot->make_colorbar(pane);
    cv::Mat kernel;
    cv::Mat matrix;
    // calc_warp maps the picture's full bounds onto the snapshot's current view in the pane. Its
    // kernel and matrix feed the dilation and the warp below.
    calc_warp({full.time.min, full.time.max}, {full.freq.min, full.freq.max},
              cv::Size(stokes_image.cols, stokes_image.rows), {snapshot->bounds.time.min, snapshot->bounds.time.max},
              {snapshot->bounds.freq.min, snapshot->bounds.freq.max}, pane, direction, kernel, matrix);
    cv::Mat widened;
    cv::dilate(stokes_image, widened, kernel);
    // A mask of all 255 shows the whole pane.
    snapshot->mask = cv::Mat(pane, CV_8UC1, cv::Scalar(255));
    // Parts of the view outside the picture come out as zero.
    cv::warpAffine(widened, snapshot->spectrum, matrix, pane, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    render_display_area(snapshot, input.colormap_table, cache, 2, fraction);
    if (input.axis_dims) {
        // The axes are redrawn only when the direction, bounds or canvas sizes change. While the
        // view scrolls, the bounds change on most frames.
        if (axes.time_direction != cache.time_direction || !axes.bounds.identical(cache.bounds) ||
            axes.spec.size() != cache.spec_image.size() || axes.psd.size() != cache.psd_image.size()) {
            axes.bounds = cache.bounds;
            axes.time_direction = cache.time_direction;
            axes.spec = cv::Mat::zeros(cache.spec_image.size(), CV_8UC4);
            axes.psd = cv::Mat::zeros(cache.psd_image.size(), CV_8UC4);
            draw_psd_axes(cache.time_direction, cache.bounds, axes.psd, input.axis_dims);
            draw_spec_axes(cache.time_direction, cache.bounds, axes.spec, input.axis_dims);
        }
        // Laid over as every overlay is: a non-zero channel of the canvas replaces the picture's.
        axes.psd.copyTo(cache.psd_image, axes.psd);
        axes.spec.copyTo(cache.spec_image, axes.spec);
    }
    // The cursor is drawn after the axes, so it lies on top of them.
    draw_cursor(cache.spec_image, fraction, direction, input.cursor_color, input.cursor_linewidth);

    // The spectrum goes at the origin and the second pane below it or to its right, matching the
    // frame size chosen in run().
    place_pane(cache.spec_image, frame, {0, 0});
    place_pane(cache.psd_image, frame, is_vertical(direction) ? cv::Point(0, pane.height) : cv::Point(pane.width, 0));
    return frame;
}

} // namespace zelvane
