// The audio sink's WebM export: the save dialog, the export thread that feeds the WebM writer, and the picture of
// every video frame, drawn from a record of the sink's state rather than from the sink itself.
#pragma once

#include "zelvane/client/frontend/iq_proc_sinks/offline_webm_writer.h"
#include "zelvane/common/gui/directory_picker.h"
#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class DisplayArea;
class TickDimens;

// What an export draws from: the sink's state when the export begins, so that the export thread reads the sink only
// once. The images are shared with the sink, which replaces them rather than drawing into them.
struct AudioExportInput {
    std::shared_ptr<DisplayArea> snapshot; // a copy of the sink's display area with its view
    zelvane_plugins::PortalBounds full;    // the track's bounds
    uint64_t total_frames = 0;             // of the whole track
    uint32_t sample_rate = 0;
    double start_seconds = 0.0; // where in the track the exported sound begins
    bool scrolls = false;       // the view follows the play position (Full mode)
    std::vector<float> sound;   // the playback range, interleaved stereo
    cv::Mat stokes_image;       // empty before the first picture
    cv::Mat colormap_table;
    std::shared_ptr<TickDimens> axis_dims;
    cv::Scalar cursor_color; // blue, green, red, alpha
    int cursor_linewidth = 1;
};

// Threads: the GUI thread calls everything but render_frame, which the export thread calls (and a test may); the
// progress, the end flag and the result are read from any thread. `gather` runs on the export thread as it starts;
// the owner keeps what it reads alive until this object is gone, whose destructor asks a running export to stop at
// its next packet and joins it.
class AudioSinkExport {
public:
    // `gather` takes the record of the sink's state; `save_settings` writes the sink's settings (throwing on
    // failure) after a folder is picked; `stopped` runs after stop, when the export no longer holds the picture.
    AudioSinkExport(std::shared_ptr<spdlog::logger> logger, std::function<AudioExportInput()> gather,
                    std::function<void()> save_settings, std::function<void()> stopped);
    ~AudioSinkExport();
    AudioSinkExport(const AudioSinkExport &) = delete;
    AudioSinkExport &operator=(const AudioSinkExport &) = delete;

    // The body of the "Save to .webm" popup, and the reset of its state when the popup opens.
    void show_dialog();
    void clear_result();
    // Starts the export thread writing `path` with its extension made ".webm", made absolute; joins a finished
    // export first. The writer is made here, so that a stop right after the start reaches it.
    void start(const std::string &path);
    // Asks a running export to stop at its next packet, joins it (never from the export thread: std::logic_error)
    // and resets the export state.
    void stop();
    // The picture of video frame `index`: spectrogram pane and profile pane side by side (or stacked for a vertical
    // time axis), drawn into `snapshot`. Throws std::runtime_error without a computed spectrogram.
    cv::Mat render_frame(int index, const OfflineWebmWriter::Config &config, const AudioExportInput &input,
                         const std::shared_ptr<DisplayArea> &snapshot);

    // Above 0 from the start until stop.
    float get_progress() const { return progress; }
    bool is_done() const { return done; }
    // The writer's result: empty after a successful export; read it once is_done.
    std::string get_result() const { return result; }
    // The folder of the dialog, one of the sink's settings.
    std::string get_output_dir() const { return output_dir.data(); }
    void set_output_dir(const std::string &directory);

private:
    // Body of the export thread: the sound of the playback range and one picture per 1/30 s of whole seconds.
    void run(const std::string &path);

    std::shared_ptr<spdlog::logger> logger;
    std::function<AudioExportInput()> gather;
    std::function<void()> save_settings;
    std::function<void()> stopped;

    std::shared_ptr<std::thread> thread;
    std::atomic<float> progress{0.0f};
    std::atomic<bool> done{false};
    std::shared_ptr<OfflineWebmWriter> writer;
    std::string result; // written by the export thread before done is set
    // The dialog's fields.
    DirectoryPicker directory_browser{"Select Output Directory"};
    std::array<char, 3840> output_dir{};
    std::array<char, 1024> file_name{};
    std::string save_path; // the absolute path of the last export
    std::string path_error;
    std::string settings_error; // why the last settings save failed, shown until one succeeds
    // The export thread's axes: drawn once per view on empty canvases and laid over every picture of that view, as
    // the text is by far the dearest part of a picture.
    struct Axes {
        zelvane_plugins::PortalBounds bounds;
        int32_t time_direction = -1;
        cv::Mat spec;
        cv::Mat psd;
    };
    Axes axes;
};

} // namespace zelvane
