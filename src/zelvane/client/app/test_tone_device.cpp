// The Explorer's test-tone playback device over SDL audio.
#include "zelvane/client/app/test_tone_device.h"

#include "zelvane/common/loggers.h"

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zelvane {

void SineWaveform::read(float *out, std::uint32_t frames) {
    const double step = 2.0 * std::numbers::pi * frequency_hz / static_cast<double>(sample_rate);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(amplitude * std::sin(phase));
        for (std::uint32_t c = 0; c < channels; ++c) {
            out[i * channels + c] = value;
        }
        phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
    }
}

void test_tone_data_callback(float *out, std::uint32_t frames, bool float_format, std::uint32_t channels,
                             SineWaveform *waveform) {
    if (!float_format) {
        throw std::runtime_error("Unexpected format");
    }
    if (channels != 2) {
        throw std::runtime_error("Unexpected number of channels");
    }
    if (waveform == nullptr) {
        throw std::runtime_error("Unexpected null user data");
    }
    waveform->read(out, frames);
}

TestToneDevice::TestToneDevice() {
    auto logger = get_logger("Client");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        logger->error("Failed to open audio playback device");
        return;
    }
    audio_initialised = true;
    SDL_AudioSpec wanted{};
    wanted.freq = 48000;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 2;
    wanted.samples = 1024;
    wanted.callback = &TestToneDevice::callback;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device == 0) {
        logger->error("Failed to open audio playback device");
        return;
    }
    float_format = obtained.format == AUDIO_F32SYS;
    channels = obtained.channels;
    waveform.channels = obtained.channels;
    waveform.sample_rate = static_cast<std::uint32_t>(obtained.freq);
}

TestToneDevice::~TestToneDevice() {
    if (device != 0) {
        SDL_CloseAudioDevice(device);
    }
    if (audio_initialised) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

bool TestToneDevice::start(double frequency_hz, double amplitude) {
    if (device == 0) {
        return false;
    }
    stop();
    waveform.frequency_hz = frequency_hz;
    waveform.amplitude = amplitude;
    waveform.phase = 0.0;
    playing = true;
    SDL_PauseAudioDevice(device, 0);
    return true;
}

void TestToneDevice::stop() {
    if (device == 0) {
        return;
    }
    // Pausing under the device lock guarantees that no callback runs while the waveform changes next.
    SDL_LockAudioDevice(device);
    SDL_PauseAudioDevice(device, 1);
    SDL_UnlockAudioDevice(device);
    playing = false;
}

void TestToneDevice::callback(void *user_data, std::uint8_t *stream, int length) {
    auto *self = static_cast<TestToneDevice *>(user_data);
    const auto frame_bytes = static_cast<int>(sizeof(float) * (self->channels > 0 ? self->channels : 1));
    try {
        test_tone_data_callback(reinterpret_cast<float *>(stream), static_cast<std::uint32_t>(length / frame_bytes),
                                self->float_format, self->channels, &self->waveform);
    } catch (const std::exception &e) {
        // An exception must not leave the audio thread; play silence and say why.
        SDL_memset(stream, 0, static_cast<std::size_t>(length));
        spdlog::error("test tone: {}", e.what());
    }
}

} // namespace zelvane
