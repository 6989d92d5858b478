// The Explorer's second playback device: sine test tones for the audible-range settings.
#pragma once

#include "zelvane/client/frontend/iq_proc_sinks/audio_playback_device.h"

#include <atomic>
#include <cstdint>

namespace zelvane {

// A sine generator in the device's format (32-bit float, interleaved channels).
struct SineWaveform {
    double amplitude = 0.5;
    double frequency_hz = 440.0;
    std::uint32_t channels = 2;
    std::uint32_t sample_rate = 48000;
    double phase = 0.0; // radians, carried from one callback to the next

    // Fills `frames` frames, the same value in every channel.
    void read(float *out, std::uint32_t frames);
};

// Fills the device's buffer from `waveform`; throws std::runtime_error "Unexpected format", "Unexpected number of
// channels" or "Unexpected null user data" when the device is not what the tones are made for.
void test_tone_data_callback(float *out, std::uint32_t frames, bool float_format, std::uint32_t channels,
                             SineWaveform *waveform);

// A source of the program's playback device (32-bit float, 2 channels, 48000 Hz, default output), made stopped by
// construction. The GUI thread starts and stops it; the waveform is changed only while it is stopped. The audio
// thread belongs to the audio library; the destructor takes the source off the device.
class TestToneDevice {
public:
    TestToneDevice();
    TestToneDevice(const TestToneDevice &) = delete;
    TestToneDevice &operator=(const TestToneDevice &) = delete;

    bool is_open() const { return device.ok(); }
    // Why the playback device could not be opened at the last try; empty once it is open.
    std::string error() const { return device.error(); }
    // Sets the waveform up as a sine of `amplitude` at `frequency_hz` and starts the device; false when it cannot be
    // opened.
    bool start(double frequency_hz, double amplitude = 0.5);
    void stop();
    bool is_playing() const { return playing.load(); }
    const SineWaveform &get_waveform() const { return waveform; }

private:
    void fill(float *out, std::uint32_t frames);

    SineWaveform waveform;
    std::atomic<bool> playing{false};
    // Last: it is closed first, so that its callback never sees the waveform gone.
    AudioPlaybackDevice device;
};

} // namespace zelvane
