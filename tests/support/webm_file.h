// What a WebM file holds, read back with ffprobe: its streams, the video size, packet counts and the duration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelvane::test {

struct WebmFile {
    std::string video_codec; // empty without a video stream
    std::string audio_codec; // empty without an audio stream
    int width = 0;
    int height = 0;
    int video_packets = 0;
    int audio_packets = 0;
    double duration_s = 0.0;
    std::string error; // ffprobe's complaint when it could not read the file
};

// Nothing when ffprobe is not installed (the caller then skips its checks of the content).
std::optional<WebmFile> read_webm(const std::filesystem::path &file);

} // namespace zelvane::test
