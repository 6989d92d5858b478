// The test tone: the sine's samples, and the sound an SDL device really plays (captured by SDL's disk driver).
#include "zelvane/client/app/test_tone.h"

#include "zelvane/common/loggers.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Each test that needs a TestTone gets a fresh logger whose null sink drops every line, so the
// device's log output stays out of the test run.
std::shared_ptr<spdlog::logger> quiet_logger() {
    return std::make_shared<spdlog::logger>("tone", std::make_shared<spdlog::sinks::null_sink_mt>());
}

TEST(SineWaveform, ChannelsAreEqualAndThePhaseCarriesOver) {
    SineWaveform wave{0.5, 1000.0, 48000.0, 0.0};
    std::vector<float> first(2 * 10);
    std::vector<float> second(2 * 10);
    wave.read(first.data(), 10, 2);
    wave.read(second.data(), 10, 2);
    for (int i = 0; i < 20; ++i) {
        const auto &samples = i < 10 ? first : second;
        const int frame = i % 10;
        const float expected = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
        EXPECT_NEAR(samples[2 * frame], expected, 1e-5) << i;
        EXPECT_EQ(samples[2 * frame], samples[2 * frame + 1]);
    }
}

TEST(SineWaveform, CallbackWithoutAWaveformWritesSilence) {
    std::vector<std::uint8_t> buffer(64, 0xff);
    TestTone::data_callback(nullptr, buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 64);
}

// Zero crossings upwards of the first channel, per second.
double measured_frequency(const std::vector<float> &samples) {
    // Only even indices are visited, the first channel of interleaved stereo; each step from a
    // negative sample to a non-negative one counts as one upward crossing.
    int crossings = 0;
    for (size_t i = 2; i < samples.size(); i += 2) {
        crossings += samples[i - 2] < 0.0f && samples[i] >= 0.0f;
    }
    // The crossings are divided by the seconds covered, frames over SAMPLE_RATE: for example, 110
    // crossings in a quarter second give 440 Hz.
    return crossings / (static_cast<double>(samples.size() / 2) / TestTone::SAMPLE_RATE);
}

TEST(TestTone, PlaysTheSineOnItsDevice) {
    test::TempDir dir;
    const fs::path capture = dir / "tone.raw";
    test::ScopedEnv env("SDL_AUDIODRIVER", "disk");
    env.set("SDL_DISKAUDIOFILE", capture.string());
    env.set("SDL_DISKAUDIODELAY", "0");
    TestTone tone(quiet_logger());
    ASSERT_TRUE(tone.is_open());
    EXPECT_FALSE(tone.is_playing());
    tone.start(440.0);
    EXPECT_TRUE(tone.is_playing());
    // The disk driver writes as fast as it is fed; wait for a quarter of a second of sound.
    const std::uintmax_t wanted = TestTone::SAMPLE_RATE / 4 * TestTone::CHANNELS * sizeof(float);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The error_code overload of file_size reports a failed query without throwing; the
    // five-second deadline caps the wait if the driver stalls.
    std::error_code error;
    while (fs::file_size(capture, error) < wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tone.stop();
    EXPECT_FALSE(tone.is_playing());
    std::ifstream in(capture, std::ios::binary);
    std::vector<float> samples(wanted / sizeof(float));
    in.read(reinterpret_cast<char *>(samples.data()), static_cast<std::streamsize>(wanted));
    // Reading exactly the wanted byte count checks that the capture holds the whole quarter second
    // before any measuring.
    ASSERT_EQ(static_cast<std::uintmax_t>(in.gcount()), wanted);
    // Over a quarter second each counted crossing is worth 4 Hz, so the 8 Hz tolerance allows two
    // crossings too many or too few.
    EXPECT_NEAR(measured_frequency(samples), 440.0, 8.0);
    float peak = 0.0f;
    for (float s : samples) {
        peak = std::max(peak, std::abs(s));
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST(TestTone, WithoutADeviceItLogsAndDoesNothing) {
    // An unknown driver name makes opening the device fail, so start must leave the tone stopped
    // and exactly one error line must be logged.
    test::ScopedEnv env("SDL_AUDIODRIVER", "no-such-driver");
    test::ensure_loggers({"Client"});
    test::LogCapture log({"Client"});
    TestTone tone(get_logger("Client"));
    EXPECT_FALSE(tone.is_open());
    tone.start(440.0);
    EXPECT_FALSE(tone.is_playing());
    EXPECT_EQ(log.count("error", "Failed to open audio playback device"), 1);
}

} // namespace
} // namespace zelvane
