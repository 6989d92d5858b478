// Stage one's planning: memory budgets, tiles per window, passes of one centre frequency, the first gap decision.
#include "zelvane/server/level_0/stage1_plan.h"

#include "zelvane/common/collection/zlc_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture_logger.h"
#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zelvane {
namespace {

using ::testing::HasSubstr;

TEST(MemoryBudget, MethodsCapTheBudgetAtEightyPercentAndSayWhatTheyChose) {
    struct Case {
        int32_t method;
        float limit;
        float available;
        float budget;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, 90.0f, 16.0f, 12.8f, "Using 90% of available memory: 12.8 GB"},
        {0, 50.0f, 16.0f, 8.0f, "Using 50% of available memory: 8 GB"},
        {1, 30.0f, 10.0f, 7.0f, "Using 70% of available memory: 7 GB"},
        {1, 5.0f, 10.0f, 8.0f, "Using 95% of available memory: 8 GB"},
        {2, 4.0f, 16.0f, 4.0f, "Using 4 GB of available memory: 4 GB"},
        {2, 20.0f, 16.0f, 12.8f, "Using 20 GB of available memory: 12.8 GB"},
        {3, 4.0f, 16.0f, 12.0f, "Using 4 GB of available memory: 12 GB"},
        {3, 1.0f, 16.0f, 12.8f, "Using 1 GB of available memory: 12.8 GB"},
    };
    for (const Case &c : cases) {
        test::CaptureLogger log;
        EXPECT_FLOAT_EQ(plan_memory_budget(c.method, c.limit, c.available, log.logger()), c.budget)
            << "method " << c.method << " limit " << c.limit;
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

TEST(MemoryBudget, RefusesUnknownMethodsAndBudgetsWithoutMemory) {
    struct Case {
        int32_t method;
        float limit;
        float available;
        std::string error;
    };
    const std::vector<Case> cases = {
        {4, 50.0f, 16.0f, "Invalid memory limit method"},  {-1, 50.0f, 16.0f, "Invalid memory limit method"},
        {3, 20.0f, 16.0f, "Not enough memory available"},  // more to leave free than there is
        {0, 50.0f, 0.0f, "Not enough memory available"},   // the system reports nothing available
        {1, 100.0f, 16.0f, "Not enough memory available"}, // everything to stay free
        {2, 0.0f, 16.0f, "Not enough memory available"},
    };
    for (const Case &c : cases) {
        test::CaptureLogger log;
        try {
            plan_memory_budget(c.method, c.limit, c.available, log.logger());
            ADD_FAILURE() << "no error for method " << c.method << " limit " << c.limit;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(ActiveTiles, OneGigabyteHoldsThisManyTilesOfOneTimeRow) {
    struct Case {
        double budget_gb;
        uint64_t height;
        uint64_t width;
        bool iq;
        uint64_t tiles;
    };
    const std::vector<Case> cases = {
        {1.0, 512, 512, false, 762}, {1.0, 512, 512, true, 173}, {1e-9, 512, 512, false, 1},
        {1e-9, 512, 512, true, 1},   {0.0, 512, 512, false, 1},  {12.8, 256, 1024, false, 9765},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(active_tile_count(c.budget_gb, c.height, c.width, c.iq), c.tiles)
            << c.budget_gb << " GB, " << c.height << "x" << c.width << (c.iq ? " with IQ" : "");
    }
}

TEST(WindowMemory, BlocksAndBuffersOfTheWindowsChannelsNarrowIt) {
    // 64 channels of 2.93 MHz with 32 MiB blocks (524288 samples each), 1024-bin spectra, tiles of 512 bins: two
    // tiles per channel; 8 encoding slots.
    struct Case {
        bool iq;
        double budget_gb;
        uint64_t budget_tiles;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        // The whole band (130 tiles) and the buffers of all 64 channels fit: the width stays.
        {false, 1.0, 762, 762},
        // 90 tiles of 7.08 MB (5.77 MB of tiles, 1.3 MB of 8-bit IQ copies), 47 channels of 5.7 MB (0.5 MB raw and
        // 2 MB decoded block, 2 MB decoded block read ahead, 1 MB of batch rows and their copies; its short rows are
        // held back without inputs of their own), 90 MB of encoding and DFT buffers and the read-ahead's piece:
        // 995.7 MB; 91 tiles would take 1002.8 MB.
        {true, 1.0, 173, 90},
        {true, 0.8, 138, 70},
        // 1.3 MB tiles, 4.9 MB per channel: 21 tiles take 12 channels, 96.8 MB; 22 would take 13 (11 and the two
        // that touch its edges), 103 MB.
        {false, 0.1, 76, 21},
        {true, 0.01, 1, 1}, // never below one tile
    };
    for (const Case &c : cases) {
        const WindowMemory memory =
            window_memory(512, 512, c.iq, 32 << 20, 64, 131072, 1024, 10, 2929687.5, 512 * 2929687.5 / 1024, 8);
        EXPECT_EQ(fit_window_tiles(c.budget_gb, c.budget_tiles, memory), c.expected)
            << c.budget_gb << (c.iq ? " GB with IQ" : " GB");
        const uint64_t fitted = fit_window_tiles(c.budget_gb, c.budget_tiles, memory);
        if (fitted > 1 && fitted < c.budget_tiles) {
            EXPECT_LE(window_bytes(fitted, memory), c.budget_gb * 1e9);
            EXPECT_GT(window_bytes(fitted + 1, memory), c.budget_gb * 1e9);
        }
    }
}

TEST(WindowMemory, RowsAreWrittenBesideTheStageOnlyWhenTheBudgetHoldsTheirCopies) {
    // The band of 64 channels of 1024 bins is 130 tiles of 512: a window as wide as the budget's tile count holds
    // those only. Their tiles and buffers take 494 MB, with the copies of a row (0.5 MB a tile) 562 MB.
    const WindowMemory memory =
        window_memory(512, 512, false, 32 << 20, 64, 131072, 1024, 10, 2929687.5, 512 * 2929687.5 / 1024, 8);
    EXPECT_TRUE(room_for_row_copies(1.0, 762, memory));
    EXPECT_TRUE(room_for_row_copies(1.0, 130, memory));
    const double window_gb = window_bytes(130, memory) * 1e-9;
    EXPECT_FALSE(room_for_row_copies(window_gb, 130, memory)); // the window just fits; its copies do not
    EXPECT_TRUE(room_for_row_copies(window_gb + 130 * 512 * 512 * TILE0_COPY_BYTES * 1e-9, 130, memory));
    EXPECT_EQ(fit_window_tiles(window_gb, 762, memory), 762u);
}

// Eight channels of 2.93 MHz in 4 MiB blocks, spectra of 524288 bins and tiles of 512 pixels of 32 bins: 32 tiles a
// channel.
WindowMemory long_spectra_memory() {
    return window_memory(512, 512, false, 4 << 20, 8, 131072, 524288, 10, 2929687.5, 2929687.5 / 32, 8);
}

TEST(WindowMemory, AWindowTakesTheChannelsThatOnlyTouchItsEdges) {
    const WindowMemory memory = long_spectra_memory();
    const struct {
        uint64_t tiles;
        double channels;
    } cases[] = {
        {1, 2},   // inside one channel, or across the edge of two
        {31, 2},  // narrower than a channel: at most one edge of a channel inside it
        {32, 3},  // one channel wide: its edges may fall on a channel's, whose neighbours then touch it
        {33, 3},  //
        {64, 4},  //
        {250, 8}, // never more than the files have
    };
    for (const auto &c : cases) {
        EXPECT_EQ(window_channels(c.tiles, memory), c.channels) << c.tiles << " tiles";
    }
    // The bytes follow: one tile more from 31 to 32 brings most of a channel's buffers (fewer rows are then held
    // back per channel).
    EXPECT_GT(window_bytes(32, memory) - window_bytes(31, memory), memory.per_channel_bytes / 2);
}

TEST(WindowMemory, LongSpectraCountTheBatchCopiesAndTheRowsHeldBack) {
    const WindowMemory memory = long_spectra_memory();
    const double bins = 524288;
    // What the stage holds per channel: the batch's dB rows with the gridding's and a checkpoint's copies of them and
    // the coverage rows; the pending input of both polarisations, a DFT output and the samples a checkpoint records.
    const double batch = 10 * bins * (3 * 4 + 1);
    const double spectra = bins * 8 * (2 + 1 + 2);
    // The raw and decoded block, and the decoded block read ahead.
    const double block = (4 << 20) / 8 + 131072 * 16 + 131072 * 16;
    EXPECT_DOUBLE_EQ(memory.per_channel_bytes, block + batch + spectra);
    // On 9 threads, one channel holds back 5 rows (4 more inputs of both polarisations, 5 rows of power), two 3,
    // three 2; nine or more none, but make each row's DFT through buffers of the window (two more with fewer than
    // 18 channels).
    const double held_input = bins * 16;
    const double share = bins * 4;
    const struct {
        uint64_t tiles;
        double channels;
        double held;
    } cases[] = {
        {1, 2, 2 * (2 * held_input + 3 * share)},
        {32, 3, 3 * (held_input + 2 * share)},
        {64, 4, 4 * (held_input + 2 * share)},
        {250, 8, 8 * (held_input + 2 * share)},
    };
    for (const auto &c : cases) {
        const double expected = static_cast<double>(c.tiles) * memory.tile_bytes +
                                c.channels * memory.per_channel_bytes + c.held + memory.fixed_bytes;
        EXPECT_DOUBLE_EQ(window_bytes(c.tiles, memory), expected) << c.tiles << " tiles";
    }
    // Each of the 8 threads with its DFT's input, output and work buffers, 8 slots of encoding buffers and the
    // read-ahead's piece of raw bytes.
    EXPECT_DOUBLE_EQ(memory.fixed_bytes, 8 * bins * 28 + 8 * 512 * 512 * 4 + (1 << 20));
    // Half a GB holds 41 tiles (54 MB), 1.28 channels wide, which take three channels (94 MB each, 38 MB of rows
    // held back), and 127 MB of the threads' and writers' buffers: 499.9 MB; 42 tiles would take 501.2 MB.
    const uint64_t tiles = active_tile_count(0.5, 512, 512, false);
    EXPECT_EQ(fit_window_tiles(0.5, tiles, memory), 41u);
    EXPECT_LE(window_bytes(41, memory), 0.5e9);
    EXPECT_GT(window_bytes(42, memory), 0.5e9);
}

TEST(Passes, ConsecutiveFilesOfOneCentreFrequencyFormOnePass) {
    EXPECT_EQ(group_passes({{"a1", 1500.0}, {"a2", 1500.0}, {"b", 1600.0}, {"a3", 1500.0}}),
              (std::vector<std::vector<std::string>>{{"a1", "a2"}, {"b"}, {"a3"}}));
    EXPECT_EQ(group_passes({{"only", 10.0}}), (std::vector<std::vector<std::string>>{{"only"}}));
    EXPECT_TRUE(group_passes({}).empty());
    // Exact comparison: a centre that differs in the last digit opens a pass.
    EXPECT_EQ(group_passes({{"x", 1500.0}, {"y", 1500.0000000001}}).size(), 2u);
}

TEST(Passes, RawFileNamesMayNotLeaveTheInputFolder) {
    EXPECT_EQ(raw_file_path("/data/downloads", "blc00.0000.raw"), "/data/downloads/blc00.0000.raw");
    for (const std::string bad : {"../escape.raw", "/etc/passwd", "sub/dir.raw", "", "..", "."}) {
        EXPECT_THROW(raw_file_path("/data/downloads", bad), std::runtime_error) << bad;
    }
}

class PassListTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }

    void write(const std::string &name, double obsfreq, bool damaged = false) {
        test::SyntheticGuppiConfig config;
        config.obsfreq_mhz = obsfreq;
        test::SyntheticGuppiWriter writer(config);
        writer.write_file(dir_ / name, {{0, damaged}, {config.samples_per_block, false}});
        files_.push_back({name, ""});
    }

    test::TempDir dir_;
    std::vector<IQFile> files_;
};

TEST_F(PassListTest, FilesAABAFormThreePassesInFileOrder) {
    write("a1.raw", 1500.0);
    write("a2.raw", 1500.0);
    write("b.raw", 1600.0);
    write("a3.raw", 1500.0);
    test::CaptureLogger log;
    const auto passes = read_pass_list(dir_.path().string(), files_, false, false, log.logger());
    const auto p = [&](const char *name) { return (dir_ / name).string(); };
    EXPECT_EQ(passes, (std::vector<std::vector<std::string>>{{p("a1.raw"), p("a2.raw")}, {p("b.raw")}, {p("a3.raw")}}));
}

TEST_F(PassListTest, AnUnreadableFirstHeaderNamesTheFile) {
    write("good.raw", 1500.0);
    write("damaged.raw", 1500.0, true);
    test::CaptureLogger log;
    try {
        read_pass_list(dir_.path().string(), files_, false, false, log.logger());
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), HasSubstr("Failed to read first header!"));
        EXPECT_THAT(e.what(), HasSubstr("damaged.raw"));
    }
    files_ = {{"missing.raw", ""}};
    EXPECT_THROW(read_pass_list(dir_.path().string(), files_, false, false, log.logger()), std::runtime_error);
}

TEST(TimeGap, FirstStepByGapAgainstTheSamplesThePendingRowStillNeeds) {
    // 1 MHz sampling: one sample per microsecond; rows 512 samples apart.
    const PrecTime expected(1600000000, 0.25);
    const PrecTime grid_sec(0.001);
    struct Case {
        int64_t gap_samples;
        int64_t needed;
        TimeGapStep step;
        int64_t rows;
    };
    const std::vector<Case> cases = {
        {-1, 512, TimeGapStep::DROP_BLOCK, 0},          // one sample early
        {100, 512, TimeGapStep::ZERO_FILL, 0},          // fewer than the pending row needs
        {511, 512, TimeGapStep::ZERO_FILL, 0},          //
        {512, 512, TimeGapStep::COMPLETE_ROW, 1},       // exactly what the pending row needs
        {1024, 1024, TimeGapStep::COMPLETE_ROW, 2},     // right after a reset a row needs nfft samples
        {600, 1024, TimeGapStep::ZERO_FILL, 1},         // after a reset, more than a step but less than a row
        {513, 512, TimeGapStep::COMPLETE_AND_SKIP, 1},  //
        {5000, 300, TimeGapStep::COMPLETE_AND_SKIP, 9}, // a partly filled row, a long gap
    };
    for (const Case &c : cases) {
        const PrecTime start = expected + static_cast<double>(c.gap_samples) * 1e-6;
        const TimeGap gap = plan_time_gap(start, expected, 1e6, 512, c.needed, grid_sec);
        EXPECT_EQ(gap.samples, c.gap_samples);
        EXPECT_EQ(gap.step, c.step) << c.gap_samples << " vs " << c.needed;
        EXPECT_EQ(gap.rows, c.rows) << c.gap_samples;
        EXPECT_EQ(gap.new_time_index, 1600000000250 + (c.gap_samples < 0 ? -1 : c.gap_samples / 1000));
    }
}

TEST(TimeGap, SamplesRoundHalfAwayFromZero) {
    const PrecTime expected(100, 0.0);
    const PrecTime grid_sec(10.0);
    EXPECT_EQ(plan_time_gap(PrecTime(101, 0.25), expected, 2.0, 4, 8, grid_sec).samples, 3); // 2.5 samples
    EXPECT_EQ(plan_time_gap(PrecTime(98, 0.75), expected, 2.0, 4, 8, grid_sec).samples, -3); // -2.5 samples
    EXPECT_EQ(plan_time_gap(PrecTime(98, 0.75), expected, 2.0, 4, 8, grid_sec).step, TimeGapStep::DROP_BLOCK);
    EXPECT_EQ(plan_time_gap(PrecTime(101, 0.25), expected, 2.0, 4, 8, grid_sec).new_time_index, 10);
}

} // namespace

} // namespace zelvane
