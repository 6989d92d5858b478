// The test tone of the audible-range settings: a sine played on a small playback device of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace spdlog {
class logger;
}

namespace zelvane {

// A sine of fixed amplitude, read frame by frame; the phase carries over between reads so that the tone is seamless.
struct SineWaveform {
    double amplitude = 0.5;
    double frequency = 0.0;
    double sample_rate = 48000.0;
    double phase = 0.0; // in cycles, 0 <= phase < 1

    // Writes `frames` frames of `channels` interleaved samples, every channel the same.
    void read(float *out, int frames, int channels);
};

// The device's audio thread reads the waveform; the GUI thread sets it up only while the device is stopped.
class TestTone {
public:
    static constexpr int SAMPLE_RATE = 48000;
    static constexpr int CHANNELS = 2;

    // Opens the default playback device (32-bit float, 2 channels, 48000 Hz), stopped. When it cannot be opened,
    // logs "Failed to open audio playback device" (error) on `logger` and stays closed: start then does nothing.
    explicit TestTone(std::shared_ptr<spdlog::logger> logger);
    ~TestTone();
    TestTone(const TestTone &) = delete;
    TestTone &operator=(const TestTone &) = delete;

    bool is_open() const { return device != 0; }
    bool is_playing() const { return playing; }

    // Stops a playing tone, sets the waveform to a sine of amplitude 0.5 at `frequency` Hz and starts the device.
    void start(double frequency);
    void stop();

    // The device's callback: fills `bytes` bytes of float frames from the waveform `user_data` points at; silence
    // when the format is not the expected one or there is no waveform.
    static void data_callback(void *user_data, std::uint8_t *stream, int bytes);

private:
    std::shared_ptr<spdlog::logger> logger;
    std::uint32_t device = 0;
    bool audio_initialised = false;
    bool playing = false;
    SineWaveform waveform;
};

} // namespace zelvane
