// Spectrum rows from raw blocks: windowing, one row-wise DFT per polarisation, Stokes I, centre-zero and ascending
// channel order, dB.
#include "zelvane/server/level_0/guppi_to_spectrum.h"

#include <spdlog/spdlog.h>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "zelvane/common/base/window_functions.h"
#include "zelvane/server/level_0/db_factor.h"
#include "zelvane/server/level_0/guppi_block.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_plan.h"
#include "zelvane/server/level_0/tile_buffers.h"

namespace zelvane {

namespace {

constexpr float kDbFactor = DB_FACTOR;
constexpr float kPowerFloor = 1e-10f;
constexpr int kDftFlags = cv::DFT_ROWS | cv::DFT_COMPLEX_INPUT | cv::DFT_COMPLEX_OUTPUT;
// Copies of pending samples shorter than this stay on the calling thread: waking the workers costs more.
constexpr int64_t kParallelCopySamples = int64_t{1} << 19;

// A matrix with every byte set to `byte`; the buffers of long spectra take hundreds of MB, so with a pool the pages
// are first touched by all threads.
cv::Mat filled(int rows, int cols, int type, uint8_t byte, const std::shared_ptr<OrderedParallelRunner> &pool) {
    cv::Mat mat;
    create_for_overwrite(mat, rows, cols, type);
    const size_t bytes = mat.total() * mat.elemSize();
    constexpr size_t PIECE = size_t{4} << 20;
    const size_t pieces = (bytes + PIECE - 1) / PIECE;
    const auto fill = [&](size_t p) { std::memset(mat.data + p * PIECE, byte, std::min(PIECE, bytes - p * PIECE)); };
    if (pool) {
        pool->for_each(pieces, fill);
    } else {
        for (size_t p = 0; p < pieces; ++p) {
            fill(p);
        }
    }
    return mat;
}

} // namespace

GuppiToSpectrum::GuppiToSpectrum(int64_t nfft_, int64_t overlap_, int64_t nchan_, int64_t batch_rows_, bool ascending_,
                                 double row_seconds_, double low_freq_hz_, double bandwidth_hz_,
                                 std::shared_ptr<spdlog::logger> logger, bool keep_iq_,
                                 std::shared_ptr<OrderedParallelRunner> pool)
    : fftSampNeeded(nfft_), row_seconds(row_seconds_), low_freq_hz(low_freq_hz_), bandwidth_hz(bandwidth_hz_),
      nfft(nfft_), overlap(overlap_), fft_step(nfft_ - overlap_), nchan(nchan_), batch_rows(batch_rows_),
      ascending(ascending_), keep_iq(keep_iq_), logger_(std::move(logger)), workers_(std::move(pool)) {
    if (nfft < MIN_NFFT || (nfft & (nfft - 1)) != 0 || nfft > (1 << 30) || overlap < 0 || overlap >= nfft ||
        nchan < 1 || batch_rows < 1 || nchan * nfft > std::numeric_limits<int>::max()) {
        throw std::runtime_error(fmt::format("GuppiToSpectrum: bad sizes nfft {} overlap {} nchan {} batch_rows {}",
                                             nfft, overlap, nchan, batch_rows));
    }
    const int rows = static_cast<int>(nchan);
    const int cols = static_cast<int>(nfft);
    const int flat = static_cast<int>(nchan * nfft);
    plan_request = {cols, 1, CV_32F, 2, 2, kDftFlags, 0}; // one channel at a time
    window = make_window(nfft, 1, WindowType::HANN, false);
    plan_held_rows(); // makes fft_input
    fft_output = filled(rows, cols, CV_32FC2, 0, workers_);
    spec_rows = filled(static_cast<int>(batch_rows), flat, CV_32F, 0, workers_);
    if (keep_iq) {
        for (auto &rows_of_pol : iq_rows) {
            rows_of_pol = filled(static_cast<int>(batch_rows), flat, CV_32FC2, 0, workers_);
        }
    }
    mask_rows = filled(static_cast<int>(batch_rows), flat, CV_8U, 255, workers_);
}

void GuppiToSpectrum::load_block(const std::shared_ptr<GuppiBlock> &block) {
    if (!block || block->shape[0] != nchan || block->shape[2] != npol ||
        static_cast<int64_t>(block->data.size()) != block->shape[0] * block->shape[1] * block->shape[2]) {
        throw std::runtime_error(fmt::format(
            "GuppiToSpectrum::load_block: block of {}x{}x{} does not hold {} channels of {} polarisations",
            block ? block->shape[0] : 0, block ? block->shape[1] : 0, block ? block->shape[2] : 0, nchan, npol));
    }
    // Held rows read the block they came from: its samples are kept, or the rows made. A block refilled in place
    // (as the reader refills its own) no longer holds them, which the driver loop prevents by making them at the
    // block's last row: meeting it here is a fault of the caller, not something to make wrong spectra of.
    if (held_ > 0 && held_end_ > held_position_) {
        if (block.get() == block_.get()) {
            throw std::logic_error(
                "GuppiToSpectrum::load_block: the block was refilled before its held rows were made");
        }
        keep_held_samples(0);
    }
    // Before the first block there is no header, hence no clock to compare with.
    const bool first = !block_;
    const PrecTime old_time = first ? PrecTime() : header.time_of_sample(sampleShift);
    header = block->header;
    sampleShift = -(fft_step * currentRow) - fftSamp;
    const PrecTime new_time = header.time_of_sample(sampleShift);
    logger_->debug("old={} new={} currentRow={} fft_step={} fftSamp={} sampleShift = {}", old_time.to_string(),
                   new_time.to_string(), currentRow, fft_step, fftSamp,
                   (new_time - old_time).to_double() * header.sample_rate);
    logger_->trace("Created rawBlock {} x {} x 4 = {} vs {}", block->shape[0], block->shape[1],
                   block->shape[0] * block->shape[1] * 4 * static_cast<int64_t>(sizeof(float)),
                   static_cast<int64_t>(block->data.size() * sizeof(block->data[0])));
    block_ = block;
}

const float *GuppiToSpectrum::block_samples(int pol, int64_t channel, int64_t first) const {
    const int64_t samples = block_->shape[1];
    return reinterpret_cast<const float *>(block_->data.data()) + 2 * ((channel * samples + first) * npol + pol);
}

void GuppiToSpectrum::copy_block_samples(int pol, int64_t channel, int64_t first, int64_t count, cv::Vec2f *dst) const {
    const int64_t samples = block_->shape[1];
    const auto *src =
        reinterpret_cast<const cv::Vec2f *>(block_->data.data()) + (channel * samples + first) * npol + pol;
    for (int64_t j = 0; j < count; ++j) {
        dst[j] = src[j * npol];
    }
}

void GuppiToSpectrum::set_workers(std::shared_ptr<OrderedParallelRunner> pool) {
    make_held_rows();
    workers_ = std::move(pool);
    plan_held_rows();
}

GuppiToSpectrum::HeldRows GuppiToSpectrum::held_rows_for(int64_t nchan, int64_t nfft, int64_t batch_rows,
                                                         int64_t threads) {
    int64_t limit = 1;
    int64_t few_channels = 1;
    if (threads > 1) {
        if (nchan < threads) {
            few_channels = (threads + 2 * nchan - 1) / (2 * nchan);
        }
        limit = few_channels;
        const int64_t values = nchan * nfft;
        if (values > 0 && values < HELD_ROW_SAMPLES) {
            limit = std::max(limit, (HELD_GROUP_SAMPLES + values - 1) / values);
        }
    }
    limit = std::min(limit, std::max<int64_t>(batch_rows, 1));
    return {limit, std::min(few_channels, limit)};
}

void GuppiToSpectrum::plan_held_rows() {
    // No more threads than the window plan counts rows held back for: on a wider machine more would take memory the
    // plan did not give (the plan may not depend on the machine, as it decides the windows and so the files).
    const int64_t threads = workers_ && workers_->workers() > 0
                                ? static_cast<int64_t>(std::min(workers_->width(), STAGE1_ENCODE_SLOTS + 1))
                                : 1;
    const HeldRows held = held_rows_for(nchan, nfft, batch_rows, threads);
    held_limit_ = held.limit;
    // Held rows are read from the block in place. Where blocks are shorter than a spectrum, every row would be the
    // block's last and be made alone: with few channels, the input has room for the rows' samples to be kept
    // instead, as many rows as the threads need.
    const int64_t room = held.room;
    int64_t columns = nfft + (room - 1) * fft_step;
    if (columns > std::numeric_limits<int>::max()) {
        columns = nfft;
    }
    for (auto &input : fft_input) {
        if (input.cols == columns) {
            continue;
        }
        cv::Mat resized = filled(static_cast<int>(nchan), static_cast<int>(columns), CV_32FC2, 0, workers_);
        if (fftSamp > 0) {
            input.colRange(0, static_cast<int>(fftSamp)).copyTo(resized.colRange(0, static_cast<int>(fftSamp)));
        }
        input = resized;
    }
    held_share_.release();
    held_done_.reset();
    pols_done_.reset();
}

void GuppiToSpectrum::copy_to_input(int64_t position, int64_t count, int64_t column) {
    // Both polarisations of a channel in one pass over its interleaved samples.
    const int64_t samples = block_->shape[1];
    const auto copy = [&](size_t item) {
        const auto c = static_cast<int64_t>(item);
        const auto *src = reinterpret_cast<const cv::Vec2f *>(block_->data.data()) + (c * samples + position) * npol;
        auto *in0 = fft_input[0].ptr<cv::Vec2f>(static_cast<int>(c)) + column;
        auto *in1 = fft_input[1].ptr<cv::Vec2f>(static_cast<int>(c)) + column;
        for (int64_t j = 0; j < count; ++j) {
            in0[j] = src[npol * j];
            in1[j] = src[npol * j + 1];
        }
    };
    const auto items = static_cast<size_t>(nchan);
    // A block's leftover can be most of it (blocks shorter than a spectrum's step): copied by all threads.
    if (workers_ && nchan * count >= kParallelCopySamples) {
        workers_->for_each(items, copy);
    } else {
        for (size_t item = 0; item < items; ++item) {
            copy(item);
        }
    }
}

void GuppiToSpectrum::fft_row(int64_t &position, bool &batch_full) {
    const int64_t needed = fftSampNeeded;
    if (needed > 0 && (!block_ || position < 0 || position + needed > block_->shape[1])) {
        throw std::runtime_error(fmt::format("GuppiToSpectrum::fft_row: samples {} to {} are not in the block",
                                             position, position + needed));
    }
    if (held_limit_ > 1) {
        if (stopped()) {
            throw SpectraStopped{};
        }
        // The held rows are read from the pending samples and the block in place when they are made: their new
        // samples must follow one another in the block.
        continue_held(position);
        if (held_ == 0) {
            held_pending_ = fftSamp;
            held_position_ = position;
        }
        ++held_;
        ++currentRow;
        position += needed;
        held_end_ = position;
        fftSamp = overlap;
        fftSampNeeded = nfft - overlap;
        batch_full = currentRow == batch_rows;
        // The block's last row: the caller may change the block's samples once its rows are done.
        const int64_t in_block = block_ ? std::min<int64_t>(header.samples_per_channel, block_->shape[1]) : 0;
        if (batch_full || held_ == held_limit_) {
            make_held_rows();
        } else if (position + fftSampNeeded > in_block) {
            keep_held_samples(0);
        }
        if (batch_full) {
            currentRow = 0;
        }
        return;
    }
    if (windowed_.empty()) {
        // Made when first needed: rows made several at once window into buffers of each thread instead.
        windowed_ = filled(fft_output.rows, fft_output.cols, CV_32FC2, 0, workers_);
    }
    float *power = spec_rows.ptr<float>(static_cast<int>(currentRow));
    // Channels are independent, so each is made on its own (on the workers when there are some). The dB conversion
    // goes with them only where every channel's values are whole vector lengths of OpenCV's log, so that the values
    // are those of one call over the whole row.
    const bool db_per_channel = nfft % 64 == 0;
    const int64_t from = position;
    const auto n = static_cast<size_t>(nchan);
    if (!workers_ || nchan * nfft < PARALLEL_ROW_SAMPLES) {
        for (int64_t c = 0; c < nchan; ++c) {
            channel_row(c, from, needed, power, db_per_channel);
        }
    } else if (n >= 2 * workers_->width()) {
        workers_->for_each(
            n, [&](size_t c) { channel_row(static_cast<int64_t>(c), from, needed, power, db_per_channel); });
    } else {
        // Fewer channels than two per thread (a row of 12 channels on 8 threads would leave half of them idle for
        // its second half, and one late thread holds up all): the two polarisations are transformed apart (the
        // second into buffers of its own); whichever of a channel's two finishes last adds them up in the same
        // order as above.
        if (windowed_pol1_.empty()) {
            windowed_pol1_ = filled(windowed_.rows, windowed_.cols, CV_32FC2, 0, workers_);
            output_pol1_ = filled(fft_output.rows, fft_output.cols, CV_32FC2, 0, workers_);
        }
        if (!pols_done_) {
            pols_done_ = std::make_unique<std::atomic<int>[]>(n);
        }
        for (size_t c = 0; c < n; ++c) {
            pols_done_[c].store(0, std::memory_order_relaxed);
        }
        workers_->for_each(2 * n, [&](size_t item) {
            if (stopped()) {
                return;
            }
            const int pol = static_cast<int>(item % 2);
            const auto c = static_cast<int64_t>(item / 2);
            transform(c, pol, from, needed, pol == 0 ? windowed_ : windowed_pol1_,
                      pol == 0 ? fft_output : output_pol1_);
            if (pols_done_[item / 2].fetch_add(1, std::memory_order_acq_rel) == 1) {
                float *row = channel_power(power, c);
                add_power(0, fft_output.ptr<float>(static_cast<int>(c)), row);
                add_power(1, output_pol1_.ptr<float>(static_cast<int>(c)), row);
                if (db_per_channel) {
                    to_db(row, nfft);
                }
            }
        });
    }
    if (stopped()) {
        throw SpectraStopped{};
    }
    if (!db_per_channel) {
        to_db(power, nchan * nfft);
    }

    ++currentRow;
    position += needed;
    fftSamp = overlap;
    fftSampNeeded = nfft - overlap;
    batch_full = false;
    if (currentRow == batch_rows) {
        batch_full = true;
        currentRow = 0;
    }
}

void GuppiToSpectrum::held_window(int64_t r, int64_t c, int pol, float *out) const {
    // Row r's samples are those from r * fft_step on of the held rows' input: the pending samples, then the block's
    // from held_position_.
    const int64_t start = r * fft_step;
    const auto *w = window.ptr<float>(0);
    const int64_t from_pending = std::clamp<int64_t>(held_pending_ - start, 0, nfft);
    const auto *pending = fft_input[static_cast<size_t>(pol)].ptr<float>(static_cast<int>(c)) + 2 * start;
    for (int64_t j = 0; j < 2 * from_pending; ++j) {
        out[j] = pending[j] * w[j];
    }
    if (from_pending < nfft) {
        const float *fresh = block_samples(pol, c, held_position_ + start + from_pending - held_pending_);
        for (int64_t j = from_pending; j < nfft; ++j) {
            const int64_t k = j - from_pending;
            out[2 * j] = fresh[2 * npol * k] * w[2 * j];
            out[2 * j + 1] = fresh[2 * npol * k + 1] * w[2 * j];
        }
    }
}

const float *GuppiToSpectrum::held_transform(int64_t r, int64_t c, int pol) {
    // A plan and its buffers per thread: rows of several channels and rows are made at once.
    thread_local DftPlanCache plans;
    thread_local cv::Mat windowed;
    thread_local cv::Mat output;
    windowed.create(1, static_cast<int>(nfft), CV_32FC2);
    output.create(1, static_cast<int>(nfft), CV_32FC2);
    held_window(r, c, pol, windowed.ptr<float>(0));
    applyPlan(plans.get_plan(plan_request), windowed, &output);
    const float *bins = output.ptr<float>(0);
    if (keep_iq) {
        // currentRow has moved past the held rows already.
        complex_channel(pol, c, bins, currentRow - held_ + r);
    }
    return bins;
}

void GuppiToSpectrum::continue_held(int64_t position) {
    if (held_ == 0 || position == held_end_) {
        return;
    }
    if (held_end_ == held_position_) {
        // Nothing taken from this block yet: the held input goes on from here.
        held_position_ = position;
        held_end_ = position;
    } else {
        make_held_rows();
    }
}

void GuppiToSpectrum::keep_held_samples(int64_t extra) {
    const int64_t taken = held_end_ - held_position_;
    if (held_pending_ + taken + extra > fft_input[0].cols) {
        make_held_rows();
        return;
    }
    if (taken > 0) {
        copy_to_input(held_position_, taken, held_pending_);
    }
    held_pending_ += taken;
    held_position_ = held_end_;
}

int64_t GuppiToSpectrum::held_group_units(int64_t units, int64_t threads) const {
    const int64_t most = std::max<int64_t>(1, HELD_DFT_SAMPLES / nfft);
    if (threads <= 1) {
        return std::min(most, units);
    }
    // About four calls per thread, so that a thread held up by the machine's other work delays little.
    const int64_t share = (units + 4 * threads - 1) / (4 * threads);
    return std::clamp<int64_t>(share, 1, most);
}

void GuppiToSpectrum::held_units(int64_t first, int64_t count, bool db) {
    // Plans and buffers per thread: a plan for the usual number of units and one for a last, shorter group.
    thread_local std::array<DftPlanCache, 2> plans;
    thread_local std::array<int64_t, 2> plan_rows{0, 0};
    thread_local cv::Mat windowed;
    thread_local cv::Mat output;
    const int rows = static_cast<int>(count);
    const int cols = static_cast<int>(nfft);
    if (windowed.rows < rows || windowed.cols != cols) {
        windowed.create(rows, cols, CV_32FC2);
        output.create(rows, cols, CV_32FC2);
    }
    const cv::Mat in_rows = windowed.rowRange(0, rows);
    cv::Mat out_rows = output.rowRange(0, rows);
    const size_t slot = plan_rows[0] == 0 || plan_rows[0] == count ? 0 : 1;
    plan_rows[slot] = count;
    DftPlanCache::Key key = plan_request;
    key[1] = rows;
    const auto plan = plans[slot].get_plan(key);
    const int64_t first_row = currentRow - held_; // currentRow has moved past the held rows already
    for (int pol = 0; pol < 2; ++pol) {
        for (int64_t i = 0; i < count; ++i) {
            held_window((first + i) / nchan, (first + i) % nchan, pol, windowed.ptr<float>(static_cast<int>(i)));
        }
        applyPlan(plan, in_rows, &out_rows);
        for (int64_t i = 0; i < count; ++i) {
            const int64_t r = (first + i) / nchan;
            const int64_t c = (first + i) % nchan;
            const float *bins = output.ptr<float>(static_cast<int>(i));
            add_power(pol, bins, channel_power(spec_rows.ptr<float>(static_cast<int>(first_row + r)), c));
            if (keep_iq) {
                complex_channel(pol, c, bins, first_row + r);
            }
        }
    }
    if (db) {
        for (int64_t i = 0; i < count; ++i) {
            const int64_t r = (first + i) / nchan;
            const int64_t c = (first + i) % nchan;
            to_db(channel_power(spec_rows.ptr<float>(static_cast<int>(first_row + r)), c), nfft);
        }
    }
}

void GuppiToSpectrum::make_held_rows() {
    if (held_ == 0) {
        return;
    }
    const int64_t first = currentRow - held_;
    const bool db_per_channel = nfft % 64 == 0;
    const auto units = static_cast<size_t>(held_ * nchan);
    const auto row_of = [&](int64_t r, int64_t c) {
        return channel_power(spec_rows.ptr<float>(static_cast<int>(first + r)), c);
    };
    const bool alone = !workers_ || held_ * nchan * nfft < PARALLEL_ROW_SAMPLES;
    if (alone || units >= 2 * workers_->width()) {
        // Whole units, several to a DFT call; the calls are shared among the threads.
        const int64_t group = held_group_units(held_ * nchan, alone ? 1 : static_cast<int64_t>(workers_->width()));
        const auto groups = static_cast<size_t>((held_ * nchan + group - 1) / group);
        const auto make_group = [&](size_t g) {
            if (stopped()) {
                return;
            }
            const auto unit = static_cast<int64_t>(g) * group;
            held_units(unit, std::min(group, held_ * nchan - unit), db_per_channel);
        };
        if (alone) {
            for (size_t g = 0; g < groups; ++g) {
                make_group(g);
            }
        } else {
            workers_->for_each(groups, make_group);
        }
    } else {
        // Too few (row, channel) pairs to keep every thread busy: each polarisation is made on its own, the second
        // one's power put aside; whichever of the two finishes last adds them up, in the same order as above.
        if (held_share_.rows < static_cast<int>(units)) {
            held_share_.create(static_cast<int>(held_limit_ * nchan), static_cast<int>(nfft), CV_32F);
            held_done_ = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(held_limit_ * nchan));
        }
        for (size_t unit = 0; unit < units; ++unit) {
            held_done_[unit].store(0, std::memory_order_relaxed);
        }
        workers_->for_each(2 * units, [&](size_t item) {
            if (stopped()) {
                return;
            }
            const size_t unit = item / 2;
            const int pol = static_cast<int>(item % 2);
            const auto r = static_cast<int64_t>(unit) / nchan;
            const auto c = static_cast<int64_t>(unit) % nchan;
            float *row = row_of(r, c);
            float *share = held_share_.ptr<float>(static_cast<int>(unit));
            const float *bins = held_transform(r, c, pol);
            if (pol == 0) {
                add_power(0, bins, row);
            } else {
                power_share(bins, share);
            }
            if (held_done_[unit].fetch_add(1, std::memory_order_acq_rel) == 1) {
                for (int64_t k = 0; k < nfft; ++k) {
                    row[k] += share[k];
                }
                if (db_per_channel) {
                    to_db(row, nfft);
                }
            }
        });
    }
    if (stopped()) {
        throw SpectraStopped{};
    }
    if (!db_per_channel) {
        for (int64_t r = 0; r < held_; ++r) {
            to_db(spec_rows.ptr<float>(static_cast<int>(first + r)), nchan * nfft);
        }
    }
    // The next row's pending samples are the last fftSamp of the held rows' input: the tail of the pending ones
    // (moved to the start), then the block's.
    const int64_t length = held_pending_ + (held_end_ - held_position_);
    const int64_t start = length - fftSamp;
    const int64_t from_pending = std::max<int64_t>(0, held_pending_ - start);
    held_ = 0;
    const auto move = [&](size_t c) {
        for (auto &input : fft_input) {
            auto *row = input.ptr<float>(static_cast<int>(c));
            std::memmove(row, row + 2 * start, static_cast<size_t>(2 * from_pending) * sizeof(float));
        }
    };
    if (workers_ && nchan * from_pending >= kParallelCopySamples) {
        workers_->for_each(static_cast<size_t>(nchan), move);
    } else if (from_pending > 0) {
        for (size_t c = 0; c < static_cast<size_t>(nchan); ++c) {
            move(c);
        }
    }
    if (fftSamp > from_pending) {
        copy_to_input(held_end_ - (fftSamp - from_pending), fftSamp - from_pending, from_pending);
    }
}

void GuppiToSpectrum::power_share(const float *bins, float *share) const {
    // In the bin order of add_power, with the same sums, so that adding it gives add_power(1, ...)'s values.
    const int64_t half = nfft / 2;
    const float *high_bins = bins + 2 * half;
    for (int64_t k = 0; k < half; ++k) {
        share[half + k] = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1] + kPowerFloor;
    }
    for (int64_t k = 0; k < half; ++k) {
        share[k] = high_bins[2 * k] * high_bins[2 * k] + high_bins[2 * k + 1] * high_bins[2 * k + 1] + kPowerFloor;
    }
}

void GuppiToSpectrum::to_db(float *values, int64_t count) {
    cv::hal::log32f(values, values, static_cast<int>(count));
    for (int64_t i = 0; i < count; ++i) {
        values[i] *= kDbFactor;
    }
}

float *GuppiToSpectrum::channel_power(float *power, int64_t c) const {
    return power + (ascending ? c : nchan - 1 - c) * nfft;
}

bool GuppiToSpectrum::stopped() const {
    return stop_ != nullptr && stop_->load(std::memory_order_relaxed);
}

void GuppiToSpectrum::channel_row(int64_t c, int64_t position, int64_t needed, float *power, bool db) {
    if (stopped()) {
        return;
    }
    float *row = channel_power(power, c);
    for (int pol = 0; pol < 2; ++pol) {
        transform(c, pol, position, needed, windowed_, fft_output);
        add_power(pol, fft_output.ptr<float>(static_cast<int>(c)), row);
    }
    if (db) {
        to_db(row, nfft);
    }
}

void GuppiToSpectrum::transform(int64_t c, int pol, int64_t position, int64_t needed, cv::Mat &windowed,
                                cv::Mat &output) {
    // A plan holds work buffers, so each thread keeps its own.
    thread_local DftPlanCache plans;
    const auto plan = plans.get_plan(plan_request);
    const int64_t keep = overlap;
    const auto *window_row = window.ptr<float>(0);
    const int row_index = static_cast<int>(c);
    auto *pending = fft_input[static_cast<size_t>(pol)].ptr<float>(row_index);
    auto *out = windowed.ptr<float>(row_index);
    // The row is the pending samples followed by `needed` samples of the block, windowed on the way into the DFT's
    // input without an intermediate copy.
    for (int64_t j = 0; j < 2 * fftSamp; ++j) {
        out[j] = pending[j] * window_row[j];
    }
    if (needed > 0) {
        const float *fresh = block_samples(pol, c, position);
        const float *w = window_row + 2 * fftSamp;
        float *fresh_out = out + 2 * fftSamp;
        for (int64_t j = 0; j < needed; ++j) {
            fresh_out[2 * j] = fresh[2 * npol * j] * w[2 * j];
            fresh_out[2 * j + 1] = fresh[2 * npol * j + 1] * w[2 * j];
        }
    }
    // The row's last `keep` samples begin the next row: the tail of the pending ones, then the block's.
    const int64_t from_pending = std::max<int64_t>(0, keep - needed);
    std::memmove(pending, pending + 2 * (fftSamp - from_pending),
                 static_cast<size_t>(2 * from_pending) * sizeof(float));
    const int64_t from_block = keep - from_pending;
    if (from_block > 0) {
        copy_block_samples(pol, c, position + needed - from_block, from_block,
                           reinterpret_cast<cv::Vec2f *>(pending) + from_pending);
    }
    cv::Mat output_row = output.row(row_index);
    applyPlan(plan, windowed.row(row_index), &output_row);
    if (keep_iq) {
        complex_channel(pol, c, output_row.ptr<float>(0), currentRow);
    }
}

void GuppiToSpectrum::add_power(int pol, const float *bins, float *row) const {
    // Stokes I in centre-zero bin order: bins 0 .. half-1 go to the upper half, bins half .. nfft-1 to the lower.
    const int64_t half = nfft / 2;
    float *upper = row + half;
    float *lower = row;
    const float *high_bins = bins + 2 * half;
    if (pol == 0) {
        for (int64_t k = 0; k < half; ++k) {
            upper[k] = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
        }
        for (int64_t k = 0; k < half; ++k) {
            lower[k] = high_bins[2 * k] * high_bins[2 * k] + high_bins[2 * k + 1] * high_bins[2 * k + 1];
        }
    } else {
        for (int64_t k = 0; k < half; ++k) {
            upper[k] += bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1] + kPowerFloor;
        }
        for (int64_t k = 0; k < half; ++k) {
            lower[k] += high_bins[2 * k] * high_bins[2 * k] + high_bins[2 * k + 1] * high_bins[2 * k + 1] + kPowerFloor;
        }
    }
}

void GuppiToSpectrum::complex_row(int pol) {
    for (int64_t c = 0; c < nchan; ++c) {
        complex_channel(pol, c, fft_output.ptr<float>(static_cast<int>(c)), currentRow);
    }
}

void GuppiToSpectrum::complex_channel(int pol, int64_t c, const float *bins, int64_t row_index) {
    if (!keep_iq) {
        return;
    }
    const int64_t half = nfft / 2;
    auto *row = iq_rows[static_cast<size_t>(pol)].ptr<float>(static_cast<int>(row_index));
    const size_t half_bytes = static_cast<size_t>(2 * half) * sizeof(float);
    float *out = row + 2 * (ascending ? c : nchan - 1 - c) * nfft;
    std::memcpy(out, bins + 2 * half, half_bytes);
    std::memcpy(out + 2 * half, bins, half_bytes);
}

void GuppiToSpectrum::keep_leftover(int64_t &position, int64_t count) {
    if (count < 0 || fftSamp + count > nfft || !block_ || position < 0 || position + count > block_->shape[1]) {
        throw std::runtime_error(
            fmt::format("GuppiToSpectrum::keep_leftover: {} samples from {} do not fit", count, position));
    }
    continue_held(position);
    if (held_ > 0) {
        keep_held_samples(count);
    }
    // With rows still held, the samples follow their input.
    copy_to_input(position, count, held_ > 0 ? held_pending_ : fftSamp);
    if (held_ > 0) {
        held_pending_ += count;
        held_position_ = position + count;
        held_end_ = held_position_;
    }
    fftSamp += count;
    fftSampNeeded -= count;
    position += count;
}

void GuppiToSpectrum::zero_fill(int64_t count) {
    if (fftSamp + count > nfft) {
        throw std::runtime_error(fmt::format("fftSamp + numZeros > nfft! {} + {} > {}", fftSamp, count, nfft));
    }
    if (count < 0) {
        throw std::runtime_error(fmt::format("GuppiToSpectrum::zero_fill: negative count {}", count));
    }
    if (held_ > 0) {
        keep_held_samples(count);
    }
    const int64_t column = held_ > 0 ? held_pending_ : fftSamp;
    for (auto &input : fft_input) {
        input.colRange(static_cast<int>(column), static_cast<int>(column + count)).setTo(cv::Scalar::all(0));
    }
    if (held_ > 0) {
        held_pending_ += count;
    }
    fftSamp += count;
    fftSampNeeded -= count;
}

void GuppiToSpectrum::reset_batch() {
    // Held rows are made first: the batch's rows stay readable until the next row overwrites them.
    make_held_rows();
    fftSamp = 0;
    fftSampNeeded = nfft;
    currentRow = 0;
}

PrecTime GuppiToSpectrum::start_time() const {
    return header.time_of_sample(sampleShift);
}

} // namespace zelvane
