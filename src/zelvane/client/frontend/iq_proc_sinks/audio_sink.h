// The sink that plays processed IQ as stereo sound in the audible band and shows it as a moving spectrogram.
#pragma once

#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_export.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink_picture.h"
#include "zelvane/client/frontend/iq_proc_sinks/sink_base.h"
#include "zelvane/common/base/audio_data_source.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class AudioPlaybackDevice;
struct ConfigStruct;

// Each channel is resampled to 48000 Hz as if its band were exactly as wide as the audible range, shifted up by a
// complex oscillator onto that range, and its real part becomes one stereo channel (first polarisation left, second
// right). Its picture (AudioSinkPicture) computes the Stokes spectrogram of the same data on request; its export
// (AudioSinkExport) writes the playback range with that picture to a WebM file.
//
// Threads: the GUI thread draws (show_output, stop, reload_config); the handler's processing worker calls ingest;
// the device's audio thread reads the track; the picture's worker computes the picture; the export thread takes its
// record (export_input) once as it starts. `ingest` and a picture computation never overlap (the ingested data's
// mutex); the track is replaced only with the audio thread kept out; the play position and the frame counts are
// atomic. Lock order: the ingested data's mutex, then the picture's (see AudioSinkPicture).

// The device callback's work: `frame_count` frames of the track into `out`. Throws std::runtime_error "Unexpected
// number of channels" for a device that is not stereo and "Unexpected null user data" without a track.
void audio_sink_data_callback(uint32_t device_channels, float *out, uint64_t frame_count, AudioDataSource *source);

class AudioSink : public SinkBase {
public:
    enum State : int { NOT_STARTED = 0, PROCESSING = 1, DONE = 2, ERROR = 3 };
    enum PlaybackMode : int { FULL = 0, VISIBLE = 1 };
    static constexpr uint32_t SAMPLE_RATE = 48000;

    // Needs the configuration record (throws "Config::config_struct is null" without one). Without a playback
    // device the sink logs the failure and says so in its panel; it still draws its picture and exports.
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

    // "Play" and "Stop" of the output panel. Play opens the device when it could not be before; false when nothing
    // plays (get_play_error says why).
    bool play();
    void stop_playback();
    // The panel's red line while no device is open ("Playback is unavailable: ..."), else empty.
    std::string get_playback_notice();
    // Why the last Play did not play; empty after one that did, and after an ingest.
    std::string get_play_error();

    // The picture of the ingested data and its view (GUI thread).
    AudioSinkPicture &get_picture() { return *picture; }

    // The export of the playback range (GUI thread).
    AudioSinkExport &get_export() { return *exporter; }
    // What an export draws from: a snapshot of the display area, the playback range's sound and the picture
    // settings. Moves the play position to the start of the range, as playing does. Throws std::runtime_error for a
    // playback mode other than Full or Visible.
    AudioExportInput export_input();

    // What tests and the export read.
    int get_state() const;
    bool is_device_ok() const;
    bool is_playing() const { return playing; }
    uint64_t get_total_frames() const { return total_frames; }
    uint64_t get_end_frame() const { return end_frame; }
    uint64_t get_cursor() const { return audio_source.cursor; }
    // The play position as the output panel last read it (GUI thread).
    float get_cursor_fraction() const { return cursor_fraction; }
    // A copy of the track (interleaved stereo), taken with the audio thread kept out.
    std::vector<float> track_copy();
    zelvane_plugins::PortalBounds get_full_bounds();
    void set_playback_mode(int mode) { playback_mode = mode; }
    int get_playback_mode() const { return playback_mode; }
    double get_audible_min();
    double get_audible_max();

private:
    void set_state(int value);
    // State ERROR with the reason that the handler reports.
    void fail_ingest(const std::string &reason);
    void load_program_settings();
    void fill_track(float *out, uint32_t frames);
    // What the picture reads of the playback; throws std::runtime_error for a mode other than Full or Visible.
    AudioPlayState play_state();

    std::shared_ptr<spdlog::logger> logger;
    std::mutex settings_mutex;
    std::shared_ptr<ConfigStruct> config;
    std::string config_path;
    double audible_min = 10.0;
    double audible_max = 6000.0;
    AudioIngestedData data;
    mutable std::mutex state_mutex;
    int state = NOT_STARTED;
    std::string ingest_error; // under state_mutex
    std::string play_error;   // under state_mutex
    std::atomic<bool> playing{false};
    std::unique_ptr<AudioPlaybackDevice> device;
    AudioDataSource audio_source;
    std::atomic<uint64_t> total_frames{0};
    std::atomic<uint64_t> end_frame{0};
    std::atomic<uint64_t> cursor_frame{0};
    float cursor_fraction = 0.0f;

    std::atomic<int> playback_mode{FULL};

    // The picture, then the export, which takes part of its record from the picture.
    std::unique_ptr<AudioSinkPicture> picture;
    // The export; the picture worker pauses while it runs.
    std::unique_ptr<AudioSinkExport> exporter;
};

} // namespace zelvane
