// The WebM writer: libvpx encodes the pictures, libopus the sound, libavformat's WebM muxer puts both in the file.
#include "zelvane/client/frontend/iq_proc_sinks/offline_webm_writer.h"

#include <opencv2/imgproc.hpp>
#include <opus/opus.h>
#include <vpx/vp8cx.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zelvane {

namespace {

// The VP9 presentation index of every frame passed to the encoder, never reset; the container's timestamps come
// from the audio frame count instead.
std::atomic<int64_t> frame_counter{0};

// Output buffer bound for one encoded Opus packet; a packet that would not fit makes
// opus_encode_float return a negative error, which write_audio reports.
constexpr int MAX_OPUS_PACKET = 4000;
// Every timestamp and duration passed to add_packet is in nanoseconds; av_rescale_q converts from
// this base into the stream's own time base.
constexpr AVRational NANOSECONDS = {1, 1000000000};

// libavformat's text for a negative error code; the buffer starts zeroed so it stays terminated
// even if av_strerror writes nothing.
std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The codec's last error, followed by its detail string in parentheses when libvpx has one.
std::string vpx_error_text(vpx_codec_ctx_t *codec) {
    std::string text = vpx_codec_error(codec);
    if (const char *detail = vpx_codec_error_detail(codec)) {
        text += std::string(" (") + detail + ")";
    }
    return text;
}

// The Opus identification header that Matroska carries as the track's codec private data (RFC 7845): without it
// players cannot tell the channel count and the samples to drop at the start.
std::vector<uint8_t> opus_head(int channels, int pre_skip, int sample_rate) {
    // RFC 7845 lays these fields out little-endian: eight magic bytes, version 1, then the channel
    // count, 19 bytes in all once the rest is pushed.
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels)};
    head.push_back(static_cast<uint8_t>(pre_skip & 0xff));
    head.push_back(static_cast<uint8_t>((pre_skip >> 8) & 0xff));
    // Sample rate as four little-endian bytes; for example 48000 (0x0000BB80) gives 0x80, 0xBB,
    // 0x00, 0x00.
    for (int shift = 0; shift < 32; shift += 8) {
        head.push_back(static_cast<uint8_t>((static_cast<uint32_t>(sample_rate) >> shift) & 0xff));
    }
    head.push_back(0); // output gain, 2 bytes
    head.push_back(0);
    head.push_back(0); // channel mapping family 0: mono or stereo
    return head;
}

} // namespace

// Example: index 31 at 48000 Hz and 30 fps gives 1 x 48000 + 1 x 48000 / 30 = 49600, equal to
// floor(31 x 1600); index x sample_rate is never formed whole.
int64_t OfflineWebmWriter::video_frame_start(int64_t index, int32_t sample_rate, int32_t fps) {
    // floor(index x sample_rate / fps), in two parts so that long exports neither overflow nor drift.
    return index / fps * sample_rate + index % fps * sample_rate / fps;
}

OfflineWebmWriter::OfflineWebmWriter() {
    packet = av_packet_alloc();
}

// close finalises any file still open before the packet it may use is freed.
OfflineWebmWriter::~OfflineWebmWriter() {
    close();
    i420.clear();
    av_packet_free(&packet);
}

// Opens the file and declares the two tracks; nothing is written until the first packet or close
// calls write_header, so codec private data can still be added by init_opus.
std::string OfflineWebmWriter::init_webm(const std::string &path, const Config &config) {
    // "file:" keeps a ':' in the path from naming another libavformat protocol.
    if (avio_open(&file, ("file:" + path).c_str(), AVIO_FLAG_WRITE) < 0) {
        file = nullptr;
        return "Failed to open output file: " + path;
    }
    // Nothing was written yet: the file goes again, as if it could not be opened.
    const auto fail = [this, &path](const char *message) {
        avformat_free_context(segment);
        segment = nullptr;
        avio_closep(&file);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::string(message);
    };
    // The "webm" short name picks libavformat's WebM muxer; no file name is given because the I/O
    // context is attached by hand just below.
    if (avformat_alloc_output_context2(&segment, nullptr, "webm", nullptr) < 0 || segment == nullptr) {
        return fail("Failed to init WebM segment");
    }
    segment->pb = file;

    AVStream *video = avformat_new_stream(segment, nullptr);
    if (video == nullptr) {
        return fail("Failed to add video track");
    }
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_VP9;
    video->codecpar->width = config.width;
    video->codecpar->height = config.height;
    video->avg_frame_rate = {config.fps, 1};
    // A millisecond base, which add_packet converts into; the muxer may still set its own base
    // when the header is written.
    video->time_base = {1, 1000};
    // Track numbers are kept one-based (stream index plus one), so the first stream gives
    // video_track 1 and audio_track 2; every use subtracts one to get back the stream index.
    video_track = static_cast<uint64_t>(video->index) + 1;

    AVStream *audio = avformat_new_stream(segment, nullptr);
    if (audio == nullptr) {
        return fail("Failed to add audio track");
    }
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_OPUS;
    audio->codecpar->sample_rate = config.sampleRate;
    av_channel_layout_default(&audio->codecpar->ch_layout, config.channels);
    audio->time_base = {1, 1000};
    audio_track = static_cast<uint64_t>(audio->index) + 1;

    // Only after both tracks exist does `open` become true; close does nothing while it is false,
    // so an earlier failure is undone solely by `fail`.
    fps = config.fps;
    sample_rate = config.sampleRate;
    open = true;
    return {};
}

std::string OfflineWebmWriter::init_vp9(const Config &config) {
    if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &vp9_config, 0) != VPX_CODEC_OK) {
        return "vpx_codec_enc_config_default failed";
    }
    // I420 halves the chroma planes in both directions, so odd or tiny sizes are turned down
    // before the encoder is created.
    if (config.width < 2 || config.height < 2 || config.width % 2 != 0 || config.height % 2 != 0) {
        return "frame width and height must be even and at least 2, got " + std::to_string(config.width) + "x" +
               std::to_string(config.height);
    }
    vp9_config.g_w = static_cast<unsigned>(config.width);
    vp9_config.g_h = static_cast<unsigned>(config.height);
    vp9_config.g_timebase = {1, config.fps};
    vp9_config.rc_target_bitrate = static_cast<unsigned>(config.videoKbps);
    // Lag 0 makes each encode call return its packet at once, which write_video_frame relies on to
    // write the packet with that frame's timestamp.
    vp9_config.g_lag_in_frames = 0;
    vp9_config.g_threads = std::max(1u, std::thread::hardware_concurrency());
    if (vpx_codec_enc_init(&vp9, vpx_codec_vp9_cx(), &vp9_config, 0) != VPX_CODEC_OK) {
        return std::string("vpx_codec_enc_init failed: ") + vpx_error_text(&vp9);
    }
    // Set right after the encoder exists so that close destroys it even if the image allocation
    // below fails.
    vp9_ready = true;
    vpx_codec_control(&vp9, VP8E_SET_CPUUSED, 8);
    vpx_codec_control(&vp9, VP9E_SET_ROW_MT, 1);
    image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned>(config.width),
                          static_cast<unsigned>(config.height), 1);
    if (image == nullptr) {
        return "vpx_img_alloc failed";
    }
    // With alignment 1 the luma stride must equal the width, because write_video_frame copies each
    // plane as one contiguous block.
    if (image->stride[VPX_PLANE_Y] != config.width) {
        return "vpx_img_alloc yielded incorrect width: " + std::to_string(image->stride[VPX_PLANE_Y]) + " vs " +
               std::to_string(config.width);
    }
    // One I420 picture: width x height luma bytes plus two quarter-size chroma planes, e.g.
    // 640x480 gives 307200 + 2 x 76800 = 460800 bytes.
    i420.resize(static_cast<size_t>(config.width) * static_cast<size_t>(config.height) * 3 / 2);
    return {};
}

std::string OfflineWebmWriter::init_opus(const Config &config) {
    int error = OPUS_OK;
    opus = opus_encoder_create(config.sampleRate, config.channels, OPUS_APPLICATION_AUDIO, &error);
    if (opus == nullptr || error != OPUS_OK) {
        if (opus != nullptr) {
            opus_encoder_destroy(opus);
            opus = nullptr;
        }
        return "opus_encoder_create failed: " + std::to_string(error);
    }
    opus_encoder_ctl(opus, OPUS_SET_BITRATE(config.audioBps));
    opus_encoder_ctl(opus, OPUS_SET_VBR(1));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(opus, OPUS_GET_LOOKAHEAD(&lookahead));
    // The pre-skip counts 48 kHz samples whatever the input rate.
    opus_pre_skip = static_cast<int>(av_rescale(lookahead, 48000, config.sampleRate));
    // In write_export this is always true, because init_webm has succeeded before init_opus runs;
    // the header must be in place before write_header is called.
    if (open) {
        AVCodecParameters *par = segment->streams[audio_track - 1]->codecpar;
        const auto head = opus_head(config.channels, opus_pre_skip, config.sampleRate);
        av_freep(&par->extradata);
        // libavcodec expects extradata to carry zeroed padding after its end, hence the extra
        // bytes and av_mallocz.
        par->extradata = static_cast<uint8_t *>(av_mallocz(head.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (par->extradata == nullptr) {
            par->extradata_size = 0;
            return "opus_encoder_create failed: out of memory for the Opus header";
        }
        std::memcpy(par->extradata, head.data(), head.size());
        par->extradata_size = static_cast<int>(head.size());
        // initial_padding gives the muxer the codec delay it records for the track, the same
        // pre-skip the Opus header carries.
        par->initial_padding = opus_pre_skip;
    }
    return {};
}

// Written at most once per file, by the first packet or else by close, so even a file with no
// packets gets a header and trailer.
std::string OfflineWebmWriter::write_header() {
    if (header_written) {
        return {};
    }
    const int result = avformat_write_header(segment, nullptr);
    if (result < 0) {
        return "Failed to write the WebM header: " + av_error_text(result);
    }
    header_written = true;
    return {};
}

std::string OfflineWebmWriter::add_packet(int stream, const uint8_t *data, size_t size, int64_t ts_ns,
                                          int64_t duration_ns, bool key) {
    if (!open) {
        return "file not open";
    }
    if (auto error = write_header(); !error.empty()) {
        return error;
    }
    // The time base is read after write_header, because writing the header may replace the
    // millisecond base set in init_webm; e.g. 33333333 ns at 1/1000 becomes pts 33.
    const AVRational time_base = segment->streams[stream]->time_base;
    // The one packet is reused for every write; its earlier contents are released before new data
    // is allocated.
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(size)) < 0) {
        return "out of memory";
    }
    std::memcpy(packet->data, data, size);
    packet->stream_index = stream;
    packet->pts = av_rescale_q(ts_ns, NANOSECONDS, time_base);
    // Neither encoder reorders frames (VP9 runs with lag 0), so decode order equals presentation
    // order.
    packet->dts = packet->pts;
    packet->duration = av_rescale_q(duration_ns, NANOSECONDS, time_base);
    packet->flags = key ? AV_PKT_FLAG_KEY : 0;
    const int result = av_interleaved_write_frame(segment, packet);
    return result < 0 ? av_error_text(result) : std::string();
}

std::string OfflineWebmWriter::write_audio(const Config &config, const float *samples, int frames, int64_t ts_ns) {
    if (opus == nullptr) {
        return "opus_encode_float failed: no encoder";
    }
    unsigned char bytes[MAX_OPUS_PACKET];
    // `frames` must be a frame size Opus accepts at this sample rate (write_export always passes
    // opusFrameSize); otherwise the call returns a negative error.
    const opus_int32 size = opus_encode_float(opus, samples, frames, bytes, MAX_OPUS_PACKET);
    if (size < 0) {
        return "opus_encode_float failed: " + std::to_string(size);
    }
    // At the time of its first input frame: the track's codec delay makes readers place it earlier by the pre-skip
    // that decoders drop, so that the first frame is heard at `ts_ns`.
    const int64_t duration_ns = av_rescale(frames, 1000000000, config.sampleRate);
    // Every Opus packet is marked as a key frame, since each can be decoded by itself.
    if (!add_packet(static_cast<int>(audio_track - 1), bytes, static_cast<size_t>(size), ts_ns, duration_ns, true)
             .empty()) {
        return "AddFrame(audio) failed at ts_ns=" + std::to_string(ts_ns);
    }
    return {};
}

std::string OfflineWebmWriter::write_video_frame(const Config &config, const cv::Mat &picture, int64_t ts_ns) {
    if (picture.empty()) {
        return "FrameProvider returned empty frame";
    }
    cv::Mat bgr;
    if (picture.type() == CV_8UC3) {
        // A three-channel picture is used as it is without copying its pixels; a four-channel one
        // loses its alpha first.
        bgr = picture;
    } else if (picture.type() == CV_8UC4) {
        cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
    } else {
        return "Unsupported frame type: expected CV_8UC3 or CV_8UC4";
    }
    if (bgr.cols != config.width || bgr.rows != config.height) {
        return "Frame size mismatch. Expected " + std::to_string(config.width) + "x" + std::to_string(config.height) +
               " got " + std::to_string(bgr.cols) + "x" + std::to_string(bgr.rows);
    }
    if (!vp9_ready || image == nullptr) {
        return "vpx_codec_encode failed: no encoder";
    }
    const size_t luma = static_cast<size_t>(config.width) * static_cast<size_t>(config.height);
    cv::Mat yuv(config.height * 3 / 2, config.width, CV_8UC1, i420.data());
    // cvtColor writes into the existing i420 buffer only when the size and type already match; had
    // it allocated a new one, the data pointer check below catches it.
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
    if (yuv.data != i420.data()) {
        return "Unexpected I420 conversion size";
    }
    std::memcpy(image->planes[VPX_PLANE_Y], i420.data(), luma);
    std::memcpy(image->planes[VPX_PLANE_U], i420.data() + luma, luma / 4);
    std::memcpy(image->planes[VPX_PLANE_V], i420.data() + luma + luma / 4, luma / 4);

    // The encoder's presentation index comes from the file-wide counter, one tick of the 1/fps
    // time base per frame; the container timestamp is the separate `ts_ns`.
    if (vpx_codec_encode(&vp9, image, frame_counter++, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
        return std::string("vpx_codec_encode failed: ") + vpx_error_text(&vp9);
    }
    const int64_t duration_ns = av_rescale(1, 1000000000, config.fps);
    vpx_codec_iter_t iter = nullptr;
    // Drains every output packet of this frame; statistics and other non-frame packets are
    // skipped.
    while (const vpx_codec_cx_pkt_t *out = vpx_codec_get_cx_data(&vp9, &iter)) {
        if (out->kind != VPX_CODEC_CX_FRAME_PKT) {
            continue;
        }
        const bool key = (out->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
        if (!add_packet(static_cast<int>(video_track - 1), static_cast<const uint8_t *>(out->data.frame.buf),
                        out->data.frame.sz, ts_ns, duration_ns, key)
                 .empty()) {
            return "AddFrame(video) failed at ts_ns=" + std::to_string(ts_ns);
        }
    }
    return {};
}

// Releases everything in a fixed order and returns the first error met; the trailer is written
// only when the header could be.
std::string OfflineWebmWriter::close() {
    std::string error;
    if (!open) {
        return error;
    }
    if (vp9_ready) {
        // Lag 0 holds no frame back, so the flush yields nothing to write.
        vpx_codec_encode(&vp9, nullptr, 0, 1, 0, VPX_DL_REALTIME);
    }
    error = write_header();
    if (error.empty()) {
        const int result = av_write_trailer(segment);
        if (result < 0) {
            error = "Failed to finalize the WebM file: " + av_error_text(result);
        }
    }
    if (image != nullptr) {
        vpx_img_free(image);
        image = nullptr;
    }
    if (vp9_ready) {
        vpx_codec_destroy(&vp9);
        vp9_ready = false;
    }
    if (opus != nullptr) {
        opus_encoder_destroy(opus);
        opus = nullptr;
    }
    // The I/O context keeps a sticky error from any failed buffered write, so a failure hidden
    // during the muxer's writes surfaces here.
    if (file->error < 0 && error.empty()) {
        error = "Failed to write the WebM file: " + av_error_text(file->error);
    }
    if (avio_closep(&file) < 0 && error.empty()) {
        error = "Failed to close the WebM file";
    }
    // avio_closep already freed the context that pb pointed to; clearing pb keeps the freed format
    // context from touching it.
    segment->pb = nullptr;
    avformat_free_context(segment);
    segment = nullptr;
    header_written = false;
    open = false;
    return error;
}

std::string OfflineWebmWriter::run(const std::string &path, const Config &config,
                                   const std::vector<float> &audioInterleavedF32, int64_t totalAudioFrames,
                                   int64_t totalVideoFrames, const FrameProvider &provider) {
    // A missing path, or one that cannot be checked, is written directly; only an existing regular
    // file is replaced by way of a temporary file.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return write_export(path, config, audioInterleavedF32, totalAudioFrames, totalVideoFrames, provider);
    }
    // The user's earlier file stays until the new one is whole.
    const std::string partial = path + ".tmp";
    std::string result =
        write_export(partial, config, audioInterleavedF32, totalAudioFrames, totalVideoFrames, provider);
    if (result.empty()) {
        // On failure the partial file is removed and the earlier file stays untouched.
        std::filesystem::rename(partial, path, error);
        if (error) {
            result = "Failed to replace " + path + ": " + error.message();
        }
    }
    if (!result.empty()) {
        std::filesystem::remove(partial, error);
    }
    return result;
}

std::string OfflineWebmWriter::write_export(const std::string &path, const Config &config,
                                            const std::vector<float> &audioInterleavedF32, int64_t totalAudioFrames,
                                            int64_t totalVideoFrames, const FrameProvider &provider) {
    // The audio and frame-rate values are checked here because later steps divide by them.
    if (config.channels < 1 || config.sampleRate < 1 || config.fps < 1) {
        return "Invalid config";
    }
    if (config.opusFrameSize < 1) {
        return "Invalid opusFrameSize";
    }
    const auto channels = static_cast<uint64_t>(config.channels);
    // The interleaved buffer must hold channels x totalAudioFrames floats; a zero or negative
    // total means the export has no audio.
    if (totalAudioFrames > 0 && audioInterleavedF32.size() / channels < static_cast<uint64_t>(totalAudioFrames)) {
        return "audioInterleavedF32 too small for totalAudioFrames";
    }
    if (auto error = init_webm(path, config); !error.empty()) {
        return "Failed to initialize webm: " + error;
    }
    if (auto error = init_vp9(config); !error.empty()) {
        close();
        return "Failed to initialize Vp9: " + error;
    }
    if (auto error = init_opus(config); !error.empty()) {
        close();
        return "Failed to initialize Opus: " + error;
    }

    const int64_t block_frames = config.opusFrameSize;
    std::vector<float> block(static_cast<size_t>(block_frames) * channels);
    // Video frame i is written once the audio written reaches d; e.g. at 48000 Hz, 30 fps and
    // 960-frame blocks the order is video 0, audio at 0 and 960, video 1 at 1600 (33333333 ns),
    // and so on.
    int64_t e = 0; // audio frames written
    int64_t i = 0; // next video frame
    int64_t d = 0; // first audio frame of video frame i
    while (true) {
        if (e >= totalAudioFrames && i >= totalVideoFrames) {
            return close();
        }
        // The request is cleared as it is read, so the next export does not stop at once; it is
        // seen only between packets.
        if (stop_requested.exchange(false)) {
            close();
            return "Exiting early as requested";
        }
        // Once the audio is done, the remaining video frames follow one after another; the else
        // branch only runs while e is below totalAudioFrames, so `frames` is always positive.
        if (i < totalVideoFrames && (e >= totalAudioFrames || e >= d)) {
            const int64_t ts = av_rescale_rnd(d, 1000000000, config.sampleRate, AV_ROUND_DOWN);
            std::string error;
            try {
                // The provider is called with the frame index as an int.
                error = write_video_frame(config, provider(static_cast<int>(i)), ts);
            } catch (const std::exception &ex) {
                // A picture that cannot be drawn or converted ends the export with its reason, not the program.
                error = ex.what();
            }
            if (!error.empty()) {
                close();
                return "Failed to write video frame: " + error;
            }
            ++i;
            d = video_frame_start(i, config.sampleRate, config.fps);
        } else {
            const int64_t ts = av_rescale_rnd(e, 1000000000, config.sampleRate, AV_ROUND_DOWN);
            const int64_t frames = std::min(block_frames, totalAudioFrames - e);
            const size_t count = static_cast<size_t>(frames) * channels;
            std::copy_n(audioInterleavedF32.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(e) * channels),
                        count, block.begin());
            // The last block is filled up with silence to the whole Opus frame size, so e may step
            // past totalAudioFrames, which the end check allows.
            std::fill(block.begin() + static_cast<std::ptrdiff_t>(count), block.end(), 0.0f);
            if (auto error = write_audio(config, block.data(), config.opusFrameSize, ts); !error.empty()) {
                close();
                return "Failed to write audio data: " + error;
            }
            e += block_frames;
        }
    }
}

} // namespace zelvane
