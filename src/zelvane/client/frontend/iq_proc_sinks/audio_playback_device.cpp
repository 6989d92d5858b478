// Playback through SDL's audio subsystem, which lives beside the window library and is used for nothing else.
#include "zelvane/client/frontend/iq_proc_sinks/audio_playback_device.h"

#include "zelvane/common/base/audio_data_source.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zelvane {

namespace {

// Holds the audio thread out of the device's callback for a scope; nothing when no device is open.
class DeviceLock {
public:
    explicit DeviceLock(SDL_AudioDeviceID id) : id(id) {
        if (id != 0) {
            SDL_LockAudioDevice(id);
        }
    }
    ~DeviceLock() {
        if (id != 0) {
            SDL_UnlockAudioDevice(id);
        }
    }
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

private:
    SDL_AudioDeviceID id;
};

} // namespace

// The program's one playback device and its sources. Lock order: `mutex`, then the device's lock (SDL's, which its
// audio thread holds around the callback); the callback takes neither of ours, so it never waits for a source.
struct SharedPlaybackDevice {
    std::mutex mutex;
    std::atomic<SDL_AudioDeviceID> id{0};
    // Changed under `mutex` and, while the device is open, its lock; the callback reads it under the device's lock.
    std::vector<AudioPlaybackDevice *> sources;
    size_t started_count = 0; // under `mutex`; the device runs while it is above 0
    std::vector<float> mix;   // the audio thread's own

    static SharedPlaybackDevice &instance() {
        static SharedPlaybackDevice shared;
        return shared;
    }

    // With `mutex` held: opens the device unless it is open; `why` gets SDL's reason when it cannot be.
    bool open(std::string &why) {
        if (id != 0) {
            return true;
        }
        // The audio subsystem starts SDL's event subsystem, which would otherwise catch SIGINT and SIGTERM as quit
        // events that nothing here reads: Ctrl+C and `kill` would no longer end the program.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            why = reason();
            return false;
        }
        SDL_AudioSpec wanted{};
        wanted.freq = static_cast<int>(AudioDataFormat::SAMPLE_RATE);
        wanted.format = AUDIO_F32SYS;
        wanted.channels = static_cast<Uint8>(AudioDataFormat::CHANNELS);
        wanted.samples = 1024; // about 21 ms at 48 kHz: short enough for a responsive stop
        wanted.callback = &SharedPlaybackDevice::callback;
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
        // No changes allowed: SDL converts to whatever the hardware wants, so the callback always sees our format.
        const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
        if (device == 0) {
            why = reason();
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
        id = device;
        return true;
    }

    // With `mutex` held, once the last source is gone.
    void close() {
        if (id == 0) {
            return;
        }
        SDL_CloseAudioDevice(id); // ends the audio thread
        id = 0;
        started_count = 0;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    static std::string reason() {
        const std::string text = SDL_GetError();
        return text.empty() ? "unknown error" : text;
    }

    static void callback(void *user, uint8_t *stream, int length) {
        auto *self = static_cast<SharedPlaybackDevice *>(user);
        std::memset(stream, 0, static_cast<size_t>(length)); // 0.0f is silence for float samples
        const size_t values = static_cast<size_t>(length) / sizeof(float);
        const auto frames = static_cast<uint32_t>(values / AudioDataFormat::CHANNELS);
        auto *out = reinterpret_cast<float *>(stream);
        for (AudioPlaybackDevice *source : self->sources) {
            if (!source->started || !source->fill) {
                continue;
            }
            self->mix.assign(values, 0.0f);
            try {
                source->fill(self->mix.data(), frames);
            } catch (...) {
                // A source must not throw; what it left is played, and the audio thread goes on.
            }
            for (size_t i = 0; i < values; ++i) {
                out[i] += self->mix[i];
            }
        }
    }
};

AudioPlaybackDevice::AudioPlaybackDevice(Fill fill_frames) : fill(std::move(fill_frames)) {
    auto &shared = SharedPlaybackDevice::instance();
    std::lock_guard lock(shared.mutex);
    std::string why;
    shared.open(why);
    {
        DeviceLock device(shared.id);
        shared.sources.push_back(this);
    }
    std::lock_guard error_lock(error_mutex);
    error_text = why;
}

AudioPlaybackDevice::~AudioPlaybackDevice() {
    stop();
    auto &shared = SharedPlaybackDevice::instance();
    std::lock_guard lock(shared.mutex);
    {
        DeviceLock device(shared.id);
        shared.sources.erase(std::remove(shared.sources.begin(), shared.sources.end(), this), shared.sources.end());
    }
    if (shared.sources.empty()) {
        shared.close();
    }
}

bool AudioPlaybackDevice::ok() const {
    return SharedPlaybackDevice::instance().id != 0;
}

std::string AudioPlaybackDevice::error() const {
    std::lock_guard lock(error_mutex);
    return error_text;
}

uint32_t AudioPlaybackDevice::channels() const {
    return AudioDataFormat::CHANNELS;
}

uint32_t AudioPlaybackDevice::sample_rate() const {
    return AudioDataFormat::SAMPLE_RATE;
}

bool AudioPlaybackDevice::start() {
    auto &shared = SharedPlaybackDevice::instance();
    std::lock_guard lock(shared.mutex);
    std::string why;
    const bool open = shared.open(why);
    {
        std::lock_guard error_lock(error_mutex);
        error_text = why;
    }
    if (!open) {
        return false;
    }
    if (started) {
        return true;
    }
    {
        DeviceLock device(shared.id);
        started = true;
    }
    if (shared.started_count++ == 0) {
        SDL_PauseAudioDevice(shared.id, 0);
    }
    return true;
}

void AudioPlaybackDevice::stop() {
    auto &shared = SharedPlaybackDevice::instance();
    std::lock_guard lock(shared.mutex);
    if (!started) {
        return;
    }
    {
        // Once this returns the callback has left the source and will not enter it again.
        DeviceLock device(shared.id);
        started = false;
    }
    if (--shared.started_count == 0) {
        SDL_PauseAudioDevice(shared.id, 1);
    }
}

void AudioPlaybackDevice::exclusive(const std::function<void()> &change) {
    auto &shared = SharedPlaybackDevice::instance();
    std::lock_guard lock(shared.mutex);
    DeviceLock device(shared.id);
    change();
}

size_t AudioPlaybackDevice::source_count() {
    auto &shared = SharedPlaybackDevice::instance();
    std::lock_guard lock(shared.mutex);
    return shared.sources.size();
}

} // namespace zelvane
