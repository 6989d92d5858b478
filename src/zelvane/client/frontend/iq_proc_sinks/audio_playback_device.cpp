// Playback through SDL's audio subsystem, which lives beside the window library and is used for nothing else.
#include "zelvane/client/frontend/iq_proc_sinks/audio_playback_device.h"

#include <SDL.h>

#include <cstring>
#include <mutex>

namespace zelvane {

namespace {
// SDL's subsystem start and stop are counted but not meant to race each other.
std::mutex sdl_init_mutex;
} // namespace

AudioPlaybackDevice::AudioPlaybackDevice(uint32_t channels, uint32_t sample_rate, Fill fill_frames)
    : channel_count(channels), rate(sample_rate), fill(std::move(fill_frames)) {
    std::lock_guard lock(sdl_init_mutex);
    // The audio subsystem starts SDL's event subsystem, which would otherwise catch SIGINT and SIGTERM as quit events
    // that nothing here reads: Ctrl+C and `kill` would no longer end the program.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error_text = SDL_GetError();
        return;
    }
    subsystem_started = true;
    SDL_AudioSpec wanted{};
    wanted.freq = static_cast<int>(sample_rate);
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(channels);
    wanted.samples = 1024; // about 21 ms at 48 kHz: short enough for a responsive stop
    wanted.callback = &AudioPlaybackDevice::audio_callback;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    // No changes allowed: SDL converts to whatever the hardware wants, so the callback always sees our format.
    device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device == 0) {
        error_text = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystem_started = false;
    }
}

AudioPlaybackDevice::~AudioPlaybackDevice() {
    std::lock_guard lock(sdl_init_mutex);
    if (device != 0) {
        SDL_CloseAudioDevice(device);
    }
    if (subsystem_started) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

void AudioPlaybackDevice::start() {
    if (device != 0) {
        SDL_PauseAudioDevice(device, 0);
        started = true;
    }
}

void AudioPlaybackDevice::stop() {
    if (device != 0) {
        // SDL pauses under the device lock, which the audio thread holds around the callback.
        SDL_PauseAudioDevice(device, 1);
        started = false;
    }
}

void AudioPlaybackDevice::exclusive(const std::function<void()> &change) {
    if (device == 0) {
        change();
        return;
    }
    SDL_LockAudioDevice(device);
    try {
        change();
    } catch (...) {
        SDL_UnlockAudioDevice(device);
        throw;
    }
    SDL_UnlockAudioDevice(device);
}

void AudioPlaybackDevice::audio_callback(void *user, uint8_t *stream, int length) {
    auto *self = static_cast<AudioPlaybackDevice *>(user);
    std::memset(stream, 0, static_cast<size_t>(length)); // 0.0f is silence for float samples
    const auto frames = static_cast<uint32_t>(static_cast<size_t>(length) / (sizeof(float) * self->channel_count));
    if (self->fill) {
        self->fill(reinterpret_cast<float *>(stream), frames);
    }
}

} // namespace zelvane
