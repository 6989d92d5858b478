// Spectra from raw blocks: row sequencing across blocks and gaps, agreement with a plain double-precision DFT,
// channel order, batches, time stamps, tones from synthetic raw files, the DFT plan cache.
#include "zelvane/server/level_0/guppi_to_spectrum.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/server/level_0/dft_plan_cache.h"
#include "zelvane/server/level_0/guppi_block.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"

namespace zelvane {
namespace {

using Sample = std::function<std::complex<double>(int64_t channel, int pol, int64_t index)>;

// Stokes I of one row in dB, by a plain double-precision DFT of the Hann-windowed samples index0 .. index0+nfft-1,
// in centre-zero bin order and with the channels in output order; also the complex rows per polarisation.
struct ReferenceRow {
    std::vector<double> db;
    std::vector<std::complex<double>> iq[2];
};

ReferenceRow reference_row(const Sample &sample, int64_t nchan, int64_t nfft, int64_t index0, bool ascending) {
    ReferenceRow out;
    out.db.assign(static_cast<size_t>(nchan * nfft), 0.0);
    for (auto &iq : out.iq) {
        iq.assign(static_cast<size_t>(nchan * nfft), 0.0);
    }
    for (int64_t c = 0; c < nchan; ++c) {
        const int64_t oc = ascending ? c : nchan - 1 - c;
        for (int pol = 0; pol < 2; ++pol) {
            for (int64_t k = 0; k < nfft; ++k) {
                std::complex<double> sum = 0.0;
                for (int64_t j = 0; j < nfft; ++j) {
                    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / nfft);
                    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * j % nfft) / nfft;
                    sum += w * sample(c, pol, index0 + j) * std::polar(1.0, angle);
                }
                const int64_t column = oc * nfft + (k + nfft / 2) % nfft;
                out.db[static_cast<size_t>(column)] += std::norm(sum);
                out.iq[pol][static_cast<size_t>(column)] = sum;
            }
        }
    }
    for (auto &v : out.db) {
        v = 10.0 * std::log10(v + 1e-10);
    }
    return out;
}

class GuppiToSpectrumTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }

    std::shared_ptr<GuppiToSpectrum> make(int64_t nfft, int64_t overlap, int64_t nchan, int64_t batch_rows,
                                          bool ascending, bool keep_iq = true) {
        return std::make_shared<GuppiToSpectrum>(nfft, overlap, nchan, batch_rows, ascending, 1e-3, 1e9, 2e6,
                                                 get_logger("Stage1"), keep_iq);
    }

    // A block of nchan channels whose samples are sample(c, pol, first + t), with a header of 1 MHz sampling.
    static std::shared_ptr<GuppiBlock> block_of(const Sample &sample, int64_t nchan, int64_t first, int64_t count) {
        auto block = std::make_shared<GuppiBlock>();
        block->shape = {nchan, count, 2};
        block->data.resize(static_cast<size_t>(nchan * count * 2));
        for (int64_t c = 0; c < nchan; ++c) {
            for (int64_t t = 0; t < count; ++t) {
                for (int pol = 0; pol < 2; ++pol) {
                    const auto v = sample(c, pol, first + t);
                    block->data[static_cast<size_t>((c * count + t) * 2 + pol)] = {static_cast<float>(v.real()),
                                                                                   static_cast<float>(v.imag())};
                }
            }
        }
        block->header.unix_start_sec = 1600000000;
        block->header.sample_rate = 1e6;
        block->header.start_sample = first;
        block->header.samples_per_channel = count;
        block->header.block_samples_per_channel = count;
        return block;
    }

    static void expect_row(const GuppiToSpectrum &g2s, int64_t row, const ReferenceRow &expected, double tolerance) {
        const float *got = g2s.spec_rows.ptr<float>(static_cast<int>(row));
        for (size_t i = 0; i < expected.db.size(); ++i) {
            ASSERT_NEAR(got[i], expected.db[i], tolerance) << "row " << row << " column " << i;
        }
    }
};

// Small integer noise, as 8-bit samples are, so that every bin has power.
std::complex<double> noise(int64_t c, int pol, int64_t n) {
    const auto h = static_cast<uint64_t>((c * 7919 + pol * 104729 + n * 15485863) ^ 0x5bd1e995);
    const auto x = static_cast<uint64_t>(h * 2654435761u);
    return {static_cast<double>(static_cast<int>(x % 41) - 20),
            static_cast<double>(static_cast<int>((x >> 8) % 41) - 20)};
}

TEST_F(GuppiToSpectrumTest, RowsTakeHalfNewSamplesAndMatchAPlainDft) {
    // nfft 8 and a block of 20 samples after a reset: rows from samples 0, 4, 8 and 12.
    auto g2s = make(8, 4, 3, 10, true);
    g2s->load_block(block_of(noise, 3, 0, 20));
    int64_t position = 0;
    bool full = false;
    const int64_t expected_position[] = {8, 12, 16, 20};
    for (int64_t row = 0; row < 4; ++row) {
        g2s->fft_row(position, full);
        EXPECT_FALSE(full);
        EXPECT_EQ(position, expected_position[row]);
        expect_row(*g2s, row, reference_row(noise, 3, 8, 4 * row, true), 1e-3);
    }
    EXPECT_EQ(g2s->fftSampNeeded, 4);
    EXPECT_EQ(g2s->fftSamp, 4);
    EXPECT_EQ(g2s->currentRow, 4);
}

TEST_F(GuppiToSpectrumTest, AnyWorkerPoolGivesTheRowsOfOneThreadBitForBit) {
    struct Case {
        int64_t nfft;
        int64_t overlap;
        int64_t nchan;
        bool ascending;
        bool keep_iq;
        int64_t block = 0; // samples per block; 0: three spectra and a few more
    };
    // Rows too small to hand out (with whole-row dB), fewer and more channels than threads, descending channels,
    // other overlaps, blocks shorter than a spectrum (whose samples are mostly kept as leftovers), one channel (whose
    // rows are made several at once, within a block and across blocks), many channels of short rows (also made
    // several at once, several rows to a DFT call), between one and two channels per thread of rows long enough to
    // be made one by one (the polarisations then apart).
    const Case cases[] = {{16, 8, 3, true, true},
                          {8192, 4096, 3, false, true},
                          {2048, 1536, 9, true, false},
                          {16384, 4096, 2, false, true},
                          {16384, 8192, 3, true, false, 6001},
                          {1024, 512, 1, true, true},
                          {16384, 8192, 1, false, true, 6001},
                          {1024, 512, 64, false, true},
                          {32768, 16384, 8, true, false}};
    const auto bytes = [](const cv::Mat &m) {
        return std::string(reinterpret_cast<const char *>(m.data), m.total() * m.elemSize());
    };
    for (const Case &c : cases) {
        // Rows across two blocks with leftovers: the state of a run with a pool must be that of a run without.
        const auto run = [&](std::shared_ptr<OrderedParallelRunner> pool) {
            auto g2s = make(c.nfft, c.overlap, c.nchan, 6, c.ascending, c.keep_iq);
            g2s->set_workers(std::move(pool));
            std::vector<std::string> states;
            for (int64_t b = 0; b < (c.block == 0 ? 2 : 8); ++b) {
                const int64_t count = c.block == 0 ? 3 * c.nfft + 5 : c.block;
                g2s->load_block(block_of(noise, c.nchan, b * count, count));
                int64_t position = 0;
                bool full = false;
                while (position + g2s->fftSampNeeded <= count) {
                    g2s->fft_row(position, full);
                }
                g2s->keep_leftover(position, std::min(count - position, c.nfft - g2s->fftSamp));
                g2s->make_held_rows();
                states.push_back(bytes(g2s->spec_rows));
                const auto pending = [&](int pol) {
                    return bytes(g2s->fft_input[pol].colRange(0, static_cast<int>(g2s->fftSamp)).clone());
                };
                states.push_back(pending(0) + pending(1));
                if (c.keep_iq) {
                    states.push_back(bytes(g2s->iq_rows[0]) + bytes(g2s->iq_rows[1]));
                }
            }
            return states;
        };
        const auto reference = run(nullptr);
        for (const size_t threads : {1u, 7u}) {
            SCOPED_TRACE(testing::Message()
                         << "nfft " << c.nfft << ", " << c.nchan << " channels, " << threads << " worker threads");
            EXPECT_TRUE(run(std::make_shared<OrderedParallelRunner>(threads)) == reference);
        }
    }
}

// The reader refills one block in place, and the driver takes no leftover when a block's samples end with a row: rows
// held back from a block must be made by its last row.
TEST_F(GuppiToSpectrumTest, HeldRowsAreMadeBeforeTheBlockIsRefilled) {
    struct Case {
        int64_t nfft;
        int64_t nchan;
    };
    const Case cases[] = {{256, 1}, {1024, 64}, {256, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nchan << " channels of " << c.nfft);
        const int64_t count = 4 * c.nfft; // the first block ends with its seventh row, the others with every fourth
        const auto run = [&](std::shared_ptr<OrderedParallelRunner> pool) {
            auto g2s = make(c.nfft, c.nfft / 2, c.nchan, 10, true, false);
            g2s->set_workers(std::move(pool));
            auto block = std::make_shared<GuppiBlock>();
            std::vector<cv::Mat> rows;
            for (int64_t b = 0; b < 3; ++b) {
                const auto fresh = block_of(noise, c.nchan, b * count, count);
                block->header = fresh->header;
                block->shape = fresh->shape;
                block->data.assign(fresh->data.begin(), fresh->data.end());
                g2s->load_block(block);
                int64_t position = 0;
                bool full = false;
                while (position + g2s->fftSampNeeded <= count) {
                    g2s->fft_row(position, full);
                }
                EXPECT_EQ(position, count);
            }
            g2s->make_held_rows();
            return g2s->spec_rows.clone();
        };
        const cv::Mat reference = run(nullptr);
        const cv::Mat pooled = run(std::make_shared<OrderedParallelRunner>(7));
        EXPECT_EQ(cv::countNonZero(reference.reshape(1) != pooled.reshape(1)), 0);
    }
}

// Blocks shorter than a spectrum's step end every row: the rows of few channels still wait for the others of the batch.
TEST_F(GuppiToSpectrumTest, RowsOfFewChannelsStayHeldAcrossShortBlocks) {
    auto g2s = make(1024, 512, 1, 4, true);
    g2s->set_workers(std::make_shared<OrderedParallelRunner>(7));
    auto block = std::make_shared<GuppiBlock>();
    const int64_t count = 300;
    int64_t most_held = 0;
    int64_t rows = 0;
    for (int64_t b = 0; b < 12; ++b) {
        *block = *block_of(noise, 1, b * count, count);
        g2s->load_block(block);
        int64_t position = 0;
        bool full = false;
        while (position + g2s->fftSampNeeded <= count) {
            g2s->fft_row(position, full);
            ++rows;
        }
        g2s->keep_leftover(position, count - position);
        most_held = std::max(most_held, g2s->held_rows());
    }
    EXPECT_EQ(rows, 6); // rows from samples 0, 512, ... 2560 of 3600
    EXPECT_EQ(most_held, 3);
    g2s->make_held_rows();
    for (int64_t row = 0; row < 2; ++row) {
        expect_row(*g2s, row, reference_row(noise, 1, 1024, 512 * (row + 4), true), 1e-3);
    }
}

TEST_F(GuppiToSpectrumTest, AStopFlagEndsTheRowBeforeItsChannelsAreMade) {
    for (const size_t threads : {0u, 7u}) {
        SCOPED_TRACE(threads);
        auto g2s = make(64, 32, 4, 10, true);
        g2s->set_workers(threads == 0 ? nullptr : std::make_shared<OrderedParallelRunner>(threads));
        std::atomic<bool> stop{false};
        g2s->set_stop_flag(&stop);
        g2s->load_block(block_of(noise, 4, 0, 256));
        int64_t position = 0;
        bool full = false;
        g2s->fft_row(position, full);
        EXPECT_EQ(position, 64);
        stop = true;
        const cv::Mat before = g2s->spec_rows.row(1).clone();
        EXPECT_THROW(g2s->fft_row(position, full), SpectraStopped);
        EXPECT_EQ(cv::countNonZero(g2s->spec_rows.row(1) != before), 0) << "no channel of the row was made";
        EXPECT_EQ(g2s->currentRow, 1);
    }
}

// With fewer channels than threads, or rows too short to hand out alone, rows wait until the batch is full (or they
// are asked for) and are then made together; the counters move on at once, so the caller sees the same sequence.
TEST_F(GuppiToSpectrumTest, RowsOfFewChannelsAreHeldUntilTheBatchIsFull) {
    struct Case {
        int64_t nchan;
        size_t threads;
        int64_t nfft;
        int64_t held_after_three; // rows held after three rows
    };
    // Rows too short to hand out alone, fewer channels than threads, rows of enough channels that are still short,
    // rows long enough to be handed out alone, no pool.
    const Case cases[] = {{1, 7, 256, 3},  {2, 3, 256, 3},   {8, 7, 256, 3}, {1, 7, 16384, 3},
                          {8, 7, 4096, 3}, {8, 7, 32768, 0}, {1, 0, 256, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nchan << " channels, " << c.threads << " worker threads, nfft " << c.nfft);
        const int64_t half = c.nfft / 2;
        auto g2s = make(c.nfft, half, c.nchan, 4, true);
        g2s->set_workers(c.threads == 0 ? nullptr : std::make_shared<OrderedParallelRunner>(c.threads));
        g2s->load_block(block_of(noise, c.nchan, 0, 6 * c.nfft));
        int64_t position = 0;
        bool full = false;
        for (int row = 0; row < 3; ++row) {
            g2s->fft_row(position, full);
            EXPECT_FALSE(full);
        }
        EXPECT_EQ(g2s->held_rows(), c.held_after_three);
        EXPECT_EQ(g2s->currentRow, 3);
        EXPECT_EQ(position, c.nfft + 2 * half);
        EXPECT_EQ(cv::countNonZero(g2s->spec_rows.row(2) != 0), c.held_after_three == 0 ? c.nfft * c.nchan : 0);
        g2s->fft_row(position, full);
        EXPECT_TRUE(full);
        EXPECT_EQ(g2s->held_rows(), 0);
        if (c.nfft <= 256) {
            for (int64_t row = 0; row < 4; ++row) {
                expect_row(*g2s, row, reference_row(noise, c.nchan, c.nfft, half * row, true), 1e-3);
            }
        }
    }
}

TEST_F(GuppiToSpectrumTest, RowsContinueAcrossBlocksWithLeftovers) {
    // Blocks of 13 samples: each row that straddles a boundary takes its first samples from the previous block.
    const int64_t nfft = 16;
    auto g2s = make(nfft, nfft / 2, 2, 100, true);
    int64_t rows = 0;
    for (int64_t b = 0; b < 6; ++b) {
        auto block = block_of(noise, 2, 13 * b, 13);
        g2s->load_block(block);
        int64_t position = 0;
        bool full = false;
        while (position + g2s->fftSampNeeded <= 13) {
            g2s->fft_row(position, full);
            ++rows;
        }
        const int64_t rest = 13 - position;
        if (rest > 0) {
            g2s->keep_leftover(position, std::min(rest, nfft - g2s->fftSamp));
        }
        EXPECT_EQ(position, 13);
    }
    ASSERT_EQ(rows, (6 * 13 - nfft) / (nfft / 2) + 1);
    for (int64_t r = 0; r < rows; ++r) {
        expect_row(*g2s, r, reference_row(noise, 2, nfft, r * nfft / 2, true), 1e-3);
    }
}

TEST_F(GuppiToSpectrumTest, ComplexRowsHoldTheShiftedDftOfEachPolarisation) {
    auto g2s = make(8, 4, 2, 4, false);
    g2s->load_block(block_of(noise, 2, 0, 8));
    int64_t position = 0;
    bool full = false;
    g2s->fft_row(position, full);
    const ReferenceRow expected = reference_row(noise, 2, 8, 0, false);
    for (int pol = 0; pol < 2; ++pol) {
        const auto *got = g2s->iq_rows[static_cast<size_t>(pol)].ptr<cv::Vec2f>(0);
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_NEAR(got[i][0], expected.iq[pol][i].real(), 1e-3) << pol << " " << i;
            EXPECT_NEAR(got[i][1], expected.iq[pol][i].imag(), 1e-3) << pol << " " << i;
        }
    }
    auto without_iq = make(8, 4, 2, 4, false, false);
    EXPECT_TRUE(without_iq->iq_rows[0].empty());
    without_iq->load_block(block_of(noise, 2, 0, 8));
    position = 0;
    without_iq->fft_row(position, full);
    expect_row(*without_iq, 0, expected, 1e-3);
}

TEST_F(GuppiToSpectrumTest, DescendingChannelsAreReversed) {
    // A tone in channel 1 only: with ascending false its spectrum comes first in the row.
    const Sample tone = [](int64_t c, int, int64_t n) {
        return c == 1 ? std::polar(10.0, 2.0 * std::numbers::pi * 2.0 * static_cast<double>(n) / 8.0)
                      : std::complex<double>(0.0);
    };
    for (const bool ascending : {true, false}) {
        auto g2s = make(8, 4, 2, 4, ascending);
        g2s->load_block(block_of(tone, 2, 0, 8));
        int64_t position = 0;
        bool full = false;
        g2s->fft_row(position, full);
        const float *row = g2s->spec_rows.ptr<float>(0);
        const int peak = static_cast<int>(std::max_element(row, row + 16) - row);
        // Bin 2 of channel 1 sits at column 4 + 2 of that channel's centre-zero spectrum.
        EXPECT_EQ(peak, (ascending ? 8 : 0) + 6);
        expect_row(*g2s, 0, reference_row(tone, 2, 8, 0, ascending), 1e-3);
        // A channel without samples holds -100 dB everywhere: 10 log10 of the power floor.
        const float *silent = row + (ascending ? 0 : 8);
        for (int i = 0; i < 8; ++i) {
            EXPECT_NEAR(silent[i], -100.0f, 1e-4f);
        }
    }
}

TEST_F(GuppiToSpectrumTest, BatchFullAfterBatchRowsWithoutBreakingTheSequence) {
    auto g2s = make(8, 4, 1, 10, true);
    g2s->load_block(block_of(noise, 1, 0, 8 + 4 * 12));
    int64_t position = 0;
    for (int row = 0; row < 12; ++row) {
        bool full = true;
        g2s->fft_row(position, full);
        EXPECT_EQ(full, row == 9) << row;
        EXPECT_EQ(g2s->fftSamp, 4);
    }
    EXPECT_EQ(g2s->currentRow, 2);
    // Rows 10 and 11 overwrite the batch's rows 0 and 1 and continue the sequence.
    expect_row(*g2s, 0, reference_row(noise, 1, 8, 40, true), 1e-3);
    expect_row(*g2s, 1, reference_row(noise, 1, 8, 44, true), 1e-3);
}

TEST_F(GuppiToSpectrumTest, ZeroFillBridgesShortGaps) {
    auto g2s = make(8, 4, 1, 10, true);
    g2s->load_block(block_of(noise, 1, 0, 6));
    int64_t position = 0;
    g2s->keep_leftover(position, 6);
    EXPECT_EQ(g2s->fftSamp, 6);
    try {
        g2s->zero_fill(3);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "fftSamp + numZeros > nfft! 6 + 3 > 8");
    }
    g2s->zero_fill(2);
    EXPECT_EQ(g2s->fftSamp, 8);
    EXPECT_EQ(g2s->fftSampNeeded, 0);
    // The row takes nothing from the block: the next block may not even be loaded yet.
    int64_t untouched = 0;
    bool full = false;
    g2s->fft_row(untouched, full);
    EXPECT_EQ(untouched, 0);
    const Sample with_gap = [](int64_t c, int pol, int64_t n) {
        return n < 6 ? noise(c, pol, n) : std::complex<double>(0.0);
    };
    expect_row(*g2s, 0, reference_row(with_gap, 1, 8, 0, true), 1e-3);
}

TEST_F(GuppiToSpectrumTest, ZeroFilledRowsNeedNoBlock) {
    // A gap right at the start of a sequence: the whole first row is zeros and no block has been loaded.
    auto g2s = make(8, 4, 1, 10, true);
    g2s->zero_fill(8);
    int64_t position = 0;
    bool full = false;
    g2s->fft_row(position, full);
    const float *row = g2s->spec_rows.ptr<float>(0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(row[i], -100.0f, 1e-4f);
    }
    EXPECT_EQ(g2s->fftSamp, 4);
    EXPECT_EQ(g2s->fftSampNeeded, 4);
}

TEST_F(GuppiToSpectrumTest, OverlapOtherThanHalfStepsRowsByNfftMinusOverlap) {
    auto g2s = make(8, 2, 1, 10, true);
    g2s->load_block(block_of(noise, 1, 0, 20));
    int64_t position = 0;
    bool full = false;
    for (int64_t row = 0; row < 3; ++row) {
        g2s->fft_row(position, full);
        expect_row(*g2s, row, reference_row(noise, 1, 8, 6 * row, true), 1e-3);
    }
    EXPECT_EQ(position, 20);
    EXPECT_EQ(g2s->fftSampNeeded, 6);
}

TEST_F(GuppiToSpectrumTest, StartTimeCountsBackToTheBatchsFirstRow) {
    auto g2s = make(16, 8, 1, 10, true);
    g2s->currentRow = 3;
    g2s->fftSamp = 4;
    auto block = block_of(noise, 1, 1000, 16);
    g2s->load_block(block);
    EXPECT_EQ(g2s->sampleShift, -28);
    const PrecTime start = g2s->start_time();
    EXPECT_EQ(start.seconds, 1600000000);
    EXPECT_DOUBLE_EQ(start.fraction, 972e-6);
    EXPECT_FALSE(start != block->header.time_of_sample(-28));
    g2s->reset_batch();
    EXPECT_EQ(g2s->fftSamp, 0);
    EXPECT_EQ(g2s->fftSampNeeded, 16);
    EXPECT_EQ(g2s->currentRow, 0);
}

TEST_F(GuppiToSpectrumTest, RefusesRowsOutsideTheBlockAndBadSizes) {
    auto g2s = make(8, 4, 2, 10, true);
    int64_t position = 0;
    bool full = false;
    EXPECT_THROW(g2s->fft_row(position, full), std::runtime_error); // no block yet
    g2s->load_block(block_of(noise, 2, 0, 10));
    position = 3;
    EXPECT_THROW(g2s->fft_row(position, full), std::runtime_error);
    EXPECT_THROW(g2s->load_block(block_of(noise, 3, 0, 10)), std::runtime_error);
    EXPECT_THROW(make(12, 6, 1, 1, true).reset(), std::runtime_error);
    EXPECT_THROW(make(8, 8, 1, 1, true).reset(), std::runtime_error);
    EXPECT_THROW(make(7, 3, 1, 1, true).reset(), std::runtime_error);
}

TEST_F(GuppiToSpectrumTest, PlanCacheAndShapeChecks) {
    DftPlanCache cache;
    const DftPlanCache::Key key = {8, 2, CV_32F, 2, 2, 84, 0};
    const auto plan = cache.get_plan(key);
    EXPECT_EQ(cache.get_plan(key), plan);
    DftPlanCache::Key other = key;
    other[1] = 3;
    const auto replaced = cache.get_plan(other);
    EXPECT_NE(replaced, plan);
    EXPECT_EQ(cache.get_plan(other), replaced);

    cv::Mat src = cv::Mat::zeros(2, 8, CV_32FC2);
    cv::Mat wrong = cv::Mat::zeros(3, 8, CV_32FC2);
    try {
        applyPlan(plan, src, &wrong);
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception &e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.func, "zelvane::applyPlan");
        EXPECT_EQ(e.err, "src.rows == dst->rows && src.cols == dst->cols");
    }
    const int sizes[] = {2, 2, 8};
    cv::Mat three_d(3, sizes, CV_32FC2, cv::Scalar::all(0));
    try {
        applyPlan(plan, three_d, &src);
        ADD_FAILURE() << "no exception";
    } catch (const cv::Exception &e) {
        EXPECT_EQ(e.err, "src.dims == 2 && dst->dims == 2");
    }
}

// Rows of several channels and spectra go through one DFT call: each row's values must be those of a call on that row
// alone, bit for bit, or files would depend on how rows were grouped.
TEST_F(GuppiToSpectrumTest, AMultiRowDftGivesEachRowsSingleRowValues) {
    struct Case {
        int nfft;
        int rows;
    };
    const Case cases[] = {{8, 2}, {1024, 5}, {1024, 16}, {4096, 3}, {16384, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.nfft);
        cv::Mat input(c.rows, c.nfft, CV_32FC2);
        for (int r = 0; r < c.rows; ++r) {
            auto *values = input.ptr<cv::Vec2f>(r);
            for (int j = 0; j < c.nfft; ++j) {
                const auto v = noise(r, 0, j);
                values[j] = {static_cast<float>(v.real()) * 0.37f, static_cast<float>(v.imag()) * 1.3f};
            }
        }
        DftPlanCache many;
        DftPlanCache one;
        cv::Mat together(c.rows, c.nfft, CV_32FC2);
        applyPlan(many.get_plan({c.nfft, c.rows, CV_32F, 2, 2, 84, 0}), input, &together);
        for (int r = 0; r < c.rows; ++r) {
            cv::Mat alone(1, c.nfft, CV_32FC2);
            applyPlan(one.get_plan({c.nfft, 1, CV_32F, 2, 2, 84, 0}), input.row(r), &alone);
            EXPECT_EQ(std::memcmp(alone.data, together.ptr(r), static_cast<size_t>(c.nfft) * 8), 0) << "row " << r;
        }
    }
}

// Reads raw files and computes rows the way the stage-1 driver does, without gaps.
std::vector<std::vector<float>> stream_rows(GuppiReader &reader, GuppiToSpectrum &g2s, int64_t first_channel) {
    std::vector<std::vector<float>> rows;
    auto block = reader.get_block_ptr();
    while (reader.advance_block(true, first_channel, g2s.nchan)) {
        g2s.load_block(block);
        int64_t position = 0;
        const int64_t samples = block->header.samples_per_channel;
        while (position + g2s.fftSampNeeded <= samples) {
            bool full = false;
            const int64_t row = g2s.currentRow;
            g2s.fft_row(position, full);
            const float *values = g2s.spec_rows.ptr<float>(static_cast<int>(row));
            rows.emplace_back(values, values + g2s.nchan * g2s.nfft);
        }
        if (samples > position) {
            g2s.keep_leftover(position, std::min(samples - position, g2s.nfft - g2s.fftSamp));
        }
    }
    return rows;
}

TEST_F(GuppiToSpectrumTest, SyntheticTonesComeOutInTheirBinsAtTheirPower) {
    // Two files of overlapping blocks; tones on exact bins of a 64-point DFT, one above and one below the centre
    // of their channels. Each row must show them at the column of their frequency with the power of a Hann-
    // windowed tone in both polarisations: (A * nfft / 2)^2 * 2. The band of a column starts at low_hz plus
    // column * fs / nfft, whatever the order of the channels in the file.
    const int64_t nfft = 64;
    for (const double chan_bw : {1.0, -1.0}) {
        SCOPED_TRACE(chan_bw);
        test::SyntheticGuppiConfig config;
        config.nchan = 4;
        config.chan_bw_mhz = chan_bw;
        config.samples_per_block = 160;
        config.overlap = 32;
        const double bin_hz = 1e6 / static_cast<double>(nfft);
        config.tones = {{1, 5 * bin_hz, 40.0, -1, 0.4}, {2, -12 * bin_hz, 100.0, -1, 1.1}};
        test::SyntheticGuppiWriter writer(config);
        test::TempDir dir;
        const auto files = writer.write_files(dir.path(), "tones", 2, 3);
        GuppiReader reader(files, false, false);
        auto block = reader.get_block_ptr();
        ASSERT_TRUE(reader.advance_block(false, 0, 0));
        reader.rewind();
        // Channels 1 and 2; the band is ascending in the output whatever the channel order in the file.
        const bool ascending = block->channel_freq_mhz(1) < block->channel_freq_mhz(2);
        const double low_hz = std::min(block->channel_freq_mhz(1), block->channel_freq_mhz(2)) * 1e6 - 0.5e6;
        GuppiToSpectrum g2s(nfft, nfft / 2, 2, 10, ascending, 0, low_hz, 2e6, get_logger("Stage1"));
        const auto rows = stream_rows(reader, g2s, 1);
        ASSERT_EQ(rows.size(), static_cast<size_t>((2 * 3 * 128 - nfft) / (nfft / 2) + 1));
        for (const auto &tone : config.tones) {
            const double tone_hz = writer.channel_centre_hz(tone.channel) + tone.offset_hz;
            const auto column = static_cast<size_t>(std::lround((tone_hz - low_hz) / bin_hz));
            const double peak = tone.amplitude * static_cast<double>(nfft) / 2.0;
            const double expected_db = 10.0 * std::log10(2.0 * peak * peak);
            for (size_t r = 0; r < rows.size(); ++r) {
                const auto &row = rows[r];
                // Within the error of rounding the tone to 8-bit integers.
                ASSERT_NEAR(row[column], expected_db, 0.1) << "row " << r << " tone at " << tone_hz;
                // Hann leakage reaches the neighbouring bins only: two bins away the power is ~60 dB lower.
                EXPECT_LT(row[column + 2], expected_db - 40.0);
                EXPECT_LT(row[column - 2], expected_db - 40.0);
            }
        }
    }
}

} // namespace
} // namespace zelvane
