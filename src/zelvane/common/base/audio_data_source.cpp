// The track an audio device plays.
#include "zelvane/common/base/audio_data_source.h"

#include <algorithm>
#include <cstring>

namespace zelvane {

const char *audio_result_text(int result) {
    switch (result) {
    case AUDIO_SUCCESS:
        return "Success";
    case AUDIO_INVALID_ARGS:
        return "Invalid argument";
    default:
        return "Unknown error";
    }
}

int AudioDataSource::init() {
    cursor = 0;
    return AUDIO_SUCCESS;
}

// Swapping hands the old track back to the caller in `track`; the length is counted in whole
// frames, so 5 floats give 2 frames and the odd sample is never played.
void AudioDataSource::replace(std::vector<float> &track) {
    samples.swap(track);
    length = samples.size() / AudioDataFormat::CHANNELS;
    cursor = 0;
}

int AudioDataSource::read(float *out, uint64_t frame_count, uint64_t &frames_read) {
    const uint64_t total = samples.size() / AudioDataFormat::CHANNELS;
    // Clamping the cursor to the frame count keeps `total - at` from wrapping below zero if the
    // cursor lies past the end.
    const uint64_t at = std::min(cursor.load(), total);
    // For example, 100 frames, the cursor at 90 and 32 asked for give 10 frames copied and the
    // cursor at 100; the next read gives 0.
    const uint64_t count = std::min(frame_count, total - at);
    if (count > 0) {
        std::memcpy(out, samples.data() + at * AudioDataFormat::CHANNELS,
                    count * AudioDataFormat::CHANNELS * sizeof(float));
    }
    cursor = at + count;
    frames_read = count;
    return AUDIO_SUCCESS;
}

int AudioDataSource::seek(uint64_t frame) {
    // Compared with the atomic length rather than `samples`, so this thread need not touch the
    // vector.
    if (frame > frames()) {
        return AUDIO_INVALID_ARGS;
    }
    cursor = frame;
    return AUDIO_SUCCESS;
}

int AudioDataSource::get_data_format(int &sample_bits, uint32_t &channels, uint32_t &sample_rate) const {
    sample_bits = AudioDataFormat::SAMPLE_BITS;
    channels = AudioDataFormat::CHANNELS;
    sample_rate = AudioDataFormat::SAMPLE_RATE;
    return AUDIO_SUCCESS;
}

int AudioDataSource::get_cursor(uint64_t &frame) const {
    frame = cursor;
    return AUDIO_SUCCESS;
}

int AudioDataSource::get_length(uint64_t &frames_out) const {
    frames_out = frames();
    return AUDIO_SUCCESS;
}

} // namespace zelvane
