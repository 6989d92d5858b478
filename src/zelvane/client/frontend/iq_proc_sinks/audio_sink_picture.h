// The audio sink's picture: the worker that computes the Stokes spectrogram of the ingested IQ, the view and its
// sliders, the per-frame axes, cursor and scrolling, and the picture's part of the output panel.
#pragma once

#include "zelvane/client/frontend/view/plane_render_cache.h"
#include "zelvane_plugins/iq_proc_iface.h"
#include "zelvane_plugins/portal_bounds.h"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class DisplayArea;
class TickDimens;
struct AudioExportInput;
struct ConfigStruct;

// The ingested IQ the picture is computed from, written by the sink's ingest. `mutex` keeps an ingest and a picture
// computation apart; `full` (the whole track's bounds) has its own mutex, taken after `mutex` where both are.
struct AudioIngestedData {
    std::mutex mutex;
    std::vector<zelvane_plugins::IQSamples> channels;
    zelvane_plugins::PortalBounds full;
};

// What the picture reads of the playback when it draws the cursor or scrolls.
struct AudioPlayState {
    uint64_t cursor_frame = 0; // the play position as the output panel last read it
    uint64_t total_frames = 0;
    bool playing = false;
    bool scrolls = false;   // Full mode: the view follows the play position
    bool exporting = false; // an export runs: the worker and the cursor rest
};

// The look the settings give the picture.
struct AudioPictureLook {
    int time_direction = 0;
    int colormap = 0;
    cv::Scalar cursor_color; // blue, green, red, alpha
    int cursor_linewidth = 1;
};

// Threads: the GUI thread calls everything but the worker's loop; the sink's ingest (the handler's processing
// worker) calls set_data_bounds and wake_worker; the export thread calls fill_export_input. A computation holds the
// data mutex, then texture_mutex, then the display area's bounds mutex, then request_mutex. `play_state` may be
// called from the worker and the GUI thread, `view_moved` from the GUI thread; both must stay valid until
// stop_worker returned.
class AudioSinkPicture {
public:
    // `config` gives the sliders their texts (show_output only); `data` must outlive this object; `view_moved` runs
    // after the sliders moved the view, so that the playback range follows it.
    AudioSinkPicture(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<ConfigStruct> config,
                     AudioIngestedData &data, std::function<AudioPlayState()> play_state,
                     std::function<void()> view_moved);
    ~AudioSinkPicture();
    AudioSinkPicture(const AudioSinkPicture &) = delete;
    AudioSinkPicture &operator=(const AudioSinkPicture &) = delete;

    // The worker runs from start_worker until stop_worker (or the destructor).
    void start_worker();
    void stop_worker();
    // Ask the worker for a new picture; wake it without asking, so that a request it had to put off may be served.
    void request_recalc_vis();
    void wake_worker();

    // The picture part of the output panel.
    void show_output();

    void set_fft_order(int order);
    int get_fft_order() const { return fft_order; }
    void set_stokes_index(size_t index);
    size_t get_stokes_index() const { return stokes_index; }
    // The look of the settings: direction and colour map together, then the cursor.
    void set_colours(int time_direction, int colormap);
    void set_cursor(const cv::Scalar &color, int line_width);
    void set_axis_dims(std::shared_ptr<TickDimens> dims);
    AudioPictureLook get_look();

    // The view: set to the whole track's time and frequency by an ingest (the track's bounds then take it), moved by
    // the sliders and by scrolling.
    void set_data_bounds(const zelvane_plugins::Range &time, const zelvane_plugins::Range &freq);
    zelvane_plugins::PortalBounds get_view_bounds();
    void set_view_bounds(const zelvane_plugins::PortalBounds &bounds);

    // The room the output panel has for the picture, and the GUI's frame height with spacing; a new room asks the
    // worker for a picture at the new size.
    void set_content_size(float width, float height, float frame_height_with_spacing);
    // Blocks until the picture is valid or `timeout_ms` passed; true when valid.
    bool wait_for_picture(int64_t timeout_ms);
    // The last picture as shown (spectrogram pane with axes and cursor, and the profile pane).
    cv::Mat picture_copy();
    cv::Mat profile_copy();
    cv::Size pane_size();
    // The picture's part of an export's record: a snapshot of the display area, the look and the spectrogram.
    void fill_export_input(AudioExportInput &input);

private:
    void recalc_vis_worker();
    // One picture for the request seen as `seen`; false when it must wait for a change (too few samples).
    bool compute_picture(uint64_t seen);
    // The per-frame overlay of the spectrogram pane: its axes and the cursor (texture_mutex held).
    void update_ui_spec();
    void show_bounds_table();

    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ConfigStruct> config;
    AudioIngestedData &data;
    std::function<AudioPlayState()> play_state;
    std::function<void()> view_moved;

    cv::Mat stokes_image; // under data.mutex
    std::atomic<int> fft_order{7};
    std::atomic<size_t> stokes_index{0}; // its label is STOKES_LABELS[stokes_index]
    std::array<float, 2> content_size{0.0f, 0.0f};
    cv::Size display_size{1, 1};
    cv::Size colorbar_size{1, 1};
    cv::Mat warp_kernel;
    cv::Mat warp_matrix;
    cv::Mat dilated;
    std::shared_ptr<DisplayArea> display_area;
    std::atomic<bool> exit{false};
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

    std::shared_ptr<std::thread> picture_worker;
};

} // namespace zelvane
