// The WebM writer: files that other tools read and decode, the packet counts of the interleaving, and its refusals.
#include "zelvane/client/frontend/iq_proc_sinks/offline_webm_writer.h"

#include "support/installed_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cmath>

namespace zelvane {
namespace {

// This declares var as the tool's path and skips the test when the tool is not found. GTEST_SKIP
// returns from the function it is in, so the macro belongs at the top level of a test body.
#define REQUIRE_TOOL(var, name)                                                                                        \
    const auto var = test::find_installed_tool(name);                                                                  \
    if (var.empty()) {                                                                                                 \
        GTEST_SKIP() << name << " is not installed (scripts/install-deps installs it)";                                \
    }

// Two tones, left 440 Hz, right 660 Hz.
std::vector<float> stereo_tones(int64_t frames) {
    // Left and right samples are interleaved, 2 floats per frame at amplitude 0.5, on a 48000 Hz
    // timeline.
    std::vector<float> audio(static_cast<size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        audio[2 * i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
        audio[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 660.0 * static_cast<double>(i) / 48000.0));
    }
    return audio;
}

OfflineWebmWriter::Config small_config() {
    // Only the picture size changes. The timing tests below rely on the other defaults giving 30
    // fps and 960-frame audio packets at 48000 Hz.
    OfflineWebmWriter::Config config;
    config.width = 64;
    config.height = 48;
    return config;
}

// A moving bar, so that every frame differs.
OfflineWebmWriter::FrameProvider moving_bar(int width, int height, int type = CV_8UC3) {
    // Column index % width is painted over the background. For a one-channel type, only the first
    // value of each scalar counts.
    return [=](int index) {
        cv::Mat frame(height, width, type, cv::Scalar(200, 0, 0, 255));
        frame.colRange(index % width, index % width + 1).setTo(cv::Scalar(0, 255, 255, 255));
        return frame;
    };
}

nlohmann::json probe_packets(const std::filesystem::path &ffprobe, const std::filesystem::path &file) {
    // ffprobe lists, as JSON, each stream with its codec, size and audio fields, and each packet
    // with its stream and presentation time.
    const auto run = test::run_program(ffprobe, {"-v", "error", "-show_entries",
                                                 "stream=index,codec_name,width,height,channels,sample_rate:packet="
                                                 "stream_index,pts_time",
                                                 "-of", "json", file.string()});
    // A failed probe is reported but its output is still parsed, so the test goes on and fails on
    // the JSON.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return nlohmann::json::parse(run.out);
}

// Packets per stream index, and the presentation times of each stream in file order.
std::map<int, std::vector<double>> packet_times(const nlohmann::json &probe) {
    std::map<int, std::vector<double>> times;
    for (const auto &packet : probe["packets"]) {
        // Packets come in file order, so each stream's list keeps its own order. ffprobe gives the
        // times as strings, so stod reads them.
        times[packet["stream_index"].get<int>()].push_back(std::stod(packet["pts_time"].get<std::string>()));
    }
    return times;
}

class OfflineWebmWriterTest : public ::testing::Test {
protected:
    test::TempDir dir;
};

// 145 whole packets and 300 frames: 2 whole seconds give 60 pictures, and the last of 146 packets is padded.
TEST_F(OfflineWebmWriterTest, ToolsReadAndDecodeTheFileWithTheExpectedCounts) {
    REQUIRE_TOOL(ffprobe, "ffprobe");
    REQUIRE_TOOL(mkvmerge, "mkvmerge");
    REQUIRE_TOOL(ffmpeg, "ffmpeg");
    // 145 x 960 + 300 = 139500 frames. Integer division gives 139500 / 48000 = 2 whole seconds, so
    // there are 60 pictures, and the 43500 frames beyond still reach the audio track.
    const int64_t audio_frames = 145 * 960 + 300;
    const int64_t video_frames = audio_frames / 48000 * 30;
    ASSERT_EQ(video_frames, 60);
    const auto path = dir / "export.webm";
    OfflineWebmWriter writer;
    const auto config = small_config();
    ASSERT_EQ(writer.run(path.string(), config, stereo_tones(audio_frames), audio_frames, video_frames,
                         moving_bar(config.width, config.height)),
              "");

    const auto probe = probe_packets(ffprobe, path);
    ASSERT_EQ(probe["streams"].size(), 2u);
    EXPECT_EQ(probe["streams"][0]["codec_name"], "vp9");
    EXPECT_EQ(probe["streams"][0]["width"], 64);
    EXPECT_EQ(probe["streams"][0]["height"], 48);
    EXPECT_EQ(probe["streams"][1]["codec_name"], "opus");
    EXPECT_EQ(probe["streams"][1]["channels"], 2);
    EXPECT_EQ(probe["streams"][1]["sample_rate"], "48000");
    auto times = packet_times(probe);
    ASSERT_EQ(times[0].size(), 60u);
    // These are 145 full packets and one more holding the last 300 frames, padded to a whole
    // packet.
    ASSERT_EQ(times[1].size(), 146u);
    // Picture i starts at audio frame 1600 i, packet j at 960 j (times in whole ms). The audio packets are placed
    // earlier by the 6.5 ms codec delay, so that the first audible sample and the first picture meet (within the
    // millisecond rounding).
    for (size_t i = 0; i < times[0].size(); ++i) {
        // 1600 audio frames per picture at 48000 Hz is 1/30 s, and the tolerance covers
        // millisecond rounding.
        EXPECT_NEAR(times[0][i] - times[0][0], static_cast<double>(i) / 30.0, 0.0006) << i;
    }
    for (size_t j = 0; j < times[1].size(); ++j) {
        // Each packet holds 960 frames, which is 0.02 s, and the tolerance is about one
        // millisecond.
        EXPECT_NEAR(times[1][j] - times[1][0], static_cast<double>(j) * 0.02, 0.0011) << j;
    }
    EXPECT_NEAR(times[1][0] + 0.0065, times[0][0], 0.0011);

    const auto info = test::run_program(mkvmerge, {"-J", path.string()});
    ASSERT_EQ(info.exit_code, 0) << info.out << info.err;
    const auto json = nlohmann::json::parse(info.out);
    EXPECT_EQ(json["container"]["type"], "Matroska");
    ASSERT_EQ(json["tracks"].size(), 2u);
    // Video is track 1 and audio is track 2, matching stream indices 0 and 1 from ffprobe.
    EXPECT_EQ(json["tracks"][0]["properties"]["number"], 1);
    EXPECT_EQ(json["tracks"][0]["properties"]["codec_id"], "V_VP9");
    EXPECT_EQ(json["tracks"][0]["properties"]["pixel_dimensions"], "64x48");
    EXPECT_EQ(json["tracks"][1]["properties"]["number"], 2);
    EXPECT_EQ(json["tracks"][1]["properties"]["codec_id"], "A_OPUS");
    EXPECT_EQ(json["tracks"][1]["properties"]["audio_channels"], 2);
    // "OpusHead", version 1, 2 channels, pre-skip 312, 48000 Hz, gain 0, mapping 0.
    EXPECT_EQ(json["tracks"][1]["properties"]["codec_private_data"], "4f707573486561640102380180bb0000000000");

    // Both streams are decoded into the null muxer; with -v error nothing is printed unless a
    // packet fails.
    const auto decode = test::run_program(
        ffmpeg, {"-v", "error", "-i", path.string(), "-map", "0:v", "-map", "0:a", "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "");
}

// Video frame i starts at audio frame floor(i x rate / fps), exactly, however long the export: the first frames at
// 48000 Hz and 30 fps and at 44100 Hz and 24 fps (where a frame lasts 1837.5 audio frames), and frames ten hours in.
TEST(OfflineWebmWriterScheduleTest, VideoFramesStartAtTheAudioFrameOfTheirTimeWithoutDrift) {
    const struct {
        int32_t rate, fps;
        std::vector<int64_t> starts;
    } cases[] = {{48000, 30, {0, 1600, 3200, 4800, 6400}},
                 {44100, 24, {0, 1837, 3675, 5512, 7350}},
                 {44100, 30, {0, 1470, 2940, 4410}},
                 {48000, 7, {0, 6857, 13714, 20571, 27428, 34285, 41142, 48000}}};
    for (const auto &c : cases) {
        for (size_t i = 0; i < c.starts.size(); ++i) {
            // video_frame_start computes floor(i x rate / fps) from i directly. At 44100 Hz and 24
            // fps, frame 1 is 1837.5 rounded down to 1837 and frame 2 is exactly 3675; at 48000 Hz
            // and 7 fps, frame 7 lands on 48000.
            EXPECT_EQ(c.starts[i], OfflineWebmWriter::video_frame_start(static_cast<int64_t>(i), c.rate, c.fps))
                << c.rate << " Hz, " << c.fps << " fps, frame " << i;
        }
        // Ten hours at 30 fps is 1080000 frames, and 1080000 x 48000 = 51840000000, which is past
        // 32 bits. The exact 10 x 3600 x rate, and the same offset one frame later, show that no
        // rounding accumulated.
        const int64_t ten_hours = int64_t{10} * 3600 * c.fps;
        EXPECT_EQ(int64_t{10} * 3600 * c.rate, OfflineWebmWriter::video_frame_start(ten_hours, c.rate, c.fps));
        EXPECT_EQ(int64_t{10} * 3600 * c.rate + c.starts[1],
                  OfflineWebmWriter::video_frame_start(ten_hours + 1, c.rate, c.fps));
    }
}

// The first picture and the first audible sound start together. The audio track starts earlier by the pre-skip
// (312 frames, 6.5 ms) that decoders drop, as Opus in Matroska does; times are in whole milliseconds.
TEST_F(OfflineWebmWriterTest, TheFirstPictureAndTheFirstAudibleSoundStartTogether) {
    REQUIRE_TOOL(ffprobe, "ffprobe");
    const auto path = dir / "export.webm";
    OfflineWebmWriter writer;
    const auto config = small_config();
    // This is one second: 48000 audio frames and 30 pictures.
    ASSERT_EQ(
        writer.run(path.string(), config, stereo_tones(48000), 48000, 30, moving_bar(config.width, config.height)), "");
    // -show_frames decodes the streams, so the frame times are the decoded ones, while start_time
    // is each stream's own start.
    const auto run = test::run_program(ffprobe, {"-v", "error", "-show_entries",
                                                 "stream=index,start_time:frame=stream_index,pts_time", "-show_frames",
                                                 "-of", "json", path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto probe = nlohmann::json::parse(run.out);
    std::map<int, double> start, first_frame;
    for (const auto &stream : probe["streams"]) {
        start[stream["index"].get<int>()] = std::stod(stream["start_time"].get<std::string>());
    }
    for (const auto &frame : probe["frames"]) {
        // emplace keeps the first frame of each stream and ignores the later ones.
        first_frame.emplace(frame["stream_index"].get<int>(), std::stod(frame["pts_time"].get<std::string>()));
    }
    ASSERT_EQ(2u, start.size());
    ASSERT_EQ(2u, first_frame.size());
    // Video starts at 0 and audio 6.5 ms earlier (312 of 48000 frames), yet the first decoded
    // frames of both meet.
    EXPECT_NEAR(0.0, start[0], 0.0006);
    EXPECT_NEAR(start[0] - 0.0065, start[1], 0.0006);
    EXPECT_NEAR(first_frame[0], first_frame[1], 0.0006);
    EXPECT_NEAR(start[0], first_frame[0], 0.0006);
}

TEST_F(OfflineWebmWriterTest, HalfASecondGivesNoPictureButBothTracks) {
    REQUIRE_TOOL(ffprobe, "ffprobe");
    const int64_t audio_frames = 24000;
    const auto path = dir / "short.webm";
    OfflineWebmWriter writer;
    const auto config = small_config();
    // 24000 / 48000 x 30 is 0 by integer division, so no picture is asked for, and 24000 / 960
    // gives 25 audio packets.
    ASSERT_EQ(writer.run(path.string(), config, stereo_tones(audio_frames), audio_frames, audio_frames / 48000 * 30,
                         moving_bar(config.width, config.height)),
              "");
    const auto probe = probe_packets(ffprobe, path);
    // The video stream is still declared even though it has no packets.
    ASSERT_EQ(probe["streams"].size(), 2u);
    EXPECT_EQ(probe["streams"][0]["codec_name"], "vp9");
    auto times = packet_times(probe);
    EXPECT_EQ(times[0].size(), 0u);
    EXPECT_EQ(times[1].size(), 25u);
}

TEST_F(OfflineWebmWriterTest, RefusalsAndFailuresAreMessages) {
    const auto audio = stereo_tones(48000);
    const auto config = small_config();
    auto no_fps = config;
    no_fps.fps = 0;
    auto no_packet = config;
    no_packet.opusFrameSize = 0;
    auto vga = config;
    vga.width = 640;
    vga.height = 480;
    // This is one float short of the 96000 that 48000 stereo frames need.
    const std::vector<float> short_audio(audio.begin(), audio.end() - 1);
    const struct {
        const char *name;
        OfflineWebmWriter::Config config;
        const std::vector<float> *audio;
        OfflineWebmWriter::FrameProvider provider;
        std::string result;
        bool file;
    } cases[] = {
        {"fps 0", no_fps, &audio, moving_bar(64, 48), "Invalid config", false},
        {"no packet size", no_packet, &audio, moving_bar(64, 48), "Invalid opusFrameSize", false},
        {"short audio", config, &short_audio, moving_bar(64, 48), "audioInterleavedF32 too small for totalAudioFrames",
         false},
        {"wider picture", vga, &audio, moving_bar(641, 480),
         "Failed to write video frame: Frame size mismatch. Expected 640x480 got 641x480", true},
        {"grey picture", config, &audio, moving_bar(64, 48, CV_8UC1),
         "Failed to write video frame: Unsupported frame type: expected CV_8UC3 or CV_8UC4", true},
        {"empty picture", config, &audio, [](int) { return cv::Mat(); },
         "Failed to write video frame: FrameProvider returned empty frame", true},
        {"throwing provider", config, &audio, [](int) -> cv::Mat { throw std::runtime_error("no picture"); },
         "Failed to write video frame: no picture", true},
        {"odd size",
         [] {
             auto odd = small_config();
             odd.width = 63;
             return odd;
         }(),
         &audio, moving_bar(63, 48),
         "Failed to initialize Vp9: frame width and height must be even and at least 2, got 63x48", true},
        {"four channels", config, &audio, moving_bar(64, 48, CV_8UC4), "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".webm");
        OfflineWebmWriter writer;
        // Each case writes 48000 audio frames and 30 pictures. The first three are refused before
        // any file exists, while the later failures arise in setting up or writing the video and
        // leave a file at the path; CV_8UC4 frames are accepted.
        EXPECT_EQ(writer.run(path.string(), c.config, *c.audio, 48000, 30, c.provider), c.result);
        EXPECT_EQ(std::filesystem::exists(path), c.file);
    }
}

TEST_F(OfflineWebmWriterTest, AnExistingFileIsReplacedOnlyByAFinishedExport) {
    const auto path = dir / "earlier.webm";
    test::write_file_bytes(path, "the user's earlier film");
    const auto config = small_config();
    OfflineWebmWriter failing;
    EXPECT_EQ(failing.run(path.string(), config, stereo_tones(48000), 48000, 30,
                          [](int) -> cv::Mat { throw std::runtime_error("no picture"); }),
              "Failed to write video frame: no picture");
    // The failed export leaves the old content in place, and the folder still holds a single
    // entry.
    EXPECT_EQ(test::read_file_bytes(path), "the user's earlier film");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no partial file is left beside it";

    OfflineWebmWriter finishing;
    EXPECT_EQ(finishing.run(path.string(), config, stereo_tones(48000), 48000, 30, moving_bar(64, 48)), "");
    const std::string written = test::read_file_bytes(path);
    ASSERT_GE(written.size(), 4u);
    // A finished export replaces the old file, and the new one starts with the four EBML magic
    // bytes.
    EXPECT_EQ(written.substr(0, 4), std::string("\x1a\x45\xdf\xa3", 4)) << "an EBML header";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(OfflineWebmWriterTest, AFileThatCannotBeOpenedIsNamedAndNotMade) {
    const auto path = dir / "missing" / "x.webm";
    OfflineWebmWriter writer;
    // The parent folder is missing. The error names the full path, and the writer does not create
    // the folder.
    EXPECT_EQ(writer.run(path.string(), small_config(), stereo_tones(960), 960, 0, moving_bar(64, 48)),
              "Failed to initialize webm: Failed to open output file: " + path.string());
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// A disk that fills up while the file is written ends the export with the system's reason.
TEST_F(OfflineWebmWriterTest, AFullDiskNamesItsReason) {
    // /dev/full can be opened but fails every write with ENOSPC, so the system's message reaches
    // the result.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const int64_t audio_frames = 2 * 48000;
    const auto config = small_config();
    OfflineWebmWriter writer;
    const std::string result = writer.run("/dev/full", config, stereo_tones(audio_frames), audio_frames, 60,
                                          moving_bar(config.width, config.height));
    EXPECT_NE(result.find("No space left on device"), std::string::npos) << result;
}

// A stop ends the file at the next packet; what was written stays readable.
TEST_F(OfflineWebmWriterTest, StopLeavesAShorterFinishedFile) {
    REQUIRE_TOOL(ffprobe, "ffprobe");
    const int64_t audio_frames = 3 * 48000;
    const auto path = dir / "stopped.webm";
    OfflineWebmWriter writer;
    const auto config = small_config();
    const auto bar = moving_bar(config.width, config.height);
    // The stop is asked for while frame 10 is being provided. Frame 10 is still written, giving 11
    // pictures, and the audio of three seconds (150 packets) ends before 30.
    const auto result = writer.run(path.string(), config, stereo_tones(audio_frames), audio_frames, 90, [&](int index) {
        if (index == 10) {
            writer.request_stop();
        }
        return bar(index);
    });
    EXPECT_EQ(result, "Exiting early as requested");
    const auto probe = probe_packets(ffprobe, path);
    auto times = packet_times(probe);
    EXPECT_EQ(times[0].size(), 11u);
    EXPECT_LT(times[1].size(), 30u);
    // The writer can be closed again and reused after a stop.
    EXPECT_EQ(writer.close(), "");
    EXPECT_EQ(writer.run((dir / "again.webm").string(), config, stereo_tones(960), 960, 0, bar), "");
}

} // namespace
} // namespace zelvane
