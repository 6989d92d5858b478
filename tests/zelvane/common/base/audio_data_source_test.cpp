// The track a device plays: reads stop at the end, seeks past it are refused.
#include "zelvane/common/base/audio_data_source.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelvane {
namespace {

void fill_three_frames(AudioDataSource &source) {
    std::vector<float> track{1, -1, 2, -2, 3, -3};
    source.init();
    source.replace(track);
}

TEST(AudioDataSourceTest, ReadsWholeFramesFromTheCursorAndStopsAtTheEnd) {
    AudioDataSource source;
    fill_three_frames(source);
    std::vector<float> out(8, 9.0f);
    uint64_t read = 0;
    EXPECT_EQ(AUDIO_SUCCESS, source.read(out.data(), 2, read));
    EXPECT_EQ(2u, read);
    EXPECT_EQ((std::vector<float>{1, -1, 2, -2, 9, 9, 9, 9}), out);
    EXPECT_EQ(AUDIO_SUCCESS, source.read(out.data(), 4, read));
    EXPECT_EQ(1u, read);
    EXPECT_EQ(3.0f, out[0]);
    EXPECT_EQ(AUDIO_SUCCESS, source.read(out.data(), 4, read));
    EXPECT_EQ(0u, read);
    uint64_t cursor = 0;
    source.get_cursor(cursor);
    EXPECT_EQ(3u, cursor);
}

TEST(AudioDataSourceTest, SeeksUpToTheEndAndRefusesBeyondIt) {
    AudioDataSource source;
    fill_three_frames(source);
    uint64_t length = 0;
    source.get_length(length);
    EXPECT_EQ(3u, length);
    EXPECT_EQ(AUDIO_SUCCESS, source.seek(3));
    EXPECT_EQ(AUDIO_SUCCESS, source.seek(1));
    EXPECT_EQ(AUDIO_INVALID_ARGS, source.seek(4));
    EXPECT_EQ(1u, source.cursor.load());
    EXPECT_STREQ("Invalid argument", audio_result_text(AUDIO_INVALID_ARGS));
}

TEST(AudioDataSourceTest, ReportsStereoFloatAt48kHz) {
    const AudioDataSource source;
    int bits = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    EXPECT_EQ(AUDIO_SUCCESS, source.get_data_format(bits, channels, rate));
    EXPECT_EQ(32, bits);
    EXPECT_EQ(2u, channels);
    EXPECT_EQ(48000u, rate);
}

} // namespace
} // namespace zelvane
