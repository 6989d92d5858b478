// The test tone of the audible-range settings.
#include "zelvane/client/app/test_tone.h"

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace zelvane {

void SineWaveform::read(float *out, int frames, int channels) {
    const double step = sample_rate > 0.0 ? frequency / sample_rate : 0.0;
    for (int i = 0; i < frames; ++i) {
        const float value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * phase));
        for (int c = 0; c < channels; ++c) {
            *out++ = value;
        }
        phase += step;
        phase -= std::floor(phase);
    }
}

TestTone::TestTone(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {
    audio_initialised = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    SDL_AudioSpec wanted{};
    wanted.freq = SAMPLE_RATE;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = CHANNELS;
    wanted.samples = 1024;
    wanted.callback = &TestTone::data_callback;
    wanted.userdata = &waveform;
    SDL_AudioSpec obtained{};
    // No changes allowed: SDL converts to whatever the hardware wants, so the callback always sees this format.
    if (audio_initialised) {
        device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    }
    if (device == 0) {
        this->logger->error("Failed to open audio playback device");
        this->logger->debug("SDL: {}", SDL_GetError());
    }
}

TestTone::~TestTone() {
    if (device != 0) {
        SDL_CloseAudioDevice(device);
    }
    if (audio_initialised) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

void TestTone::start(double frequency) {
    if (device == 0) {
        return;
    }
    stop();
    // Paused, the callback is not running, so the waveform may be changed without the device lock; take it anyway
    // so that the change is visible to the audio thread.
    SDL_LockAudioDevice(device);
    waveform = SineWaveform{0.5, frequency, static_cast<double>(SAMPLE_RATE), 0.0};
    SDL_UnlockAudioDevice(device);
    SDL_PauseAudioDevice(device, 0);
    playing = true;
}

void TestTone::stop() {
    if (device != 0) {
        SDL_PauseAudioDevice(device, 1);
    }
    playing = false;
}

void TestTone::data_callback(void *user_data, std::uint8_t *stream, int bytes) {
    // SDL does not clear the buffer: every path writes all of it.
    const int frame_bytes = static_cast<int>(sizeof(float)) * CHANNELS;
    if (user_data == nullptr || bytes % frame_bytes != 0) {
        std::memset(stream, 0, static_cast<size_t>(bytes));
        return;
    }
    static_cast<SineWaveform *>(user_data)->read(reinterpret_cast<float *>(stream), bytes / frame_bytes, CHANNELS);
}

} // namespace zelvane
