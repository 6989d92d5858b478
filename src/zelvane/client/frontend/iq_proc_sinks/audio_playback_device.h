// Playback on the default audio output: the one place that talks to the platform's audio library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace zelvane {

// A device of interleaved 32-bit float frames at a fixed rate, fed by a callback on the device's own audio thread.
// The device opens stopped. Construction, start, stop, exclusive and destruction belong to one owner (any thread);
// after stop() returns the callback is not running and does not run again until start().
class AudioPlaybackDevice {
public:
    // Called on the audio thread for `frames` frames; `out` is silenced before the call, so frames left alone are
    // silent. Must not throw.
    using Fill = std::function<void(float *out, uint32_t frames)>;

    // Never throws for want of a device: ok() is then false and error() tells why.
    AudioPlaybackDevice(uint32_t channels, uint32_t sample_rate, Fill fill);
    ~AudioPlaybackDevice();
    AudioPlaybackDevice(const AudioPlaybackDevice &) = delete;
    AudioPlaybackDevice &operator=(const AudioPlaybackDevice &) = delete;

    bool ok() const { return device != 0; }
    const std::string &error() const { return error_text; }
    uint32_t channels() const { return channel_count; }
    uint32_t sample_rate() const { return rate; }

    void start();
    void stop();
    bool is_started() const { return started; }

    // Runs `change` while the audio thread is kept out of the callback (for replacing what the callback reads).
    void exclusive(const std::function<void()> &change);

private:
    static void audio_callback(void *user, uint8_t *stream, int length);

    uint32_t device = 0;
    uint32_t channel_count;
    uint32_t rate;
    Fill fill;
    std::atomic<bool> started{false}; // the owner and a processing thread may both stop the device
    bool subsystem_started = false;
    std::string error_text;
};

} // namespace zelvane
