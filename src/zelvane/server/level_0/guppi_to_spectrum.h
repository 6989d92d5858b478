// Turns the dual-polarisation samples of successive raw blocks into batches of windowed Stokes I spectrum rows in
// dB (and the complex spectrum rows kept for IQ tiles).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "zelvane/server/level_0/dft_plan_cache.h"
#include "zelvane/server/level_0/guppi_header.h"
#include "zelvane_plugins/prec_time.h"

namespace spdlog {
class logger;
}

namespace zelvane {

struct GuppiBlock;
class OrderedParallelRunner;

// One row: every active channel's last `nfft` samples of both polarisations are multiplied by a periodic Hann
// window and transformed (complex DFT, unscaled); the powers of the two polarisations are summed, each channel's
// spectrum is put in centre-zero order, the channels in ascending frequency, and the nchan x nfft values are
// flattened into one row of 10 log10(power + 1e-10).
//
// Successive rows start `fft_step` = nfft - overlap samples apart: a row keeps the last `overlap` samples of the
// previous row's input and takes fft_step new ones (the first row of a sequence takes nfft). The samples pending
// for the next row may come from earlier blocks or from zero_fill, so rows continue across blocks and gaps.
//
// The driver loop: load_block; fft_row while the block holds fftSampNeeded more samples from the position (up to
// header.samples_per_channel, so that overlapping blocks give each sample once); keep_leftover for the rest. A row
// that fills the batch sets the batch-full flag; the batch's rows are then overwritten from row 0. The block given
// to load_block is read in place by fft_row, make_held_rows and keep_leftover, so it must not change until its last
// row (the one after which fewer than fftSampNeeded samples are left before header.samples_per_channel) is made, or
// until make_held_rows or keep_leftover returned.
// Used by one thread (which may hand the channels of a row to a worker pool).
// Thrown by fft_row when the stop flag was set while it made a row: the row (and the spectrum maker) is left half
// made and must not be used any more.
struct SpectraStopped {};

struct GuppiToSpectrum {
    // The shortest transform a row can be made of: each row keeps the second half of its input for the next one.
    static constexpr int64_t MIN_NFFT = 2;
    static constexpr int64_t PARALLEL_ROW_SAMPLES = 16384;
    // Rows of fewer values than this are held back and made several at once: each hand-out to the workers waits for
    // the slowest of them, which on a busy machine costs more than a short row's transforms.
    static constexpr int64_t HELD_ROW_SAMPLES = int64_t{1} << 18;
    // Held rows are made together up to this many values (within a batch): one hand-out for all of them.
    static constexpr int64_t HELD_GROUP_SAMPLES = int64_t{1} << 21;
    // Held rows of several channels and rows go through one multi-row DFT call of up to this many values (at least
    // one row), which saves OpenCV's per-call work on short rows and stays in the core's cache.
    static constexpr int64_t HELD_DFT_SAMPLES = int64_t{1} << 13;

    // Rows held back and made at once (`limit`, 1: none held), and how many of them keep their input beside the
    // block's (`room`), for rows of `nchan` x `nfft` values in batches of `batch_rows` on `threads` threads (1: no
    // workers). Rows are held only where one row gives the threads too little work: fewer channels than threads (then
    // enough rows to give each thread a transform, and room for them), or rows too short to be worth a hand-out of
    // their own (then HELD_GROUP_SAMPLES values). The window plan counts their memory with the same rule.
    struct HeldRows {
        int64_t limit = 1;
        int64_t room = 1;
    };
    static HeldRows held_rows_for(int64_t nchan, int64_t nfft, int64_t batch_rows, int64_t threads);

    // nfft: a power of two, at least MIN_NFFT; 0 <= overlap < nfft (the Engine uses nfft / 2). keep_iq false leaves
    // iq_rows empty and skips their copies, for stages that make no IQ tiles. `pool`: as for set_workers (it also
    // clears the buffers). Throws std::runtime_error for bad sizes.
    GuppiToSpectrum(int64_t nfft, int64_t overlap, int64_t nchan, int64_t batch_rows, bool ascending,
                    double row_seconds, double low_freq_hz, double bandwidth_hz, std::shared_ptr<spdlog::logger> logger,
                    bool keep_iq = true, std::shared_ptr<OrderedParallelRunner> pool = nullptr);

    // Makes the block current: copies its header, moves sampleShift so that start_time() stays the time of the
    // batch's first row under the new header. Throws std::runtime_error unless the block holds nchan channels of
    // two polarisations.
    void load_block(const std::shared_ptr<GuppiBlock> &block);

    // Computes one row from the pending samples and the block's samples from `position`, which advances by the
    // samples taken. Sets batch_full (and currentRow back to 0) when the row completes the batch. Throws
    // std::runtime_error when the row needs samples beyond the current block.
    //
    // With fewer channels than threads a row alone would leave most workers idle (and a row of fewer than
    // HELD_ROW_SAMPLES values is not worth a hand-out), so rows are then held back and made several at once, from
    // the block in place: by the time a row completes the batch or is the block's last,
    // or when make_held_rows, load_block, keep_leftover or zero_fill is called. The counters (currentRow, fftSamp,
    // fftSampNeeded) move on at once either way; spec_rows, iq_rows and fft_input describe the held rows only after
    // make_held_rows.
    void fft_row(int64_t &position, bool &batch_full);

    // Makes the rows held back by fft_row, so that spec_rows, iq_rows and the pending samples at the start of
    // fft_input are those of every row counted so far. Throws SpectraStopped like fft_row.
    void make_held_rows();
    // Rows counted but not made yet.
    int64_t held_rows() const { return held_; }

    // Stores the complex spectrum row of one polarisation (of the DFT just made) into iq_rows[pol].
    void complex_row(int pol);

    // The pool on which fft_row makes the channels of a row at once; without one (or for a row of fewer than
    // PARALLEL_ROW_SAMPLES values, whose handing out would cost more than it saves) they are made on the caller's
    // thread. The values are the same either way.
    void set_workers(std::shared_ptr<OrderedParallelRunner> pool);
    // A flag checked before each channel of a row; once it is set fft_row throws SpectraStopped.
    void set_stop_flag(const std::atomic<bool> *stop) { stop_ = stop; }

    // Appends `count` samples of the block from `position` to the pending input; position advances.
    void keep_leftover(int64_t &position, int64_t count);

    // Appends `count` zero samples to the pending input (a short time gap). Throws
    // "fftSamp + numZeros > nfft! {} + {} > {}" when they do not fit.
    void zero_fill(int64_t count);

    // Drops the pending input and the batch's rows: the next row starts a new sequence.
    void reset_batch();

    // Time of the first sample of the batch's first row.
    PrecTime start_time() const;

    cv::Mat window; // 1 x nfft, CV_32FC2: the Hann window, same value in both channels
    // Per polarisation, nchan rows of CV_32FC2: the pending input of the next row from column 0 (with rows held back,
    // the input of the first of them; with few channels there is room for the samples of several rows).
    std::array<cv::Mat, 2> fft_input;
    cv::Mat fft_output;             // nchan x nfft CV_32FC2: the DFT of one polarisation
    cv::Mat spec_rows;              // batch_rows x (nchan * nfft) CV_32F: the batch in dB, zero at creation
    std::array<cv::Mat, 2> iq_rows; // per polarisation, batch_rows x (nchan * nfft) CV_32FC2 (empty without IQ)
    cv::Mat mask_rows;              // batch_rows x (nchan * nfft) CV_8U, all 255: coverage of the batch

    int64_t currentRow = 0;    // rows already in the batch
    int64_t fftSamp = 0;       // samples pending in fft_input
    int64_t fftSampNeeded = 0; // samples still needed before the next row
    // Index within the pass of the raw file whose header `header` is; kept by the driver.
    uint64_t headerFileIndex = 0;
    GuppiHeader header; // copy of the header of the block last loaded
    // Offset in samples, from the first sample of the block last loaded, of the batch's first row (zero or less).
    int64_t sampleShift = 0;
    double row_seconds = 0;
    double low_freq_hz = 0;
    double bandwidth_hz = 0;
    int64_t nfft = 0;
    int64_t overlap = 0;
    int64_t fft_step = 0;
    DftPlanCache::Key plan_request{};
    int64_t nchan = 0;
    int64_t batch_rows = 0;
    bool ascending = true;
    int64_t npol = 2;
    bool keep_iq = true;

private:
    // The (re, im) floats of one polarisation of channel c at sample `first` of the block; the next sample of the
    // same polarisation is 2 * npol floats further.
    const float *block_samples(int pol, int64_t channel, int64_t first) const;
    // Block samples of one polarisation of channel c from `first`, `count` of them, into dst.
    void copy_block_samples(int pol, int64_t channel, int64_t first, int64_t count, cv::Vec2f *dst) const;

    // One channel's part of a row: both polarisations windowed, transformed and added into `power` (and into the IQ
    // rows), the pending samples moved on; in dB when `db`. Touches only that channel's rows of the buffers.
    void channel_row(int64_t c, int64_t position, int64_t needed, float *power, bool db);
    // One polarisation of one channel: windowed into row c of `windowed`, transformed into row c of `output` and
    // copied into the IQ rows; its pending samples moved on.
    void transform(int64_t c, int pol, int64_t position, int64_t needed, cv::Mat &windowed, cv::Mat &output);
    // Adds one polarisation's power (pol 0 first) into a channel's part of a dB row.
    void add_power(int pol, const float *bins, float *row) const;
    // The second polarisation's share of power (added to the first's by add_power(1, ...)) into `share`.
    void power_share(const float *bins, float *share) const;
    float *channel_power(float *power, int64_t c) const;
    void complex_channel(int pol, int64_t c, const float *bins, int64_t row);
    static void to_db(float *values, int64_t count);
    bool stopped() const;

    // How many rows are held back before they are made, for this pool; fft_input sized for the samples of the rows
    // kept across blocks.
    void plan_held_rows();
    // Copies `count` block samples from `position` of every channel and polarisation to column `column` of fft_input.
    void copy_to_input(int64_t position, int64_t count, int64_t column);
    // One polarisation of held row r (counted from the first held row) of channel c, windowed into `out`.
    void held_window(int64_t r, int64_t c, int pol, float *out) const;
    // One polarisation of held row r of channel c: windowed, transformed, copied into the IQ rows; returns the DFT (a
    // buffer of the calling thread).
    const float *held_transform(int64_t r, int64_t c, int pol);
    // Held units (row, channel pairs, counted row by row from the first held row) [first, first + count): both
    // polarisations windowed, transformed by one DFT call each, added into their dB rows, copied into the IQ rows.
    void held_units(int64_t first, int64_t count, bool db);
    // Samples from `position` of the block are about to be taken: they go on the held rows' input when it has taken
    // none of this block's samples yet or ends there, otherwise the held rows are made first.
    void continue_held(int64_t position);
    // Copies the block samples of the held rows to their input, with room for `extra` more samples after them; makes
    // the rows instead when there is no room.
    void keep_held_samples(int64_t extra);
    // Units per held_units call: at most HELD_DFT_SAMPLES values, and enough calls to share among `threads`.
    int64_t held_group_units(int64_t units, int64_t threads) const;

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<OrderedParallelRunner> workers_;
    const std::atomic<bool> *stop_ = nullptr;
    cv::Mat windowed_; // nchan x nfft CV_32FC2: input of the DFT
    // With fewer than two channels per thread, the second polarisation's DFT input and output (made when first used).
    cv::Mat windowed_pol1_;
    cv::Mat output_pol1_;
    int64_t held_limit_ = 1; // rows made at once; 1: each row as it comes
    int64_t held_ = 0;       // rows counted but not made
    // The held rows' input: held_pending_ samples at the start of fft_input, then the block's from held_position_
    // up to held_end_ (the block position after the last sample taken).
    int64_t held_pending_ = 0;
    int64_t held_position_ = 0;
    int64_t held_end_ = 0;
    // With the polarisations of held rows made apart: the second one's power share per (row, channel), and how
    // many of the two are done.
    cv::Mat held_share_;
    std::unique_ptr<std::atomic<int>[]> held_done_;
    // Per channel of a row whose polarisations are transformed apart: how many of the two are done.
    std::unique_ptr<std::atomic<int>[]> pols_done_;
    std::shared_ptr<GuppiBlock> block_;
};

} // namespace zelvane
