// Playback on the default audio output: the one place that talks to the platform's audio library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zelvane {

// One source of sound on the program's single playback device: interleaved 32-bit float stereo frames at 48000 Hz,
// fed by a callback on the device's audio thread. Some drivers allow one open device only (SDL's dummy driver does),
// so every source of the program plays through one shared device: it is opened with the first source (and again by
// start() when it could not be), closed with the last, and its callback mixes the sources that are started.
//
// A source opens stopped. Construction, start, stop, exclusive and destruction belong to one owner (any thread);
// after stop() returns the callback is not running for this source and does not run again until start().
class AudioPlaybackDevice {
public:
    // Called on the audio thread for `frames` frames; `out` is silenced before the call, so frames left alone are
    // silent. Must not throw.
    using Fill = std::function<void(float *out, uint32_t frames)>;

    // Never throws for want of a device: ok() is then false and error() tells why.
    explicit AudioPlaybackDevice(Fill fill);
    ~AudioPlaybackDevice();
    AudioPlaybackDevice(const AudioPlaybackDevice &) = delete;
    AudioPlaybackDevice &operator=(const AudioPlaybackDevice &) = delete;

    // Whether the shared device is open; once it is, it stays open while this source exists.
    bool ok() const;
    // Why the device could not be opened at the last try; empty once it is open.
    std::string error() const;
    uint32_t channels() const;
    uint32_t sample_rate() const;

    // Opens the shared device first when it is not open; false (nothing plays) when it cannot be.
    bool start();
    void stop();
    bool is_started() const { return started; }

    // Runs `change` while the audio thread is kept out of the callback (for replacing what the callback reads).
    void exclusive(const std::function<void()> &change);

    // The sources that exist now (tests: every source is gone after its owner).
    static size_t source_count();

private:
    friend struct SharedPlaybackDevice;

    Fill fill;
    // Read by the audio thread under the device's lock, written under it.
    std::atomic<bool> started{false};
    mutable std::mutex error_mutex;
    std::string error_text;
};

} // namespace zelvane
