// Reading a WebM file back with ffprobe.
#include "support/webm_file.h"

#include "support/installed_tool.h"
#include "support/run_program.h"

#include <sstream>

namespace zelvane::test {

std::optional<WebmFile> read_webm(const std::filesystem::path &file) {
    const auto ffprobe = find_installed_tool("ffprobe");
    if (ffprobe.empty()) {
        return std::nullopt;
    }
    // -count_packets makes ffprobe read the whole file so nb_read_packets is filled, and
    // default=noprint_wrappers=1 gives bare key=value lines without section markers.
    const ProgramRun run = run_program(ffprobe, {"-v", "error", "-count_packets", "-show_entries",
                                                 "stream=codec_name,codec_type,width,height,nb_read_packets:"
                                                 "format=duration",
                                                 "-of", "default=noprint_wrappers=1", file.string()});
    WebmFile webm;
    if (run.exit_code != 0) {
        webm.error = run.err.empty() ? "ffprobe failed" : run.err;
        return webm;
    }
    // One "key=value" a line: each stream's keys in ffprobe's order (codec_name first), then the format's.
    struct Stream {
        std::string codec;
        std::string type;
        int width = 0;
        int height = 0;
        int packets = 0;
    };
    Stream stream;
    // Commits the stream gathered so far to `webm` by its type and starts a fresh one; a stream of
    // any other type, or none, is dropped, and a later stream of the same type overwrites an
    // earlier one.
    const auto keep = [&] {
        if (stream.type == "video") {
            webm.video_codec = stream.codec;
            webm.width = stream.width;
            webm.height = stream.height;
            webm.video_packets = stream.packets;
        } else if (stream.type == "audio") {
            webm.audio_codec = stream.codec;
            webm.audio_packets = stream.packets;
        }
        stream = Stream();
    };
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        try {
            if (key == "codec_name") {
                // codec_name opens each stream, so the one gathered before it is committed first;
                // on the first such line the empty stream has no type and is dropped.
                keep();
                stream.codec = value;
            } else if (key == "codec_type") {
                stream.type = value;
            } else if (key == "width") {
                stream.width = std::stoi(value);
            } else if (key == "height") {
                stream.height = std::stoi(value);
            } else if (key == "nb_read_packets") {
                stream.packets = std::stoi(value);
            } else if (key == "duration") {
                webm.duration_s = std::stod(value);
            }
        } catch (const std::exception &) {
            // "N/A" and the like: the value stays 0.
        }
    }
    // The last stream has no codec_name after it: for "codec_name=vp9, codec_type=video,
    // width=640, ..., codec_name=opus, codec_type=audio, ..., duration=2.5" the video is kept at
    // the second codec_name and the audio only here.
    keep();
    return webm;
}

} // namespace zelvane::test
