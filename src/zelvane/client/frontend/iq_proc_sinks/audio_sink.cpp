// The audio sink: the sound path, the playback panel and the settings file.
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"

#include "zelvane/client/frontend/iq_proc_sinks/audio_picture.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_playback_device.h"
#include "zelvane/client/frontend/view/axes_drawing.h"
#include "zelvane/client/frontend/view/display_area.h"
#include "zelvane/client/frontend/view/pfb_resampler.h"
#include "zelvane/common/base/colors.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/base/yaml_file.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/widgets.h"

#include <fmt/format.h>
#include <imgui.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace zelvane {

// The device silences `out` before its fill callback, so frames that read leaves alone stay
// silent; the count read is not used.
void audio_sink_data_callback(uint32_t device_channels, float *out, uint64_t frame_count, AudioDataSource *source) {
    if (device_channels != AudioDataFormat::CHANNELS) {
        throw std::runtime_error("Unexpected number of channels");
    }
    if (source == nullptr) {
        throw std::runtime_error("Unexpected null user data");
    }
    uint64_t read = 0;
    source->read(out, frame_count, read);
}

AudioSink::AudioSink() : logger(get_logger("AudioSink")), config(Config::config_struct()) {
    logger->debug("AudioSink::AudioSink()");
    // The second callback re-seeks the cursor and recomputes the end frame, so Visible playback
    // follows the picture's current view.
    picture = std::make_unique<AudioSinkPicture>(
        logger, config, data, [this] { return play_state(); },
        [this] {
            seek_audio_cursor();
            set_audio_end();
        });
    // The export gets its input, a way to save the settings and a way to wake the picture worker.
    exporter = std::make_unique<AudioSinkExport>(
        logger, [this] { return export_input(); }, [this] { save_config(config_path); },
        [this] { picture->wake_worker(); });
    std::string share;
    {
        auto lock = Config::lock_record();
        share = config->share_path;
    }
    exporter->set_output_dir(share);

    // The device comes after the picture and export that the fill path and the panel use; it opens
    // stopped, so fill_track runs only after play() starts it.
    device = std::make_unique<AudioPlaybackDevice>([this](float *out, uint32_t frames) { fill_track(out, frames); });
    if (!device->ok()) {
        logger->error("Failed to open audio playback device");
        logger->debug("Audio device: {}", device->error());
    }
    // The picture and its export need no device: without one the sink is silent but still shows what it holds.
    picture->start_worker();
    logger->debug("AudioSink::AudioSink() complete");
}

AudioSink::~AudioSink() {
    logger->debug("AudioSink::~AudioSink()");
    // The picture worker first, as it asks the export whether it runs; then a running export, which stops at its
    // next packet and may be reading the track through the device.
    picture->stop_worker();
    exporter.reset();
    // The device goes last: its destructor stops this source, after which fill_track is never
    // entered again.
    device.reset();
    logger->debug("AudioSink::~AudioSink() complete");
}

void AudioSink::fill_track(float *out, uint32_t frames) {
    // Never past the end of the playback range, so that Visible mode stops where the view ends.
    const uint64_t cursor = audio_source.cursor;
    const uint64_t end = end_frame;
    // With cursor 1000, end 1500 and a 1024-frame request, 500 frames are read and the rest stays
    // silent; a cursor at or past the end reads nothing.
    const uint64_t allowed = cursor < end ? std::min<uint64_t>(frames, end - cursor) : 0;
    try {
        audio_sink_data_callback(device->channels(), out, allowed, &audio_source);
    } catch (const std::exception &) {
        // The device is opened with our own format; nothing else can reach here. Silence is left.
    }
}

int AudioSink::get_state() const {
    std::lock_guard lock(state_mutex);
    return state;
}

void AudioSink::set_state(int value) {
    std::lock_guard lock(state_mutex);
    state = value;
    // Any state other than ERROR drops the previous ingest reason, so an old message does not
    // outlive a new run.
    if (value != ERROR) {
        ingest_error.clear();
    }
}

void AudioSink::fail_ingest(const std::string &reason) {
    std::lock_guard lock(state_mutex);
    // State and reason are set under one hold of the lock, so a reader holding it sees ERROR
    // together with its reason.
    state = ERROR;
    ingest_error = reason;
}

std::string AudioSink::get_ingest_error() {
    std::lock_guard lock(state_mutex);
    return ingest_error;
}

void AudioSink::ingest(const AudioOutput &out, const ExtractedIQ &iq) {
    // Playback stops and the play error is cleared before the track is replaced, so a later Play
    // starts clean.
    device->stop();
    {
        std::lock_guard lock(state_mutex);
        play_error.clear();
    }
    seek_audio_cursor();
    playing = false;
    set_state(PROCESSING);

    double low = 0.0;
    double high = 0.0;
    {
        std::lock_guard lock(settings_mutex);
        low = audible_min;
        high = audible_max;
    }
    // The band's width is passed as the resampler's first rate, and its centre is the tone the
    // resampled samples are mixed up by: an audible range of 300 to 3300 gives 3000 and 1800 Hz.
    const double width = high - low;
    const double mix_hz = (low + high) / 2;

    const size_t n = out.channels.size();
    // Only the first two channels make the track; with one channel the right side stays zero.
    if (n != 2) {
        logger->debug("Number of channels {} != {}", n, 2);
    }
    if (n == 0) {
        logger->error("Input is empty");
        fail_ingest("Input is empty");
        return;
    }

    // data.mutex is held while the channels and the data bounds change, and is released before the
    // cursor is moved and the worker woken.
    std::unique_lock held(data.mutex);
    data.channels = out.channels;
    const size_t m = data.channels[0].size();
    logger->debug("nsamples: {}", m);

    std::vector<float> samples;
    try {
        const PfbResampler resampler(width, SAMPLE_RATE, 0, 32, 0.5, 2, 90.0, 0.05);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> cos_row;
        std::vector<double> sin_row;
        for (size_t c = 0; c < std::min<size_t>(n, 2); ++c) {
            // A shorter second channel plays what it has; it never reads past its end.
            const size_t count = std::min(m, data.channels[c].size());
            cv::Mat row(1, static_cast<int>(count), CV_32FC2, data.channels[c].data());
            cv::Mat resampled;
            // An empty channel counts as a failed resample (result 1) and fails the whole ingest.
            const int result = count == 0 ? 1 : resampler.resample(resampled, row, 0.0, nan, nan);
            if (result != 0) {
                logger->error("Failed to resample to audio device rate: {}", result);
                fail_ingest(fmt::format("Failed to resample to audio device rate: {}", result));
                return;
            }
            // The first channel fixes the track length k; the mixing tables are built once and the
            // track is k interleaved left-right frames, 2k floats, all zero at first.
            if (c == 0) {
                const auto k = static_cast<size_t>(resampled.cols);
                cos_row.resize(k);
                sin_row.resize(k);
                for (size_t j = 0; j < k; ++j) {
                    // The phase advances by 2π mix_hz / SAMPLE_RATE per frame; at 1800 Hz and
                    // 48000 frames a second that is 0.0375 of a turn.
                    const double phase = 2.0 * std::numbers::pi * mix_hz * static_cast<double>(j) / SAMPLE_RATE;
                    cos_row[j] = std::cos(phase);
                    sin_row[j] = std::sin(phase);
                }
                samples.assign(2 * k, 0.0f);
            }
            const auto *z = resampled.ptr<std::complex<float>>(0);
            // The second channel writes no more frames than the first; where it is shorter its
            // side stays zero.
            const size_t k = std::min(cos_row.size(), static_cast<size_t>(resampled.cols));
            for (size_t j = 0; j < k; ++j) {
                // The real part of z e^{iφ}, Re(z) cos φ − Im(z) sin φ, moves the band up by
                // mix_hz into a real signal; channel c fills slot c of each frame.
                samples[2 * j + c] = static_cast<float>(z[j].real() * cos_row[j] - z[j].imag() * sin_row[j]);
            }
        }
    } catch (const std::exception &e) {
        // An audible range of no width cannot be a sample rate.
        logger->error("Failed to resample to audio device rate: {}", e.what());
        fail_ingest(fmt::format("Failed to resample to audio device rate: {}", e.what()));
        return;
    }

    // To [-1, 1] as a whole; a constant track has no scale and becomes silence rather than NaN.
    if (!samples.empty()) {
        // Minimum −2 and maximum 6 give span 8, so 2 maps to (2 + 2) / 8 x 2 − 1 = 0.
        const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
        const float minimum = *lo;
        const float span = *hi - *lo;
        if (span > 0.0f && std::isfinite(span)) {
            for (float &v : samples) {
                v = (v - minimum) / span * 2.0f - 1.0f;
            }
        } else {
            std::fill(samples.begin(), samples.end(), 0.0f);
        }
    }

    // The audio thread is kept out of fill_track while the samples are replaced.
    device->exclusive([&] { audio_source.replace(samples); });

    const uint64_t length = audio_source.frames();
    total_frames = length;
    // total_frames is set even when zero; returning here releases data.mutex through `held`.
    if (length == 0) {
        logger->warn("0 audio length");
        fail_ingest("0 audio length");
        return;
    }
    picture->set_data_bounds({iq.time_min, iq.time_max}, {iq.freq_min, iq.freq_max});
    held.unlock();
    seek_audio_cursor();
    set_audio_end();
    set_state(DONE);
    picture->wake_worker();
    logger->debug("complete");
}

zelvane_plugins::PortalBounds AudioSink::get_full_bounds() {
    std::lock_guard lock(data.full.mutex);
    return data.full;
}

// The exporting flag is any non-zero export progress; a playback mode other than FULL or VISIBLE
// throws.
AudioPlayState AudioSink::play_state() {
    AudioPlayState play;
    play.cursor_frame = cursor_frame;
    play.total_frames = total_frames;
    play.playing = playing;
    play.exporting = exporter->get_progress() != 0.0f;
    switch (playback_mode) {
    case FULL:
        play.scrolls = true;
        break;
    case VISIBLE:
        break;
    default:
        throw std::runtime_error("Not implemented: update_ui_spec");
    }
    return play;
}

// Full rewinds to frame 0; Visible seeks to the frame at the view's start. A failed seek is only
// logged.
void AudioSink::seek_audio_cursor() {
    uint64_t frame = 0;
    switch (playback_mode) {
    case FULL:
        break;
    case VISIBLE:
        frame = track_frame_at(picture->get_view_bounds().time.min, get_full_bounds().time, total_frames);
        break;
    default:
        throw std::runtime_error("Not implemented: seek_audio_cursor");
    }
    const int result = audio_source.seek(frame);
    if (result != AUDIO_SUCCESS) {
        logger->debug("Failed to seek_audio_cursor: {}", audio_result_text(result));
    }
}

void AudioSink::set_audio_end() {
    switch (playback_mode) {
    case FULL:
        end_frame = total_frames.load();
        break;
    case VISIBLE:
        end_frame = track_frame_at(picture->get_view_bounds().time.max, get_full_bounds().time, total_frames);
        break;
    default:
        throw std::runtime_error("Not implemented: set_audio_end");
    }
}

// The cursor is re-seeked on each Play, so playback restarts from the track or view start rather
// than resuming.
bool AudioSink::play() {
    seek_audio_cursor();
    set_audio_end();
    // A device that could not be opened is tried again; without one nothing would move, so Play says why.
    if (!device->start()) {
        playing = false;
        const std::string why = device->error();
        logger->warn("Cannot play: {}", why);
        std::lock_guard lock(state_mutex);
        play_error = why;
        return false;
    }
    playing = true;
    std::lock_guard lock(state_mutex);
    play_error.clear();
    return true;
}

bool AudioSink::is_device_ok() const {
    return device->ok();
}

std::string AudioSink::get_playback_notice() {
    if (!device->ok()) {
        return "Playback is unavailable: the audio playback device could not be opened (" + device->error() + ")";
    }
    return {};
}

std::string AudioSink::get_play_error() {
    std::lock_guard lock(state_mutex);
    return play_error;
}

// Stopping also rewinds, so the panel's cursor and the next Play both start from the mode's start
// frame.
void AudioSink::stop_playback() {
    device->stop();
    seek_audio_cursor();
    playing = false;
}

void AudioSink::stop() {
    stop_playback();
}

std::vector<float> AudioSink::track_copy() {
    std::vector<float> copy;
    // Copying under the device lock keeps the audio thread from reading the samples mid-copy; the
    // copy is interleaved stereo, two floats a frame.
    device->exclusive([&] { copy = audio_source.samples; });
    return copy;
}

AudioExportInput AudioSink::export_input() {
    AudioExportInput input;
    picture->fill_export_input(input);
    seek_audio_cursor();
    set_audio_end();
    // The range is worked out here rather than read back from the play position, which the audio thread may be
    // moving while the track plays.
    const uint64_t frames = total_frames;
    input.full = get_full_bounds();
    input.total_frames = frames;
    input.sample_rate = SAMPLE_RATE;
    uint64_t first = 0;
    uint64_t end = frames;
    switch (playback_mode) {
    case FULL:
        input.scrolls = true;
        break;
    case VISIBLE: {
        // The first frame comes from the snapshot's view start; the end is the playback end, never
        // before the first frame.
        first = track_frame_at(input.snapshot->bounds.time.min, input.full.time, frames);
        end = std::max(first, static_cast<uint64_t>(end_frame));
        const zelvane_plugins::PortalBounds live = picture->get_view_bounds();
        input.start_seconds = (live.time.min - input.full.time.min) / (input.full.time.max - input.full.time.min) *
                              static_cast<double>(frames) / SAMPLE_RATE;
        break;
    }
    default:
        throw std::runtime_error("Implement play_bounds in save_to_webm");
    }
    input.sound = track_copy();
    // The end is cut to the copied track's frame count and the first frame to the end; with first
    // 48000 and end 96000 the floats 96000 to 192000 are kept.
    end = std::min<uint64_t>(end, input.sound.size() / 2);
    first = std::min(first, end);
    if (first > 0 || end < input.sound.size() / 2) {
        input.sound = std::vector<float>(input.sound.begin() + static_cast<std::ptrdiff_t>(2 * first),
                                         input.sound.begin() + static_cast<std::ptrdiff_t>(2 * end));
    }
    return input;
}

double AudioSink::get_audible_min() {
    std::lock_guard lock(settings_mutex);
    return audible_min;
}

double AudioSink::get_audible_max() {
    std::lock_guard lock(settings_mutex);
    return audible_max;
}

// ---- settings

void AudioSink::load_program_settings() {
    int direction = 0;
    int map = 0;
    double low = 0.0;
    double high = 0.0;
    {
        auto lock = Config::lock_record();
        direction = config->client_portal_time_direction;
        map = config->client_portal_colormap;
        low = config->client_portal_audible_range_min;
        high = config->client_portal_audible_range_max;
    }
    // A colormap outside [0, MAX_COLORMAP] is replaced by MAX_COLORMAP; the time direction goes on
    // unchecked.
    if (map < 0 || map > MAX_COLORMAP) {
        logger->warn("Invalid colormap: {}. Must be in [0, 21]. Using 21=DEEPGREEN", map);
        map = MAX_COLORMAP;
    }
    {
        std::lock_guard lock(settings_mutex);
        audible_min = low;
        audible_max = high;
    }
    picture->set_colours(direction, map);
}

void AudioSink::set_default_config() {
    load_program_settings();
    std::string share;
    {
        auto lock = Config::lock_record();
        share = config->share_path;
    }
    // Defaults: a white, opaque cursor one pixel wide and the program's share path as the output
    // directory.
    picture->set_cursor(cv::Scalar(255, 255, 255, 255), 1);
    exporter->set_output_dir(share);
}

void AudioSink::reload_config(const std::string &path) {
    config_path = path;
    std::string font_path;
    // A font that cannot be loaded throws from here and leaves every setting as it was.
    auto dims = configured_tick_dimens(*config, font_path);
    logger->debug("reload_config: font_path: {}", font_path);
    picture->set_axis_dims(dims);
    // With the file present the audible range, direction and colormap still come from the program
    // config; the file supplies only the cursor colour, width and output directory, and any
    // missing key or bad value falls back to all defaults.
    if (settings_file_present(path)) {
        load_program_settings();
        try {
            const YAML::Node root = load_yaml_file(path);
            const cv::Scalar color = parse_hex_color(root["cursor_color"].as<std::string>());
            const int width = root["cursor_linewidth"].as<int>();
            const std::string directory = root["output_dir"].as<std::string>();
            picture->set_cursor(color, width);
            exporter->set_output_dir(directory);
        } catch (const std::exception &e) {
            logger->warn("Failed to reload config: {}", e.what());
            set_default_config();
        }
    } else {
        logger->info("Audio sink config file not found: {}", path);
        set_default_config();
    }
    // Without a track there is nothing to redraw.
    if (total_frames > 0) {
        picture->request_recalc_vis();
    }
}

void AudioSink::save_config(const std::string &path) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    {
        std::lock_guard lock(settings_mutex);
        out << YAML::Key << "audible_range" << YAML::Value << YAML::BeginMap << YAML::Key << "min" << YAML::Value
            << audible_min << YAML::Key << "max" << YAML::Value << audible_max << YAML::EndMap;
    }
    const AudioPictureLook look = picture->get_look();
    out << YAML::Key << "direction" << YAML::Value << look.time_direction;
    out << YAML::Key << "colormap" << YAML::Value << look.colormap;
    out << YAML::Key << "cursor_color" << YAML::Value << format_hex_color(look.cursor_color);
    out << YAML::Key << "cursor_linewidth" << YAML::Value << look.cursor_linewidth;
    out << YAML::Key << "output_dir" << YAML::Value << exporter->get_output_dir();
    out << YAML::EndMap;
    // The file holds every key save_config writes, though reload_config reads back only three of
    // them.
    write_file_atomically(path, std::string(out.c_str()) + "\n");
}

// ---- output panel

namespace {

// A problem line in red, wrapped to the panel, noted under `name` for tests and demos.
void red_wrapped_text(const std::string &text, const char *name) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.0f, 0.0f, 1.0f));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    // The rect of the text just drawn is recorded under `name`.
    note_item_rect(name);
}

} // namespace

void AudioSink::show_output() {
    ImGui::TextUnformatted("Audio Sink");
    ImGui::Separator();
    // The state is read once, so one frame of the panel shows a single state.
    const int current = get_state();
    switch (current) {
    case NOT_STARTED:
        ImGui::TextUnformatted("Not started");
        break;
    case PROCESSING:
        ImGui::Text("Processing data %c", spinner_char());
        break;
    case DONE:
        break;
    case ERROR:
        ImGui::TextColored(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), "Error occurred while processing data");
        break;
    default:
        ImGui::TextUnformatted("Sorry, developer error.");
        logger->error("What state are we in? This is the AudioSink::show_output");
        break;
    }
    const std::string notice = get_playback_notice();
    if (!notice.empty()) {
        red_wrapped_text(notice, "audio_sink_playback_unavailable");
    }
    // Mode, Play, Stop and Save are disabled until an ingest has finished without error.
    ImGui::BeginDisabled(current != DONE);
    ImGui::TextUnformatted("Playback Mode");
    ImGui::SameLine();
    help_marker("Full means that the entire audio track will be played, and the spectrogram will scroll with it\n\n"
                "Visible means that just the portion currently visible with be played. No scrolling will happen\n\n"
                "This impacts both audio playback, as well as saving the video.\n");
    ImGui::SameLine();
    int mode = playback_mode;
    bool mode_changed = ImGui::RadioButton("Full##audio_playback_mode", &mode, FULL);
    ImGui::SameLine();
    mode_changed |= ImGui::RadioButton("Visible##audio_playback_mode", &mode, VISIBLE);
    // A new mode is only stored; the cursor and end frame follow it at the next seek, Play or view
    // change.
    if (mode_changed) {
        playback_mode = mode;
    }
    if (noted_button("Play##audio_sink")) {
        play();
    }
    ImGui::SameLine();
    if (noted_button("Stop##audio_sink")) {
        stop_playback();
    }
    ImGui::SameLine(0.0f, 20.0f);
    if (noted_button("Save to .webm##audio_sink")) {
        exporter->clear_result();
        ImGui::OpenPopup("Save to .webm##popup");
    }
    ImGui::EndDisabled();
    const std::string cannot_play = get_play_error();
    if (!cannot_play.empty()) {
        red_wrapped_text("Cannot play: " + cannot_play, "audio_sink_cannot_play");
    }
    if (ImGui::BeginPopupModal("Save to .webm##popup", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        exporter->show_dialog();
        ImGui::EndPopup();
    }

    // End of playback is found here, on each panel frame: once the cursor reaches the end frame
    // the device is stopped; until then fill_track keeps giving silence.
    const uint64_t cursor = audio_source.cursor;
    cursor_frame = cursor;
    if (cursor >= end_frame && playing) {
        device->stop();
        playing = false;
    }
    const uint64_t total = total_frames;
    // The fraction is capped at 1; cursor 24000 of 96000 frames gives 0.25, and an empty track
    // gives 0.
    cursor_fraction =
        total == 0 ? 0.0f
                   : std::min(1.0f, static_cast<float>(static_cast<double>(cursor) / static_cast<double>(total)));
    ImGui::ProgressBar(cursor_fraction, ImVec2(25.0f * ImGui::GetFontSize(), 0.0f));
    ImGui::TextUnformatted(
        (format_play_time(cursor, SAMPLE_RATE) + " / " + format_play_time(total, SAMPLE_RATE)).c_str());

    // The picture is drawn after cursor_frame is updated, so it shows this frame's play position.
    picture->show_output();
}

} // namespace zelvane
