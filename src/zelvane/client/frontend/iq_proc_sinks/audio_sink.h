// The sink that plays processed IQ as stereo sound in the audible band and shows it as a moving spectrogram.
#pragma once

#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_export.h"
#include "zelvane/client/frontend/iq_proc_sinks/sink_base.h"
#include "zelvane/client/frontend/view/plane_render_cache.h"
#include "zelvane/common/audio_data_source.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class AudioPlaybackDevice;
class DisplayArea;
class TickDimens;
struct ConfigStruct;

// Each channel is resampled to 48000 Hz as if its band were exactly as wide as the audible range, shifted up by a
// complex oscillator onto that range, and its real part becomes one stereo channel (first polarisation left, second
// right). A picture worker computes the Stokes spectrogram of the same data on request; the export (AudioSinkExport)
// writes the playback range with that picture to a WebM file.
//
// Threads: the GUI thread draws (show_output, stop, reload_config); the handler's processing worker calls ingest;
// the device's audio thread reads the track; the picture worker computes the picture; the export thread takes its
// record (export_input) once as it starts. `ingest` and a picture computation never overlap (`data_mutex`); the track
// is replaced only with the audio thread kept out; the play position and the frame counts are atomic. Lock order:
// data_mutex, texture_mutex, the display area's bounds mutex, request_mutex. The device callback's work: `frame_count`
// frames of the track into `out`. Throws std::runtime_error "Unexpected number of channels" for a device that is not
// stereo and "Unexpected null user data" without a track.
void audio_sink_data_callback(uint32_t device_channels, float *out, uint64_t frame_count, AudioDataSource *source);

class AudioSink : public SinkBase {
public:
    enum State : int { NOT_STARTED = 0, PROCESSING = 1, DONE = 2, ERROR = 3 };
    enum PlaybackMode : int { FULL = 0, VISIBLE = 1 };
    static constexpr uint32_t SAMPLE_RATE = 48000;

    // Needs the configuration record (throws "Config::config_struct is null" without one). Without a playback
    // device the sink logs the failure, stays silent and draws no picture.
    AudioSink();
    ~AudioSink() override;
    AudioSink(const AudioSink &) = delete;
    AudioSink &operator=(const AudioSink &) = delete;

    const char *get_name() override { return "com.zelvane.iq_sink.audio_sink"; }
    // A missing or faulty settings file gives the defaults with a log line; a path whose status cannot be read throws
    // std::filesystem::filesystem_error and leaves the settings as they were.
    void reload_config(const std::string &path) override;
    void show_settings() override {}
    void show_output() override;
    void stop() override;
    int get_popup_flags() override { return 8; } // no scroll bar
    void ingest(const Plot2DFloatOutput &) override {}
    void ingest(const Plot2DDoubleOutput &) override {}
    void ingest(const PlotMat32FC1Output &) override {}
    void ingest(const FileOutput &, const zelvane_plugins::PortalBounds *, const std::string &) override {}
    void ingest(const AudioOutput &out, const ExtractedIQ &iq) override;
    // Throws std::runtime_error when the file cannot be written (the previous file is then left whole).
    void save_config(const std::string &path) override;
    std::string get_ingest_error() override;

    // The playback range of the current mode: the cursor to its first frame, the end frame to its end. A mode other
    // than Full or Visible throws std::runtime_error "Not implemented: seek_audio_cursor" / "... set_audio_end".
    void seek_audio_cursor();
    void set_audio_end();
    void set_default_config();

    // "Play" and "Stop" of the output panel.
    void play();
    void stop_playback();

    // The picture: ask the worker for a new one; its loop; the per-frame overlay of the spectrogram pane, its axes
    // and the cursor (texture_mutex held).
    void request_recalc_vis();
    void recalc_vis_worker();
    void update_ui_spec();

    // The export of the playback range (GUI thread).
    AudioSinkExport &get_export() { return *exporter; }
    // What an export draws from: a snapshot of the display area, the playback range's sound and the picture
    // settings. Moves the play position to the start of the range, as playing does. Throws std::runtime_error for a
    // playback mode other than Full or Visible.
    AudioExportInput export_input();

    // What tests and the export read.
    int get_state() const;
    bool is_device_ok() const { return device_ok; }
    bool is_playing() const { return playing; }
    uint64_t get_total_frames() const { return total_frames; }
    uint64_t get_end_frame() const { return end_frame; }
    uint64_t get_cursor() const { return audio_source.cursor; }
    // The play position as the output panel last read it (GUI thread).
    float get_cursor_fraction() const { return cursor_fraction; }
    // A copy of the track (interleaved stereo), taken with the audio thread kept out.
    std::vector<float> track_copy();
    zelvane_plugins::PortalBounds get_full_bounds();
    zelvane_plugins::PortalBounds get_view_bounds();
    void set_view_bounds(const zelvane_plugins::PortalBounds &bounds);
    void set_playback_mode(int mode) { playback_mode = mode; }
    int get_playback_mode() const { return playback_mode; }
    void set_fft_order(int order);
    void set_stokes_index(size_t index);
    size_t get_stokes_index() const { return stokes_index; }
    int get_fft_order() const { return fft_order; }
    // The room the output panel has for the picture, and the GUI's frame height with spacing; a new room asks the
    // worker for a picture at the new size.
    void set_content_size(float width, float height, float frame_height_with_spacing);
    // Blocks until the picture is valid or `timeout_ms` passed; true when valid.
    bool wait_for_picture(int64_t timeout_ms);
    // The last picture as shown (spectrogram pane with axes and cursor, and the profile pane).
    cv::Mat picture_copy();
    cv::Mat profile_copy();
    cv::Size pane_size();
    double get_audible_min();
    double get_audible_max();
    int get_colormap() const { return colormap; }
    cv::Scalar get_cursor_color() const { return cursor_color; }
    int get_cursor_linewidth() const { return cursor_linewidth; }

private:
    void set_state(int value);
    // State ERROR with the reason that the handler reports.
    void fail_ingest(const std::string &reason);
    void load_program_settings();
    void fill_track(float *out, uint32_t frames);
    // The picture part of the output panel.
    void show_picture_output();
    void show_bounds_table();
    void wake_worker();
    // One picture for the request seen as `seen`; false when it must wait for a change (too few samples).
    bool compute_picture(uint64_t seen);

    std::shared_ptr<spdlog::logger> logger;
    std::mutex settings_mutex;
    std::shared_ptr<ConfigStruct> config;
    std::string config_path;
    double audible_min = 10.0;
    double audible_max = 6000.0;
    std::mutex data_mutex; // channels_copy, stokes_image: ingest against a picture computation
    std::vector<zelvane_plugins::IQSamples> channels_copy;
    mutable std::mutex state_mutex;
    int state = NOT_STARTED;
    std::string ingest_error; // under state_mutex
    std::atomic<bool> playing{false};
    std::atomic<bool> exit{false};
    std::unique_ptr<AudioPlaybackDevice> device;
    bool device_ok = false;
    AudioDataSource audio_source;
    std::atomic<uint64_t> total_frames{0};
    std::atomic<uint64_t> end_frame{0};
    std::atomic<uint64_t> cursor_frame{0};
    float cursor_fraction = 0.0f;

    // The export; the picture worker pauses while it runs.
    std::unique_ptr<AudioSinkExport> exporter;

    std::atomic<int> playback_mode{FULL};

    // The picture.
    cv::Mat stokes_image;
    std::atomic<int> fft_order{7};
    std::atomic<size_t> stokes_index{0}; // its label is STOKES_LABELS[stokes_index]
    std::array<float, 2> content_size{0.0f, 0.0f};
    cv::Size display_size{1, 1};
    cv::Size colorbar_size{1, 1};
    cv::Mat warp_kernel;
    cv::Mat warp_matrix;
    cv::Mat dilated;
    std::shared_ptr<DisplayArea> display_area;
    std::condition_variable request_cv;
    std::mutex request_mutex;
    uint64_t wake_count = 0; // raised with every wake-up of the worker, under request_mutex
    std::mutex size_mutex;
    float frame_height = 0.0f;          // the GUI's frame height with spacing, under size_mutex
    std::atomic<int> time_direction{0}; // of the program configuration; the worker hands it to the display area
    int colormap = 21;
    cv::Mat colormap_table;
    cv::Scalar cursor_color{255, 255, 255, 255}; // blue, green, red, alpha
    int cursor_linewidth = 1;
    PlaneRenderCache render_cache;
    cv::Mat visual_image;
    unsigned int visual_texture = 0;
    unsigned int profile_texture = 0;
    std::array<float, 2> visual_size{0.0f, 0.0f};
    std::array<float, 2> profile_size{0.0f, 0.0f};
    std::mutex texture_mutex;
    uint64_t picture_generation = 0; // raised with every computed picture, under texture_mutex
    uint64_t shown_generation = 0;   // the picture the textures hold (GUI thread)
    std::shared_ptr<TickDimens> axis_dims;
    zelvane_plugins::PortalBounds full_bounds; // its own mutex guards it

    std::shared_ptr<std::thread> picture_worker;
};

} // namespace zelvane
