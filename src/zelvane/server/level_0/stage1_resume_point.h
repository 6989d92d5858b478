// A point inside a window from which stage one can make its rows again, and its record in a level-0 checkpoint.
#pragma once

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace zelvane {

namespace fb {
struct Stage1Resume;
}

// Where the block loop stood: at the window's start, inside a block the spectrum maker has loaded, or with a block in
// hand after a time gap that it has not loaded yet.
constexpr int8_t RESUME_WINDOW_START = 0;
constexpr int8_t RESUME_BLOCK_LOADED = 1;
constexpr int8_t RESUME_BLOCK_PENDING = 2;

// A point from which the spectrogram and IQ rows in memory can be made again: the spectrum maker's state, the block
// and sample to read on from, and the batch whose tail began the rows.
struct Stage1ResumePoint {
    int8_t kind = RESUME_WINDOW_START;
    uint64_t block_file_index = 0;
    int64_t block_count = 0;
    int64_t sample_offset = 0;
    int64_t fft_samp = 0;
    std::array<cv::Mat, 2> pending; // nchan x fft_samp complex, per polarisation
    int64_t sample_shift = 0;
    uint64_t header_file_index = 0;
    int64_t time_index = 0;
    uint64_t num_ffts = 0;
    double progress = 0.0;
    int64_t iq_time_index = 0;
    int64_t iq_front_end = 0;
    int64_t replace_rows = 0;
    bool replace_iq = false; // the IQ row began with the tail of that batch (its rows are in iq_rows)
    int64_t replace_unix_start_sec = 0;
    int64_t replace_start_sample = 0;
    double replace_sample_rate = 0.0;
    int64_t replace_sample_shift = 0;
    std::vector<cv::Mat> iq_rows;
    uint64_t handling = 0; // the batch or gap handling that took it

    // The record of the point with the first fft_samp samples of `pending` (of `channels` rows; the point's own or
    // the spectrum maker's), whether the spectrogram takes the batch again, and the time row the checkpoint was
    // taken in.
    std::vector<uint8_t> encode(const std::array<cv::Mat, 2> &pending, int64_t channels, bool replace_spectrogram,
                                int64_t written_time_index) const;
};

// The record in `bytes`, checked against the pass's file count and the batch size. Throws std::runtime_error for a
// damaged record, one of an unknown kind, a block outside the pass or a batch of no or too many rows.
const fb::Stage1Resume &checked_stage1_resume(const std::vector<uint8_t> &bytes, uint64_t pass_files,
                                              uint64_t rows_per_batch);

} // namespace zelvane
