// The program's one playback device: every source plays through it, so a driver that allows one open device (SDL's
// dummy driver) still plays them all, mixed; it opens with the first source and closes with the last; a source made
// while no device can be opened says why, and tries again when it is started.
#include "zelvane/client/frontend/iq_proc_sinks/audio_playback_device.h"

#include "audio_sink_fixtures.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

// A source that fills every frame with one value and counts its callbacks.
struct ConstantSource {
    explicit ConstantSource(float value)
        : device([this, value](float *out, uint32_t frames) {
              std::fill(out, out + 2 * static_cast<size_t>(frames), value);
              ++calls;
          }) {}
    // Waits (generously: a loaded machine) until `more` further callbacks ran.
    bool wait_for_calls(int more) {
        const int target = calls + more;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (calls < target && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return calls >= target;
    }

    std::atomic<int> calls{0};
    AudioPlaybackDevice device; // last: taken off the device before the counter goes
};

TEST(AudioPlaybackDevice, AllSourcesPlayOnADriverThatAllowsOneOpenDevice) {
    test::ScopedEnv driver{"SDL_AUDIODRIVER", "dummy"};
    ConstantSource tone(0.1f);
    ConstantSource first_view(0.2f);
    ConstantSource second_view(0.3f);
    for (ConstantSource *source : {&tone, &first_view, &second_view}) {
        EXPECT_TRUE(source->device.ok()) << source->device.error();
        EXPECT_EQ(source->device.error(), "");
        ASSERT_TRUE(source->device.start());
    }
    for (ConstantSource *source : {&tone, &first_view, &second_view}) {
        EXPECT_TRUE(source->wait_for_calls(3));
    }
    // A stopped source is left alone while the others play on.
    first_view.device.stop();
    const int stopped_at = first_view.calls;
    EXPECT_TRUE(second_view.wait_for_calls(3));
    EXPECT_EQ(first_view.calls, stopped_at);
    EXPECT_FALSE(first_view.device.is_started());
}

// What two started sources play together is their sum; a source that is not started adds nothing.
TEST(AudioPlaybackDevice, TheStartedSourcesAreMixed) {
    test::TempDir dir;
    const auto capture = dir / "mixed.raw";
    test::ScopedEnv driver{"SDL_AUDIODRIVER", "disk"};
    test::ScopedEnv file{"SDL_DISKAUDIOFILE", capture.string()};
    test::ScopedEnv delay{"SDL_DISKAUDIODELAY", std::nullopt}; // the pace of real playback
    {
        ConstantSource low(0.25f);
        ConstantSource high(0.5f);
        ConstantSource idle(0.125f);
        ASSERT_TRUE(low.device.start());
        ASSERT_TRUE(high.device.start());
        EXPECT_TRUE(low.wait_for_calls(5));
        EXPECT_TRUE(high.wait_for_calls(5));
        EXPECT_EQ(idle.calls, 0);
    } // the last source closes the device, which finishes the file
    // A few seconds of sound at most, whatever the machine's pace.
    ASSERT_LT(std::filesystem::file_size(capture), 16u << 20);
    std::ifstream in(capture, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    const auto mixed = std::count(samples.begin(), samples.end(), 0.75f);
    EXPECT_GT(mixed, 4 * 1024); // several whole buffers of both together
    for (const float v : samples) {
        ASSERT_TRUE(v == 0.0f || v == 0.25f || v == 0.5f || v == 0.75f) << v;
    }
}

TEST(AudioPlaybackDevice, WithoutADeviceStartSaysWhyAndTriesAgain) {
    test::ScopedEnv driver{"SDL_AUDIODRIVER", "no_such_driver"};
    ConstantSource source(0.1f);
    EXPECT_FALSE(source.device.ok());
    EXPECT_EQ(source.device.error(), "Audio target 'no_such_driver' not available");
    EXPECT_FALSE(source.device.start());
    EXPECT_FALSE(source.device.is_started());
    EXPECT_EQ(source.device.error(), "Audio target 'no_such_driver' not available");

    // Once a device can be opened, starting opens it and plays.
    driver.set("SDL_AUDIODRIVER", "dummy");
    ASSERT_TRUE(source.device.start());
    EXPECT_TRUE(source.device.ok());
    EXPECT_EQ(source.device.error(), "");
    EXPECT_TRUE(source.wait_for_calls(3));
}

TEST(AudioPlaybackDevice, TheDeviceClosesWithItsLastSource) {
    test::ScopedEnv driver{"SDL_AUDIODRIVER", "dummy"};
    {
        ConstantSource first(0.1f);
        {
            ConstantSource second(0.2f);
            EXPECT_EQ(AudioPlaybackDevice::source_count(), 2u);
        }
        // Still open for the one that is left.
        EXPECT_TRUE(first.device.ok());
        ASSERT_TRUE(first.device.start());
        EXPECT_TRUE(first.wait_for_calls(2));
    }
    EXPECT_EQ(AudioPlaybackDevice::source_count(), 0u);

    // Closed: someone else may now take the driver's only device, and a new source is told so until it is free.
    test::OtherAudioHolder other;
    ASSERT_TRUE(other.holds());
    ConstantSource late(0.1f);
    EXPECT_FALSE(late.device.ok());
    EXPECT_EQ(late.device.error(), "Audio device already open");
    EXPECT_FALSE(late.device.start());
    other.release();
    EXPECT_TRUE(late.device.start());
    EXPECT_TRUE(late.wait_for_calls(2));
}

} // namespace
} // namespace zelvane
