// WebM export speed, in seconds of media written per second of wall time: the writer (colour conversion, VP9,
// Opus, interleaving and muxing into the file) on 10 s of stereo sound and 300 pictures of 640 x 480, and the audio
// sink's whole export of 10 s (every picture drawn from the Stokes spectrogram with axes and cursor, then written),
// beside the baseline of the bare encoders on the same input (libvpx with the writer's settings on ready I420
// pictures, libopus on the same 20 ms packets, nothing converted or written). The table at the end gives the rates
// and their ratio to the baseline.
#include <benchmark/benchmark.h>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"
#include "zelvane/client/frontend/iq_proc_sinks/offline_webm_writer.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/config_struct.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opus/opus.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int FPS = 30;
constexpr int RATE = 48000;
constexpr int SECONDS = 10;
constexpr int64_t AUDIO_FRAMES = int64_t{RATE} * SECONDS;
constexpr int64_t VIDEO_FRAMES = AUDIO_FRAMES / RATE * FPS;

// Per row of the table: wall seconds and media seconds.
struct Totals {
    double wall = 0;
    double media = 0;
};
std::map<std::string, Totals> totals;

const std::vector<float> &sound() {
    static const std::vector<float> audio = [] {
        std::vector<float> a(static_cast<size_t>(AUDIO_FRAMES) * 2);
        cv::Mat noise(1, static_cast<int>(a.size()), CV_32F, a.data());
        cv::randn(noise, 0.0, 0.1);
        for (int64_t i = 0; i < AUDIO_FRAMES; ++i) {
            a[2 * i] += 0.4f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / RATE));
        }
        return a;
    }();
    return audio;
}

// A spectrogram-like picture (noise with a few lines) with a cursor that moves from frame to frame, as an export
// shows it.
const cv::Mat &background() {
    static const cv::Mat picture = [] {
        cv::Mat p(HEIGHT, WIDTH, CV_8UC3);
        cv::randu(p, cv::Scalar::all(0), cv::Scalar::all(90));
        for (int x = 40; x < WIDTH; x += 97) {
            cv::line(p, {x, 0}, {x + 20, HEIGHT - 1}, cv::Scalar(30, 220, 120), 2);
        }
        return p;
    }();
    return picture;
}

cv::Mat frame(int index) {
    cv::Mat f = background().clone();
    const int y = static_cast<int>(static_cast<int64_t>(index) * HEIGHT / VIDEO_FRAMES);
    cv::line(f, {0, y}, {WIDTH - 1, y}, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    return f;
}

void BM_WebmExport(benchmark::State &state) {
    zelvane::test::TempDir dir;
    zelvane::OfflineWebmWriter::Config config;
    config.width = WIDTH;
    config.height = HEIGHT;
    for (auto _ : state) {
        zelvane::OfflineWebmWriter writer;
        const auto start = Clock::now();
        const std::string result =
            writer.run((dir / "bench.webm").string(), config, sound(), AUDIO_FRAMES, VIDEO_FRAMES, frame);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (!result.empty()) {
            state.SkipWithError(result.c_str());
            return;
        }
        auto &total = totals["WebM writer (convert, encode, mux, write)"];
        total.wall += wall;
        total.media += SECONDS;
    }
    state.counters["media_s_per_s"] = benchmark::Counter(SECONDS, benchmark::Counter::kIsIterationInvariantRate);
}

// The audio sink's export as "Start" runs it: 10 s of sound from 99800 IQ samples (10 s at the default audible width
// of 9980 Hz) with a tone, the picture in two panes of 640 x 240 (a 640 x 480 video).
void BM_AudioSinkExport(benchmark::State &state) {
    zelvane::test::TempDir dir;
    zelvane::test::ScopedEnv share{"ZELVANE_SHARE", (dir / "share").string()};
    zelvane::test::ScopedEnv driver{"SDL_AUDIODRIVER", "dummy"};
    zelvane::test::ensure_engine_loggers();
    zelvane::test::ensure_loggers({"AudioSink", "PfbResampler", "TickDimens", "MajorTick"});
    zelvane::Config::create_instance();
    zelvane::Config::write_instance();
    zelvane::set_sink_level(0, 6); // keep the console quiet
    {
        zelvane::AudioSink sink;
        sink.reload_config((dir / "audio_sink.yaml").string());
        const size_t n = 99800;
        zelvane_plugins::ExtractedIQ iq;
        iq.time_min = 1.7e9;
        iq.time_max = iq.time_min + static_cast<double>(n) / 1e6;
        iq.freq_min = 1e9 - 0.5e6;
        iq.freq_max = 1e9 + 0.5e6;
        iq.channels.assign(2, zelvane_plugins::IQSamples(n));
        for (size_t k = 0; k < n; ++k) {
            const double phase = 2 * M_PI * 1e5 * static_cast<double>(k) / 1e6;
            iq.channels[0][k] = {static_cast<float>(10 * std::cos(phase)), static_cast<float>(10 * std::sin(phase))};
            iq.channels[1][k] = iq.channels[0][k] * 0.5f;
        }
        zelvane_plugins::AudioOutput out;
        out.channels = iq.channels;
        sink.ingest(out, iq);
        sink.get_picture().set_content_size(640, 480 + 23, 23);
        if (sink.get_total_frames() != AUDIO_FRAMES || !sink.get_picture().wait_for_picture(10000)) {
            state.SkipWithError("the sink has no track or picture");
        } else {
            for (auto _ : state) {
                const auto start = Clock::now();
                sink.get_export().start((dir / "sink.webm").string());
                while (!sink.get_export().is_done()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                const double wall = std::chrono::duration<double>(Clock::now() - start).count();
                const std::string result = sink.get_export().get_result();
                sink.get_export().stop();
                if (!result.empty()) {
                    state.SkipWithError(result.c_str());
                    break;
                }
                auto &total = totals["audio sink export (draw every picture + writer)"];
                total.wall += wall;
                total.media += SECONDS;
            }
            state.counters["media_s_per_s"] =
                benchmark::Counter(SECONDS, benchmark::Counter::kIsIterationInvariantRate);
        }
    }
    zelvane::Config::release_instance();
}

// Baseline: the two encoders alone with the writer's settings; the pictures are converted to I420 before timing.
void BM_BareEncodersBaseline(benchmark::State &state) {
    std::vector<cv::Mat> i420(static_cast<size_t>(VIDEO_FRAMES));
    for (int i = 0; i < VIDEO_FRAMES; ++i) {
        cv::cvtColor(frame(i), i420[static_cast<size_t>(i)], cv::COLOR_BGR2YUV_I420);
    }
    for (auto _ : state) {
        vpx_codec_enc_cfg_t cfg;
        vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
        cfg.g_w = WIDTH;
        cfg.g_h = HEIGHT;
        cfg.g_timebase = {1, FPS};
        cfg.rc_target_bitrate = 2500;
        cfg.g_lag_in_frames = 0;
        cfg.g_threads = std::max(1u, std::thread::hardware_concurrency());
        vpx_codec_ctx_t codec;
        vpx_codec_enc_init(&codec, vpx_codec_vp9_cx(), &cfg, 0);
        vpx_codec_control(&codec, VP8E_SET_CPUUSED, 8);
        vpx_codec_control(&codec, VP9E_SET_ROW_MT, 1);
        vpx_image_t *image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, WIDTH, HEIGHT, 1);
        int error = 0;
        OpusEncoder *opus = opus_encoder_create(RATE, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl(opus, OPUS_SET_BITRATE(128000));
        opus_encoder_ctl(opus, OPUS_SET_VBR(1));
        unsigned char packet[4000];
        size_t bytes = 0;

        const auto start = Clock::now();
        for (int i = 0; i < VIDEO_FRAMES; ++i) {
            std::memcpy(image->img_data, i420[static_cast<size_t>(i)].data, WIDTH * HEIGHT * 3 / 2);
            vpx_codec_encode(&codec, image, i, 1, 0, VPX_DL_REALTIME);
            vpx_codec_iter_t iter = nullptr;
            while (const vpx_codec_cx_pkt_t *out = vpx_codec_get_cx_data(&codec, &iter)) {
                if (out->kind == VPX_CODEC_CX_FRAME_PKT) {
                    bytes += out->data.frame.sz;
                }
            }
        }
        for (int64_t e = 0; e < AUDIO_FRAMES; e += 960) {
            bytes += static_cast<size_t>(opus_encode_float(opus, sound().data() + 2 * e, 960, packet, 4000));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(bytes);

        opus_encoder_destroy(opus);
        vpx_img_free(image);
        vpx_codec_destroy(&codec);
        auto &total = totals["baseline bare VP9 + Opus encoders"];
        total.wall += wall;
        total.media += SECONDS;
    }
    state.counters["media_s_per_s"] = benchmark::Counter(SECONDS, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(BM_WebmExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AudioSinkExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareEncodersBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto rate = [](const std::string &name) {
        const auto found = totals.find(name);
        return found == totals.end() || found->second.wall <= 0 ? 0.0 : found->second.media / found->second.wall;
    };
    const double baseline = rate("baseline bare VP9 + Opus encoders");
    std::printf("\n%-48s %16s %10s\n", "10 s, 640 x 480 at 30 fps, 48 kHz stereo", "media s / wall s", "vs bare");
    for (const auto &[name, total] : totals) {
        const double r = rate(name);
        std::printf("%-48s %16.2f %10.2f\n", name.c_str(), r, baseline > 0 ? r / baseline : 0.0);
    }
    return 0;
}
