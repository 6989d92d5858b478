// The track an audio device plays: interleaved stereo float frames and the play position.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvane {

// Results of the track operations, numbered as playback libraries number them.
enum AudioResult : int { AUDIO_SUCCESS = 0, AUDIO_INVALID_ARGS = -2 };

// "Success", "Invalid argument" or "Unknown error".
const char *audio_result_text(int result);

// The format every track of ours has.
struct AudioDataFormat {
    static constexpr int SAMPLE_BITS = 32; // float
    static constexpr uint32_t CHANNELS = 2;
    static constexpr uint32_t SAMPLE_RATE = 48000;
};

// Threads: `samples` is replaced (replace) only while the device's audio thread is kept out of its callback, and
// read by that thread (read) or by whoever keeps it out. The cursor and the frame count are atomic: seeks and length
// queries come from any thread while the audio thread plays.
struct AudioDataSource {
    std::vector<float> samples; // left, right, left, ...
    std::atomic<uint64_t> cursor{0};
    std::atomic<uint64_t> length{0}; // frames in `samples`

    // Sets the cursor to 0.
    int init();
    // Exchanges the track with `track` (interleaved stereo) and moves the cursor to its start.
    void replace(std::vector<float> &track);
    // Copies up to `frame_count` frames from the cursor into `out`, advances the cursor and reports the count in
    // `frames_read`; at the end 0 frames. Always AUDIO_SUCCESS.
    int read(float *out, uint64_t frame_count, uint64_t &frames_read);
    // A frame past the end is AUDIO_INVALID_ARGS and leaves the cursor; seeking to exactly the end is allowed.
    int seek(uint64_t frame);
    int get_data_format(int &sample_bits, uint32_t &channels, uint32_t &sample_rate) const;
    int get_cursor(uint64_t &frame) const;
    int get_length(uint64_t &frames) const;

    uint64_t frames() const { return length; }
};

} // namespace zelvane
