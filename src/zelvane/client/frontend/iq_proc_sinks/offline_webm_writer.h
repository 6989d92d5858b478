// Writing a finished stereo track and a frame-by-frame picture into one WebM file: VP9 video, Opus audio.
#pragma once

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vpx/vpx_encoder.h>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct OpusEncoder;

namespace zelvane {

// Not copyable. `run` writes the whole file on the calling thread; the only operation meant for another thread is
// `request_stop`, which makes `run` finish the file early at the next packet. Every operation that can fail returns
// a text: empty on success, else the message. Track 1 is the video, track 2 the audio.
class OfflineWebmWriter {
public:
    struct Config {
        int32_t width = 0; // even; the I420 conversion needs even sizes
        int32_t height = 0;
        int32_t fps = 30;
        int32_t sampleRate = 48000;
        int32_t channels = 2;
        int32_t videoKbps = 2500;
        int32_t audioBps = 128000;
        int32_t opusFrameSize = 960; // audio frames per packet: 20 ms at 48000 Hz
    };

    // The picture of video frame `index`: 8-bit, 3 or 4 channels, blue-green-red order, `width` x `height`.
    using FrameProvider = std::function<cv::Mat(int index)>;

    OfflineWebmWriter();
    ~OfflineWebmWriter();
    OfflineWebmWriter(const OfflineWebmWriter &) = delete;
    OfflineWebmWriter &operator=(const OfflineWebmWriter &) = delete;

    // Interleaves the two streams: a video frame as soon as the audio written has reached its start, the audio in
    // packets of `opusFrameSize` frames (the last padded with silence). `audioInterleavedF32` holds
    // `totalAudioFrames` x `channels` floats, frame after frame. The file is finalised whenever it was opened, also
    // after a failure or a stop ("Exiting early as requested"). A file already at `path` is replaced only by a
    // finished export: the new one is written beside it and renamed over it, and a failed or stopped one leaves it.
    std::string run(const std::string &path, const Config &config, const std::vector<float> &audioInterleavedF32,
                    int64_t totalAudioFrames, int64_t totalVideoFrames, const FrameProvider &provider);
    std::string write_export(const std::string &path, const Config &config,
                             const std::vector<float> &audioInterleavedF32, int64_t totalAudioFrames,
                             int64_t totalVideoFrames, const FrameProvider &provider);

    // The audio frame at which video frame `index` starts: floor(index x sample_rate / fps), exactly.
    static int64_t video_frame_start(int64_t index, int32_t sample_rate, int32_t fps);

    std::string init_webm(const std::string &path, const Config &config);
    std::string init_vp9(const Config &config);
    std::string init_opus(const Config &config);
    // One Opus packet of `frames` interleaved frames at `ts_ns` nanoseconds.
    std::string write_audio(const Config &config, const float *samples, int frames, int64_t ts_ns);
    // One picture, encoded and added with its packets at `ts_ns`.
    std::string write_video_frame(const Config &config, const cv::Mat &image, int64_t ts_ns);
    // Finishes and closes the file; nothing unless open; safe to call again. Returns why the end of the file could
    // not be written, or the empty text.
    std::string close();
    void request_stop() { stop_requested = true; }

private:
    std::string write_header();
    std::string add_packet(int stream, const uint8_t *data, size_t size, int64_t ts_ns, int64_t duration_ns, bool key);

    AVIOContext *file = nullptr;
    AVFormatContext *segment = nullptr;
    uint64_t video_track = 0;
    uint64_t audio_track = 0;
    bool open = false;
    bool header_written = false;
    vpx_codec_ctx_t vp9{};
    vpx_codec_enc_cfg_t vp9_config{};
    bool vp9_ready = false;
    vpx_image_t *image = nullptr;
    std::vector<uint8_t> i420;
    OpusEncoder *opus = nullptr;
    // Decoders drop this many samples at the start (the encoder's look-ahead); the track declares it as its codec
    // delay, by which readers place the packets earlier, so that the audible audio starts where it was asked to.
    int opus_pre_skip = 0;
    int32_t fps = 30;
    int32_t sample_rate = 48000;
    AVPacket *packet = nullptr;
    std::atomic<bool> stop_requested{false};
};

} // namespace zelvane
