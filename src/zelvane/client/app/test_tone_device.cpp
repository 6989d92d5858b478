// The Explorer's test-tone playback device.
#include "zelvane/client/app/test_tone_device.h"

#include "zelvane/common/base/loggers.h"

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

TestToneDevice::TestToneDevice() : device([this](float *out, std::uint32_t frames) { fill(out, frames); }) {
    waveform.channels = device.channels();
    waveform.sample_rate = device.sample_rate();
    if (!device.ok()) {
        auto logger = get_logger("Client");
        logger->error("Failed to open audio playback device");
        logger->debug("Audio device: {}", device.error());
    }
}

bool TestToneDevice::start(double frequency_hz, double amplitude) {
    stop();
    waveform.frequency_hz = frequency_hz;
    waveform.amplitude = amplitude;
    waveform.phase = 0.0;
    // The device is opened again here when it could not be before.
    playing = device.start();
    return playing;
}

void TestToneDevice::stop() {
    // After the device's stop no callback runs, so the waveform may change next.
    device.stop();
    playing = false;
}

void TestToneDevice::fill(float *out, std::uint32_t frames) {
    try {
        // The device converts to whatever the hardware wants, so it always hands over 32-bit floats.
        test_tone_data_callback(out, frames, true, device.channels(), &waveform);
    } catch (const std::exception &e) {
        // An exception must not leave the audio thread; the device has silenced the buffer already.
        spdlog::error("test tone: {}", e.what());
    }
}

} // namespace zelvane
