// Shared helpers of the audio sink tests: a configuration in a share directory of the test's own, playback captured
// by SDL's disk driver, and IQ tones.
#pragma once

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/frontend/iq_proc_sinks/audio_sink.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/share_dir_fixture.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

namespace zelvane::test {

inline void ensure_audio_loggers() {
    ensure_backend_loggers();
    ensure_loggers({"AudioSink", "PfbResampler", "TickDimens", "MajorTick", "NaturalAudioProc", "IQAssembler",
                    "IQPlaneBuffer", "IQPlane", "IQPlaneContent"});
}

// Complex IQ of `n` samples at `rate`: a tone `offset_hz` from the band's centre in both channels (the second at half
// the amplitude), over a band around 1 GHz starting at Unix second 1.7e9.
inline zelvane_plugins::ExtractedIQ tone_iq(size_t n, double rate, double offset_hz, size_t channels = 2) {
    zelvane_plugins::ExtractedIQ iq;
    iq.time_min = 1.7e9;
    iq.time_max = iq.time_min + static_cast<double>(n) / rate;
    iq.freq_min = 1e9 - rate / 2;
    iq.freq_max = 1e9 + rate / 2;
    iq.sample_rate = rate;
    iq.centre_freq = 1e9;
    iq.valid = true;
    iq.channels.assign(channels, zelvane_plugins::IQSamples(n));
    for (size_t c = 0; c < channels; ++c) {
        const double amplitude = c == 0 ? 10.0 : 5.0;
        for (size_t k = 0; k < n; ++k) {
            const double phase = 2 * std::numbers::pi * offset_hz * static_cast<double>(k) / rate;
            iq.channels[c][k] = {static_cast<float>(amplitude * std::cos(phase)),
                                 static_cast<float>(amplitude * std::sin(phase))};
        }
    }
    return iq;
}

// What a processing plug-in hands the sink for `iq`: its channels.
inline zelvane_plugins::AudioOutput output_of(const zelvane_plugins::ExtractedIQ &iq) {
    zelvane_plugins::AudioOutput out;
    out.channels = iq.channels;
    return out;
}

// The frames SDL's disk driver wrote: interleaved stereo float.
inline std::vector<float> read_capture(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The first frame and the frame after the last one that hold sound (the device plays silence around the track).
inline std::pair<size_t, size_t> sounding_frames(const std::vector<float> &samples) {
    const size_t frames = samples.size() / 2;
    size_t first = frames;
    size_t end = 0;
    for (size_t f = 0; f < frames; ++f) {
        if (samples[2 * f] != 0.0f || samples[2 * f + 1] != 0.0f) {
            first = std::min(first, f);
            end = f + 1;
        }
    }
    return {first, std::max(first, end)};
}

// The frequency of the strongest DFT bin of one channel over frames [from, to), and the bin width, at 48 kHz.
inline std::pair<double, double> peak_hz(const std::vector<float> &samples, size_t channel, size_t from, size_t to) {
    const int n = static_cast<int>(to - from);
    cv::Mat x(1, n, CV_32F);
    for (int k = 0; k < n; ++k) {
        x.at<float>(k) = samples[2 * (from + static_cast<size_t>(k)) + channel];
    }
    cv::Mat spectrum;
    cv::dft(x, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::Mat planes[2];
    cv::split(spectrum, planes);
    cv::Mat magnitude;
    cv::magnitude(planes[0], planes[1], magnitude);
    cv::Point at;
    cv::minMaxLoc(magnitude.colRange(1, n / 2), nullptr, nullptr, nullptr, &at);
    return {(at.x + 1) * 48000.0 / n, 48000.0 / n};
}

// The configuration singleton over a fresh share directory (fonts written there), and playback captured into
// `capture` by SDL's disk driver, a little faster than real time.
class AudioSinkFixture : public ShareDirFixture {
protected:
    void SetUp() override {
        ensure_audio_loggers();
        Config::create_instance();
        Config::write_instance();
    }
    void TearDown() override { Config::release_instance(); }

    // Plays the sink's playback range and waits until the device reached its end.
    static bool play_to_end(AudioSink &sink) {
        sink.play();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sink.get_cursor() < sink.get_end_frame() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const bool reached = sink.get_cursor() >= sink.get_end_frame();
        sink.stop_playback();
        return reached;
    }

    std::filesystem::path capture = dir / "played.raw";
    ScopedEnv driver{"SDL_AUDIODRIVER", "disk"};
    ScopedEnv file{"SDL_DISKAUDIOFILE", capture.string()};
    ScopedEnv delay{"SDL_DISKAUDIODELAY", "1"};
};

// The only device of SDL's dummy driver, held by someone else than the program's playback device (as another
// program would hold a sound card that allows one user).
class OtherAudioHolder {
public:
    OtherAudioHolder() {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            return;
        }
        SDL_AudioSpec wanted{};
        wanted.freq = 48000;
        wanted.format = AUDIO_F32SYS;
        wanted.channels = 2;
        wanted.samples = 1024;
        wanted.callback = [](void *, Uint8 *stream, int length) {
            std::memset(stream, 0, static_cast<size_t>(length));
        };
        id = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
        if (id == 0) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
    }
    ~OtherAudioHolder() { release(); }
    void release() {
        if (id != 0) {
            SDL_CloseAudioDevice(id);
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            id = 0;
        }
    }
    bool holds() const { return id != 0; }

private:
    SDL_AudioDeviceID id = 0;
};

} // namespace zelvane::test
