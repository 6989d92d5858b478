// Stage one end to end: synthetic raw files become fragmented level-0 tiles; tones land where their time and
// frequency say; stops, crashes and resumes give the files of an uninterrupted run; bad input is reported.
#include "zelvane/server/level_0/tiler0.h"

#include "level0_fixtures.h"
#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/common/collection/zel_metadatum.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/common/config/config.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/damaged_stage_input.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/stage1_plan.h"
#include "zelvane/stage1_resume_generated.h"
#include "zelvane/zls_tile_generated.h"

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// 1 MHz channels, 64-bin spectra 32 samples apart: a bin is 15625 Hz and a row 32 us. Tiles of 32 x 32 pixels are
// then 500 kHz by 1.024 ms, one pixel per bin and per row, as IQ tiles require.
constexpr int64_t NFFT = 64;
constexpr int64_t STEP = 32;
constexpr int64_t TILE = 32;
constexpr double SAMPLE_RATE = 1e6;
constexpr double BIN_HZ = SAMPLE_RATE / NFFT;
constexpr double GRID_HZ = TILE * BIN_HZ;
constexpr double ROW_SEC = STEP / SAMPLE_RATE;
constexpr double GRID_SEC = TILE * ROW_SEC;
constexpr int64_t BLOCK = 1024; // samples per channel and block
constexpr int64_t A1_START = 512;
constexpr int64_t A2_START = A1_START + 4 * BLOCK + 3584; // 3.5 time rows after a1

struct RawFile {
    std::string name;
    double obsfreq_mhz = 1500.0;
    int64_t first_sample = 0;
    int64_t blocks = 4;
    std::vector<test::GuppiTone> tones;
    int64_t truncate_bytes = 0;
    int damaged_block = -1;
    int64_t npol = 2;
    // Start samples of the blocks, when not one after the other from first_sample.
    std::vector<int64_t> starts;
    bool directio = false; // headers padded to 512 bytes: the same blocks at other offsets
};

// A tone exactly on a bin, `bins` away from the centre of `channel`.
test::GuppiTone tone(int64_t channel, int bins) {
    test::GuppiTone t;
    t.channel = channel;
    t.offset_hz = bins * BIN_HZ;
    t.amplitude = 30.0;
    return t;
}

struct DecodedTile {
    int64_t ti = 0;
    int64_t fi = 0;
    cv::Mat db;   // float dB
    cv::Mat mask; // 8-bit coverage
};

class Tiler0Test : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_engine_loggers();
        fs::create_directories(downloads());
    }

    fs::path downloads() const { return dir_ / "downloads"; }
    fs::path prep() const { return dir_ / "prep"; }
    std::string id() const { return collection_->basename; }

    void write_raw(const RawFile &file) {
        test::SyntheticGuppiConfig config;
        config.nchan = 4;
        config.npol = file.npol;
        config.obsfreq_mhz = file.obsfreq_mhz;
        config.chan_bw_mhz = 1.0;
        config.samples_per_block = BLOCK;
        config.tones = file.tones;
        config.noise_rms = 3.0;
        config.seed = 7;
        config.directio = file.directio;
        test::SyntheticGuppiWriter writer(config);
        unix_start_ = writer.unix_start_sec();
        std::vector<test::SyntheticBlock> blocks;
        if (file.starts.empty()) {
            blocks = writer.contiguous_blocks(file.first_sample, file.blocks);
        } else {
            for (int64_t start : file.starts) {
                blocks.push_back({start, false});
            }
        }
        if (file.damaged_block >= 0) {
            blocks[static_cast<size_t>(file.damaged_block)].damaged_header = true;
        }
        writer.write_file(downloads() / file.name, blocks, file.truncate_bytes);
    }

    // The standard job: two files of one centre frequency with a gap of 3.5 tile rows between them, then a file of
    // another centre frequency. Each file has its own tone.
    std::vector<RawFile> standard_files() const {
        // The scan starts on a time-row boundary; a1 starts half a row later, so that the IQ grid (whose origin is
        // the pass's first sample) and the spectrogram grid close their rows at different batches.
        std::vector<RawFile> files(3);
        files[0] = {"a1.raw", 1500.0, A1_START, 4, {tone(2, 12)}};
        files[1] = {"a2.raw", 1500.0, A2_START, 4, {tone(2, -8)}};
        files[2] = {"b1.raw", 1510.0, A2_START + 4 * BLOCK + 320, 3, {tone(0, 6)}};
        return files;
    }

    void write_job(const std::vector<RawFile> &files) {
        files_ = files;
        for (const RawFile &file : files) {
            write_raw(file);
        }
    }

    // A fresh job of one file whose third block starts `gap` samples after the end of its second.
    void write_gap_job(int64_t gap) {
        fs::remove_all(prep());
        fs::remove_all(downloads());
        fs::create_directories(downloads());
        RawFile file{"gap.raw", 1500.0, 0, 0, {tone(2, 12)}};
        file.starts = {0, BLOCK, 2 * BLOCK + gap, 3 * BLOCK + gap};
        write_job({file});
    }

    std::shared_ptr<ZLCMetadata> make_collection(bool iq, uint64_t limit = 0) const {
        std::vector<IQFile> iq_files;
        for (const RawFile &file : files_) {
            iq_files.push_back({file.name, "00000000000000000000000000000000"});
        }
        auto collection =
            make_zlc_metadata(iq_files, iq, false, false, limit, NFFT, NFFT - STEP,
                              TileSize{static_cast<int32_t>(TILE), static_cast<int32_t>(TILE)}, GRID_HZ, GRID_SEC);
        for (size_t i = 0; i < collection->encryption_key.size(); ++i) {
            collection->encryption_key[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        for (size_t i = 0; i < collection->encryption_iv.size(); ++i) {
            collection->encryption_iv[i] = static_cast<uint8_t>(i * 13 + 5);
        }
        collection->uuid = "01234567-89ab-cdef-0123-456789abcdef";
        return collection;
    }

    // What a window of the test files needs besides its tiles.
    static WindowMemory test_memory(bool iq) {
        return window_memory(TILE, TILE, iq, 4 * 2 * 2 * BLOCK, 4, BLOCK, NFFT, 10, SAMPLE_RATE, GRID_HZ,
                             STAGE1_ENCODE_SLOTS);
    }

    // The budget of a window of this many tiles: the tiles and the buffers of the test files' blocks and batches, and
    // with `copies` room for the 8-bit copies of a row written beside the stage.
    static float memory_for(double tiles, bool iq, bool copies = false) {
        const WindowMemory memory = test_memory(iq);
        const auto whole = static_cast<uint64_t>(tiles);
        const double row_copies = copies ? static_cast<double>(whole) * memory.tile_copy_bytes : 0.0;
        return static_cast<float>(
            (window_bytes(whole, memory) + row_copies + (tiles - whole + 0.5) * memory.tile_bytes) / 1e9);
    }

    // Runs stage one over the job with a fresh collection, as a restarted Engine would.
    void run(bool iq, double tiles = 3, uint64_t limit = 0,
             std::function<void(Tiler0 &, CheckpointKind, bool)> observer = {}, bool plan_only = false,
             size_t workers = 0) {
        collection_ = make_collection(iq, limit);
        progress_ = std::make_unique<StageProgress>();
        Tiler0 tiler(downloads().string(), prep().string(), collection_, plan_only, memory_for(tiles, iq, rowsBeside_),
                     workers);
        if (observer) {
            tiler.set_checkpoint_observer([&](CheckpointKind kind, bool saved) { observer(tiler, kind, saved); });
        }
        tiler.run(progress_.get());
    }

    // Damage that still decrypts and verifies: `edit` changes values of the saved checkpoint and of the stage's
    // resume record inside it in place, and the checkpoint is written back under the collection's key.
    void damage_checkpoint(const std::function<void(flatbuffers::Table &level0, flatbuffers::Table &resume)> &edit) {
        std::vector<uint8_t> plain;
        const fb::Checkpoint *root = read_checkpoint(prep().string(), collection_, plain, get_logger("Stage1"));
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->level0(), nullptr);
        ASSERT_NE(root->level0()->resume_state(), nullptr);
        auto &level0 = *const_cast<flatbuffers::Table *>(reinterpret_cast<const flatbuffers::Table *>(root->level0()));
        const auto *resume = fb::GetStage1Resume(root->level0()->resume_state()->data());
        edit(level0, *const_cast<flatbuffers::Table *>(reinterpret_cast<const flatbuffers::Table *>(resume)));
        std::vector<uint8_t> cipher;
        ASSERT_TRUE(encrypt_buffer(plain, collection_->encryption_key.data(), collection_->encryption_iv.data(), cipher,
                                   get_logger("Stage1")));
        test::write_file_bytes(chk_path_with_dir(prep().string(), id()), std::string(cipher.begin(), cipher.end()));
    }

    std::string zlm_path() const { return get_zlm_path(prep().string(), id(), true); }
    std::string iqm_path() const { return get_iqm_path(prep().string(), id(), true); }

    // Every file the stage left in the preparation folder, by path relative to it.
    std::map<std::string, std::string> output_files() const {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::recursive_directory_iterator(prep())) {
            if (entry.is_regular_file()) {
                files[fs::relative(entry.path(), prep()).string()] = test::read_file_bytes(entry.path());
            }
        }
        return files;
    }

    std::vector<DecodedTile> read_tiles() const {
        std::vector<DecodedTile> tiles;
        for (const auto &record : test::read_index<ZelMetadatum>(zlm_path())) {
            const std::string bytes = test::record_bytes<ZelMetadatum>(
                *record, [&](uint64_t n) { return get_zls_path(prep().string(), id(), n, true); });
            flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            EXPECT_TRUE(VerifyZLSTileBuffer(verifier));
            const ZLSTile *tile = GetZLSTile(bytes.data());
            DecodedTile decoded;
            decoded.ti = tile->ti();
            decoded.fi = tile->fi();
            EXPECT_EQ(decoded.ti, record->ti);
            EXPECT_EQ(decoded.fi, record->fi);
            const cv::Mat image = test::decode_png(tile->image()->data(), tile->image()->size());
            image.convertTo(decoded.db, CV_32F, 1.0 / tile->scale(), -tile->offset() / tile->scale());
            decoded.mask = test::decode_png(tile->mask()->data(), tile->mask()->size());
            tiles.push_back(std::move(decoded));
        }
        return tiles;
    }

    // Every covered row of the IQ tiles of channel `ci`, tile `fi`: its grid row (counted from the IQ grid's origin)
    // and the column of the strongest real part there.
    std::vector<std::pair<int64_t, int>> iq_peak_columns(int64_t ci, int64_t fi) const {
        std::vector<std::pair<int64_t, int>> rows;
        for (const auto &record : test::read_index<IQMetadatum>(iqm_path())) {
            if (record->ci != ci || record->fi != fi) {
                continue;
            }
            const std::string bytes = test::record_bytes<IQMetadatum>(
                *record, [&](uint64_t n) { return get_iqs_path(prep().string(), id(), n, true); });
            const IQSTile *tile = GetIQSTile(bytes.data());
            const cv::Mat image = test::decode_png(tile->image()->data(), tile->image()->size());
            const cv::Mat mask = test::decode_png(tile->mask()->data(), tile->mask()->size());
            std::vector<cv::Mat> channels;
            cv::split(image, channels);
            for (int r = 0; r < TILE; ++r) {
                if (mask.at<uint8_t>(r, 0) != 255) {
                    continue;
                }
                cv::Point peak;
                cv::minMaxLoc(channels[0].row(r), nullptr, nullptr, nullptr, &peak);
                rows.emplace_back(record->ti * TILE + r, peak.x);
            }
        }
        return rows;
    }

    double sample_time(int64_t sample) const { return static_cast<double>(unix_start_) + sample / SAMPLE_RATE; }

    test::TempDir dir_;
    std::vector<RawFile> files_;
    std::shared_ptr<ZLCMetadata> collection_;
    std::unique_ptr<StageProgress> progress_;
    bool rowsBeside_ = false; // runs have room for a spectrogram row written beside the stage
    int64_t unix_start_ = 0;
};

// One fully covered pixel row across the tiles of a frequency range: its time and the column of its peak.
struct CoveredRow {
    double time = 0.0;
    int peak_column = -1; // counted from the range's first tile
};

std::vector<CoveredRow> covered_rows(const std::vector<DecodedTile> &tiles, int64_t first_fi, int64_t count) {
    std::map<int64_t, std::map<int64_t, const DecodedTile *>> by_time;
    for (const DecodedTile &tile : tiles) {
        if (tile.fi >= first_fi && tile.fi < first_fi + count) {
            by_time[tile.ti][tile.fi] = &tile;
        }
    }
    std::vector<CoveredRow> rows;
    for (const auto &[ti, row_tiles] : by_time) {
        if (static_cast<int64_t>(row_tiles.size()) != count) {
            continue;
        }
        for (int r = 0; r < TILE; ++r) {
            bool full = true;
            float best = -1e30f;
            int best_column = -1;
            for (const auto &[fi, tile] : row_tiles) {
                for (int c = 0; c < TILE; ++c) {
                    full = full && tile->mask.at<uint8_t>(r, c) == 255;
                    if (tile->db.at<float>(r, c) > best) {
                        best = tile->db.at<float>(r, c);
                        best_column = static_cast<int>((fi - first_fi) * TILE + c);
                    }
                }
            }
            if (full) {
                rows.push_back({(static_cast<double>(ti) + r / static_cast<double>(TILE)) * GRID_SEC, best_column});
            }
        }
    }
    return rows;
}

TEST_F(Tiler0Test, TonesLandInTheirTilesAndPixelsAndTheIndexDigestIsRecorded) {
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq ? "with IQ" : "without IQ");
        fs::remove_all(prep());
        write_job(standard_files());
        run(iq);

        EXPECT_EQ(blake3_file_hex(zlm_path()), collection_->zlmHash);
        EXPECT_EQ(collection_->zlmHash.size(), 64u);
        EXPECT_TRUE(progress_->done);
        EXPECT_GT(progress_->checkpoints, 5u);
        EXPECT_GT(progress_->value, 0.0);
        EXPECT_LT(collection_->bounds.power.min, collection_->bounds.power.max);

        const auto tiles = read_tiles();
        // Channel 2 of the first band (1500-1501 MHz) is tiles 3000 and 3001: a1's tone 12 bins above the centre is
        // column 44 of the two, a2's tone 8 bins below it column 24.
        const double a1_end = sample_time(A1_START + 4 * BLOCK);
        const double a2_start = sample_time(A2_START);
        const double a2_end = sample_time(A2_START + 4 * BLOCK);
        const double margin = 2 * ROW_SEC;
        int a1_rows = 0;
        int a2_rows = 0;
        for (const CoveredRow &row : covered_rows(tiles, 3000, 2)) {
            EXPECT_GE(row.time, sample_time(A1_START) - margin) << "nothing before the first sample";
            EXPECT_LE(row.time, a2_end + margin) << "nothing after the last sample of the band";
            EXPECT_FALSE(row.time > a1_end + margin && row.time < a2_start - margin) << "nothing in the gap";
            if (row.time < a1_end - margin) {
                EXPECT_EQ(row.peak_column, 44) << "a1 at " << row.time;
                ++a1_rows;
            } else if (row.time > a2_start + margin) {
                EXPECT_EQ(row.peak_column, 24) << "a2 at " << row.time;
                ++a2_rows;
            }
        }
        EXPECT_GT(a1_rows, 100);
        EXPECT_GT(a2_rows, 100);
        // The second centre frequency: channel 0 of 1508-1512 MHz is tiles 3016 and 3017; b1's tone 6 bins above its
        // centre is column 38.
        int b_rows = 0;
        for (const CoveredRow &row : covered_rows(tiles, 3016, 2)) {
            EXPECT_GT(row.time, a2_end - margin);
            EXPECT_EQ(row.peak_column, 38) << "b1 at " << row.time;
            ++b_rows;
        }
        EXPECT_GT(b_rows, 80);

        if (iq) {
            EXPECT_EQ(blake3_file_hex(iqm_path()), collection_->iqmHash);
            std::map<int64_t, int> tiles_per_setting;
            for (const auto &record : test::read_index<IQMetadatum>(iqm_path())) {
                ++tiles_per_setting[record->fes];
                EXPECT_GE(record->ci, 0);
                EXPECT_LT(record->ci, 4);
                EXPECT_TRUE(record->fi == 0 || record->fi == 1) << record->key_text();
            }
            // Front-end settings are the files' positions in the collection.
            EXPECT_EQ(tiles_per_setting.size(), 3u);
        } else {
            EXPECT_FALSE(fs::exists(iqm_path()));
        }
    }
}

TEST_F(Tiler0Test, IqTilesHoldTheToneInTheBinOfItsChannel) {
    write_job({{"a1.raw", 1500.0, 0, 4, {tone(2, 12)}}});
    run(true);
    const auto rows = iq_peak_columns(2, 1);
    for (const auto &[row, column] : rows) {
        // Bin 32 + 12 of the channel is column 12 of its second IQ tile.
        EXPECT_EQ(column, 12) << "row " << row;
    }
    EXPECT_GT(rows.size(), 60u);
}

TEST_F(Tiler0Test, StopOrCrashThenResumeWritesTheFilesOfAnUninterruptedRun) {
    struct Case {
        const char *name;
        CheckpointKind kind;
        int nth;
        bool crash; // throw after the tiles are written, before the checkpoint is saved
    };
    const std::vector<Case> cases = {
        {"stop after the first intra-pass checkpoint", CheckpointKind::INTRA_PASS, 1, false},
        {"stop after the fourth intra-pass checkpoint", CheckpointKind::INTRA_PASS, 4, false},
        {"stop after a window", CheckpointKind::WINDOW_END, 2, false},
        {"stop after the first pass", CheckpointKind::PASS_END, 1, false},
        {"crash before the third intra-pass checkpoint", CheckpointKind::INTRA_PASS, 3, true},
        {"crash before a window's checkpoint", CheckpointKind::WINDOW_END, 1, true},
    };
    write_job(standard_files());
    for (const bool iq : {false, true}) {
        fs::remove_all(prep());
        run(iq);
        const auto reference = output_files();
        ASSERT_GT(reference.size(), 3u);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (iq ? " with IQ" : " without IQ"));
            fs::remove_all(prep());
            int seen = 0;
            bool interrupted = false;
            auto observer = [&](Tiler0 &tiler, CheckpointKind kind, bool saved) {
                if (kind != c.kind || saved == c.crash) {
                    return;
                }
                if (++seen == c.nth) {
                    interrupted = true;
                    if (c.crash) {
                        throw std::runtime_error("simulated crash");
                    }
                    tiler.request_stop();
                }
            };
            if (c.crash) {
                EXPECT_THROW(run(iq, 3, 0, observer), std::runtime_error);
            } else {
                run(iq, 3, 0, observer);
            }
            ASSERT_TRUE(interrupted);
            EXPECT_NE(output_files(), reference) << "the interrupted run is not complete";
            run(iq);
            const auto resumed = output_files();
            ASSERT_EQ(resumed.size(), reference.size());
            for (const auto &[name, bytes] : reference) {
                EXPECT_TRUE(resumed.at(name) == bytes) << name << " differs";
            }
        }
    }
}

TEST_F(Tiler0Test, EveryWorkerCountWritesTheFilesOfOneWorkerAlsoAcrossStopsAndResumes) {
    write_job(standard_files());
    struct Case {
        bool iq;
        size_t workers;
        size_t resume_workers; // 0: no stop
        int stop_at;           // the saved checkpoint after which the first run stops
        bool rows_beside;      // the budget holds the copies of a spectrogram row written beside the stage
    };
    const std::vector<Case> cases = {{false, 8, 0, 0, false}, {false, 2, 8, 3, false}, {true, 2, 0, 0, false},
                                     {true, 8, 1, 4, false},  {false, 8, 0, 0, true},  {false, 2, 8, 3, true},
                                     {false, 8, 2, 5, true}};
    // Without IQ, the copies fit only with the room for them; the window stays three tiles wide either way.
    EXPECT_FALSE(room_for_row_copies(memory_for(3, false), 3, test_memory(false)));
    EXPECT_TRUE(room_for_row_copies(memory_for(3, false, true), 3, test_memory(false)));
    EXPECT_EQ(fit_window_tiles(memory_for(3, false, true), 10, test_memory(false)), 3u);
    std::map<bool, std::map<std::string, std::string>> reference;
    for (const bool iq : {false, true}) {
        fs::remove_all(prep());
        run(iq, 3, 0, {}, false, 1);
        reference[iq] = output_files();
        ASSERT_GT(reference[iq].size(), 3u);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.iq ? "with IQ, " : "without IQ, ") << c.workers << " workers, then "
                                        << c.resume_workers << " after checkpoint " << c.stop_at
                                        << (c.rows_beside ? ", rows written beside the stage" : ""));
        fs::remove_all(prep());
        rowsBeside_ = c.rows_beside;
        int seen = 0;
        run(
            c.iq, 3, 0,
            [&](Tiler0 &tiler, CheckpointKind, bool saved) {
                if (c.resume_workers != 0 && saved && ++seen == c.stop_at) {
                    tiler.request_stop();
                }
            },
            false, c.workers);
        if (c.resume_workers != 0) {
            EXPECT_NE(output_files(), reference[c.iq]) << "the stopped run is not complete";
            run(c.iq, 3, 0, {}, false, c.resume_workers);
        }
        const auto files_now = output_files();
        ASSERT_EQ(files_now.size(), reference[c.iq].size());
        for (const auto &[name, bytes] : reference[c.iq]) {
            EXPECT_TRUE(files_now.at(name) == bytes) << name << " differs";
        }
    }
}

TEST_F(Tiler0Test, AStopEndsTheRunAtTheNextSpectrumRowAtEveryWorkerCount) {
    // Asked for right after a checkpoint, in the middle of a block: not one more row is made.
    write_job(standard_files());
    for (const size_t workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        fs::remove_all(prep());
        double at_stop = -1.0;
        run(
            false, 3, 0,
            [&](Tiler0 &tiler, CheckpointKind kind, bool saved) {
                if (kind == CheckpointKind::INTRA_PASS && saved && at_stop < 0) {
                    at_stop = progress_->value;
                    tiler.request_stop();
                }
            },
            false, workers);
        ASSERT_GT(at_stop, 0.0);
        EXPECT_EQ(progress_->value, at_stop);
    }
}

TEST_F(Tiler0Test, SeveralStopsInARowStillGiveTheSameFiles) {
    write_job(standard_files());
    run(true);
    const auto reference = output_files();
    fs::remove_all(prep());
    // Stop after every second checkpoint until a run completes.
    for (int runs = 0;; ++runs) {
        ASSERT_LT(runs, 100);
        int seen = 0;
        bool stopped = false;
        run(true, 3, 0, [&](Tiler0 &tiler, CheckpointKind, bool saved) {
            if (saved && ++seen == 2) {
                stopped = true;
                tiler.request_stop();
            }
        });
        if (!stopped) {
            break;
        }
    }
    EXPECT_TRUE(output_files() == reference);
}

TEST_F(Tiler0Test, AProcessKilledBetweenDescriptionAndCheckpointResumes) {
    write_job(standard_files());
    run(true);
    const auto reference = output_files();
    const auto writes = static_cast<int>(progress_->checkpoints.load());
    ASSERT_GT(writes, 4);
    for (const int nth : {3, writes}) {
        SCOPED_TRACE("killed at checkpoint " + std::to_string(nth));
        fs::remove_all(prep());
        test::kill_between_description_and_checkpoint(nth, [&] { run(true); });
        ASSERT_NO_THROW(run(true));
        EXPECT_TRUE(output_files() == reference);
    }
}

TEST_F(Tiler0Test, ADamagedCheckpointIsAnErrorNamingTheFileNotAResumePoint) {
    write_job(standard_files());
    // Stopped with IQ rows pending in the checkpoint.
    run(true, 3, 0, [&](Tiler0 &tiler, CheckpointKind kind, bool saved) {
        if (kind == CheckpointKind::INTRA_PASS && saved)
            tiler.request_stop();
    });
    const std::string chk = chk_path(prep().string(), id());
    std::string bytes = test::read_file_bytes(chk);
    ASSERT_GT(bytes.size(), 64u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x04);
    test::write_file_bytes(chk, bytes);
    const auto before = output_files();
    try {
        run(true);
        FAIL() << "resumed a damaged checkpoint";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), HasSubstr("Checkpoint file " + chk + " is damaged"));
    }
    EXPECT_TRUE(output_files() == before) << "nothing is written from damaged state";
}

// The checkpoint vouches for a raw position: raw files that no longer hold it leave nothing to resume, and the job
// goes back to the start of stage one rather than failing the same way at every start.
TEST_F(Tiler0Test, ACheckpointWhoseRawPositionNoLongerHoldsSendsTheJobBackToTheStartOfStageOne) {
    struct Case {
        const char *name;
        std::function<void(RawFile &)> change; // of a2.raw, where the checkpoint stands
        const char *error;
    };
    const std::vector<Case> cases = {
        {"cut before the saved block", [](RawFile &f) { f.blocks = 1; }, "Failed to skip to block"},
        {"the same blocks at other offsets", [](RawFile &f) { f.directio = true; }, "Failed to verify position"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep());
        write_job(standard_files());
        // The sixth checkpoint lies in the pass's second file, a2.raw.
        int seen = 0;
        run(false, 3, 0, [&](Tiler0 &tiler, CheckpointKind kind, bool saved) {
            if (kind == CheckpointKind::INTRA_PASS && saved && ++seen == 6) {
                tiler.request_stop();
            }
        });
        ASSERT_EQ(seen, 6);
        RawFile a2 = standard_files()[1];
        c.change(a2);
        write_raw(a2);
        try {
            run(false);
            ADD_FAILURE() << "resumed from a raw position that no longer holds";
        } catch (const DamagedStageInput &damage) {
            EXPECT_EQ(damage.restart(), CHECKPOINT_LEVEL0);
            EXPECT_EQ(damage.file(), chk_path(prep().string(), id()));
            EXPECT_THAT(damage.what(), HasSubstr(c.error));
        } catch (const std::runtime_error &e) {
            ADD_FAILURE() << "a plain error: " << e.what();
        }
    }
}

TEST_F(Tiler0Test, AStopWhileACheckpointIsWrittenBesideTheStageStillResumesToTheSameFiles) {
    // Unobserved, a stage with workers goes on while its checkpoint is written; the stop lands in the middle of a
    // write, and the run still returns only once that checkpoint is whole on disk.
    write_job(standard_files());
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq ? "with IQ" : "without IQ");
        fs::remove_all(prep());
        run(iq, 3, 0, {}, false, 1);
        const auto reference = output_files();
        for (const int nth : {2, 5}) {
            SCOPED_TRACE(nth);
            fs::remove_all(prep());
            collection_ = make_collection(iq);
            StageProgress progress;
            {
                Tiler0 tiler(downloads().string(), prep().string(), collection_, false, memory_for(3, iq), 8);
                int writes = 0;
                set_checkpoint_write_hook([&] {
                    if (++writes == nth) {
                        tiler.request_stop();
                    }
                });
                tiler.run(&progress);
                set_checkpoint_write_hook({});
            }
            EXPECT_GE(progress.checkpoints, static_cast<uint64_t>(nth));
            EXPECT_NE(output_files(), reference) << "the stopped run is not complete";
            std::vector<uint8_t> plain;
            ASSERT_NE(read_checkpoint(prep().string(), collection_, plain, get_logger("Stage1")), nullptr)
                << "the checkpoint being written when the stop came is whole";
            run(iq, 3, 0, {}, false, 8);
            EXPECT_TRUE(output_files() == reference);
        }
    }
}

TEST_F(Tiler0Test, CheckpointsWrittenBesideTheStageLandEveryOneInTheOrderTheyWereTaken) {
    // Unobserved, a window's checkpoint taken while the one before is still being written waits beside the stage;
    // the checkpoints that land are still those an observed run waits for one by one, in the same order.
    write_job(standard_files());
    using Landed = std::tuple<bool, bool, uint64_t, uint64_t, uint64_t>;
    const auto on_disk = [this] {
        std::vector<uint8_t> plain;
        const fb::Checkpoint *root = read_checkpoint(prep().string(), collection_, plain, get_logger("Stage1"));
        EXPECT_TRUE(root != nullptr && root->level0() != nullptr);
        if (root == nullptr || root->level0() == nullptr) {
            return Landed{};
        }
        const auto *l0 = root->level0();
        return Landed{l0->pass_complete(), l0->pass_level(), l0->firstActiveFreqInd(), l0->time_index(),
                      l0->block_sample_offset()};
    };
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq ? "with IQ" : "without IQ");
        fs::remove_all(prep());
        std::vector<Landed> observed;
        run(iq, 3, 0, [&](Tiler0 &, CheckpointKind, bool saved) {
            if (saved) {
                observed.push_back(on_disk());
            }
        });
        const auto reference = output_files();
        ASSERT_GE(std::count_if(observed.begin(), observed.end(), [](const Landed &l) { return std::get<1>(l); }), 3)
            << "several windows";

        fs::remove_all(prep());
        std::vector<Landed> unobserved;
        // Each write begins once the one before has landed: it is then the checkpoint on disk.
        set_checkpoint_write_hook([&] {
            if (fs::exists(chk_path(prep().string(), collection_->basename))) {
                unobserved.push_back(on_disk());
            }
        });
        run(iq, 3, 0, {}, false, 8);
        set_checkpoint_write_hook({});
        unobserved.push_back(on_disk());
        EXPECT_EQ(unobserved, observed);
        EXPECT_EQ(progress_->checkpoints, observed.size());
        EXPECT_TRUE(output_files() == reference);
    }
}

TEST_F(Tiler0Test, ACheckpointThatFailsToBeWrittenEndsTheStageWithItsMessage) {
    write_job(standard_files());
    for (const size_t workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        fs::remove_all(prep());
        int writes = 0;
        set_checkpoint_write_hook([&] {
            if (++writes == 3) {
                throw std::runtime_error("No space left on device while writing the checkpoint");
            }
        });
        try {
            run(false, 3, 0, {}, false, workers);
            set_checkpoint_write_hook({});
            FAIL() << "no error";
        } catch (const std::runtime_error &e) {
            set_checkpoint_write_hook({});
            EXPECT_EQ(std::string(e.what()), "No space left on device while writing the checkpoint");
        }
        EXPECT_EQ(progress_->checkpoints, 2u) << "the failed checkpoint is not counted";
    }
}

TEST_F(Tiler0Test, AStopBeforeTheFirstCheckpointIsCleanAndLeavesNothingRecorded) {
    write_job(standard_files());
    test::LogCapture log({"Stage1"});
    collection_ = make_collection(false);
    StageProgress progress;
    Tiler0 tiler(downloads().string(), prep().string(), collection_, false, memory_for(3, false));
    EXPECT_FALSE(tiler.request_stop());
    EXPECT_TRUE(tiler.request_stop());
    EXPECT_NO_THROW(tiler.run(&progress));
    EXPECT_FALSE(log.contains("zlm hash mismatch"));
    EXPECT_TRUE(log.contains("Stop requested"));
    EXPECT_EQ(progress.checkpoints, 0u);
    EXPECT_EQ(collection_->zlmHash, "");
}

TEST_F(Tiler0Test, AStopWhileAWindowsLastRowsAreMadeEndsTheRunAsAnyStop) {
    // A window of one channel holds its rows back to make several at once. When its reading ends (here at the row
    // limit) with rows still held, the partial batch it ends with makes them; a stop asked for just then ends the run
    // as any other stop, and the next run completes the files.
    constexpr uint64_t LIMIT = 12; // a batch of 10 rows, then two held
    write_job(standard_files());
    run(false, 1, LIMIT, {}, false, 1);
    const auto reference = output_files();
    fs::remove_all(prep());
    {
        test::LogCapture log({"Stage1"});
        collection_ = make_collection(false, LIMIT);
        StageProgress progress;
        Tiler0 tiler(downloads().string(), prep().string(), collection_, false, memory_for(1, false), 8);
        // Armed by a window of one channel once its reading has ended.
        bool one_channel = false;
        bool read_all = false;
        bool stopped = false;
        log.set_line_observer([&](const std::string &line) {
            int first = 0;
            int end = 0;
            if (std::sscanf(line.c_str(), "[info] active channels: [%d, %d)", &first, &end) == 2) {
                one_channel = end - first == 1;
            } else if (line.find("Limiting number of FFTs") != std::string::npos) {
                read_all = one_channel;
            } else if (read_all && !stopped && line.find("adding partial batch") != std::string::npos) {
                stopped = true;
                tiler.request_stop();
            }
        });
        EXPECT_NO_THROW(tiler.run(&progress));
        log.set_line_observer({});
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(log.contains("Stop requested while making spectra"));
    }
    run(false, 1, LIMIT, {}, false, 8);
    EXPECT_TRUE(output_files() == reference);
}

TEST_F(Tiler0Test, AnIndexChangedAfterTheLastCheckpointEndsWithAHashMismatch) {
    write_job(standard_files());
    test::LogCapture log({"Stage1"});
    int passes_done = 0;
    try {
        run(false, 3, 0, [&](Tiler0 &, CheckpointKind kind, bool saved) {
            if (kind == CheckpointKind::PASS_END && saved && ++passes_done == 2) {
                test::write_file_bytes(zlm_path(), test::read_file_bytes(zlm_path()) + std::string(88, '\x01'));
            }
        });
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "zlm hash mismatch");
    }
    EXPECT_EQ(log.count("error", "zlm hash mismatch: "), 1);
}

TEST_F(Tiler0Test, TheFftLimitCountsPerWindow) {
    write_job({{"a1.raw", 1500.0, 0, 4, {tone(2, 12)}}});
    run(false, 3, 5);
    // Every window (three of three tiles over the band's eight) makes 5 rows: 5 pixel rows in each of its tiles.
    std::map<int64_t, int> rows_per_tile;
    for (const DecodedTile &tile : read_tiles()) {
        for (int r = 0; r < TILE; ++r) {
            // The band's top tile keeps its last column partly covered (the batch's last bin is not placed).
            rows_per_tile[tile.fi] += tile.mask.at<uint8_t>(r, 0) == 255 ? 1 : 0;
        }
    }
    ASSERT_FALSE(rows_per_tile.empty());
    for (const auto &[fi, rows] : rows_per_tile) {
        EXPECT_EQ(rows, 5) << "tile " << fi;
    }
    // Progress is the time-frequency area covered: 5 rows over the band of four 1 MHz channels, whatever the windows.
    EXPECT_NEAR(progress_->value, 5 * ROW_SEC * 4 * SAMPLE_RATE, 1e-6);
}

TEST_F(Tiler0Test, PlanOnlyLogsTheWindowsAndWritesNoTiles) {
    write_job(standard_files());
    test::LogCapture log({"Stage1"});
    int pass_ends = 0;
    run(
        false, 3, 0,
        [&](Tiler0 &, CheckpointKind kind, bool saved) { pass_ends += kind == CheckpointKind::PASS_END && saved; },
        true);
    EXPECT_EQ(pass_ends, 2);
    EXPECT_EQ(fs::file_size(zlm_path()), 0u);
    EXPECT_EQ(collection_->zlmHash, blake3_file_hex(zlm_path()));
    // The first band from its lower edge (tile 2996) to its top, three tiles at a time.
    EXPECT_TRUE(log.contains("Using tiles [2996, 2999)"));
    EXPECT_TRUE(log.contains("Using tiles [2999, 3002)"));
    EXPECT_TRUE(log.contains("Using tiles [3002, 3005)"));
    EXPECT_TRUE(log.contains("Using tiles [3016, 3019)"));
    EXPECT_EQ(log.count("info", "Unable to find channel containing frequency range of interest"), 2);
}

TEST_F(Tiler0Test, PlanOnlyAfterAStoppedRunEndsItsPasses) {
    write_job(standard_files());
    int seen = 0;
    run(false, 3, 0, [&](Tiler0 &tiler, CheckpointKind kind, bool saved) {
        if (kind == CheckpointKind::INTRA_PASS && saved && ++seen == 4) {
            tiler.request_stop();
        }
    });
    ASSERT_EQ(seen, 4);
    test::LogCapture log({"Stage1"});
    collection_ = make_collection(false);
    StageProgress progress;
    Tiler0 tiler(downloads().string(), prep().string(), collection_, true, memory_for(3, false));
    auto running = std::async(std::launch::async, [&] { tiler.run(&progress); });
    if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        tiler.request_stop();
        running.get();
        FAIL() << "plan-only run did not end";
    }
    running.get();
    EXPECT_TRUE(progress.done);
    EXPECT_EQ(log.count("info", "Unable to find channel containing frequency range of interest"), 2);
}

TEST_F(Tiler0Test, ADamagedResumeRecordEndsTheRunWithAClearError) {
    using Level0 = fb::CheckpointLevel0;
    using Resume = fb::Stage1Resume;
    struct Case {
        const char *name;
        std::function<bool(flatbuffers::Table &, flatbuffers::Table &)> damage;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"more pending samples than a spectrum takes",
         [](auto &, auto &r) { return r.template SetField<int64_t>(Resume::VT_FFT_SAMP, NFFT + 1, 0); },
         "pending samples"},
        {"a sample offset beyond its block",
         [](auto &, auto &r) { return r.template SetField<int64_t>(Resume::VT_SAMPLE_OFFSET, BLOCK + 1, 0); },
         "outside its block"},
        {"an unknown kind of point", [](auto &, auto &r) { return r.template SetField<int8_t>(Resume::VT_KIND, 9, 0); },
         "unknown kind 9"},
        {"a block in a file beyond the pass",
         [](auto &, auto &r) { return r.template SetField<uint64_t>(Resume::VT_BLOCK_FILE_INDEX, 7, 0); },
         "lies outside the pass"},
        {"an IQ time row far beyond the pass",
         [](auto &, auto &r) { return r.template SetField<int64_t>(Resume::VT_IQ_TIME_INDEX, INT64_MAX / 2, 0); },
         "IQ time row"},
        {"a window far above the band",
         [](auto &l, auto &) { return l.template SetField<uint64_t>(Level0::VT_FIRSTACTIVEFREQIND, 1000000, 0); },
         "does not overlap the band"},
        {"a window below the band",
         [](auto &l, auto &) { return l.template SetField<uint64_t>(Level0::VT_FIRSTACTIVEFREQIND, 2000, 0); },
         "does not overlap the band"},
    };
    write_job(standard_files());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep());
        // The sixth checkpoint lies in the pass's second file, inside a loaded block.
        int seen = 0;
        run(true, 3, 0, [&](Tiler0 &tiler, CheckpointKind kind, bool saved) {
            if (kind == CheckpointKind::INTRA_PASS && saved && ++seen == 6) {
                tiler.request_stop();
            }
        });
        ASSERT_EQ(seen, 6);
        bool damaged = false;
        damage_checkpoint(
            [&](flatbuffers::Table &level0, flatbuffers::Table &resume) { damaged = c.damage(level0, resume); });
        ASSERT_TRUE(damaged) << "the field is not stored in this checkpoint";
        try {
            run(true);
            FAIL() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error));
        }
    }
}

TEST_F(Tiler0Test, TimeGapsBetweenBlocksAreBridgedAsTheirSizeSays) {
    // After a 1024-sample block the pending row still needs 32 samples.
    struct Case {
        const char *name;
        int64_t gap; // samples between the end of block 1 and the start of block 2
        std::vector<std::string> lines;
        bool rows_skipped;
    };
    const std::vector<Case> cases = {
        {"one sample early", -1, {"[warning] Negative sample gap: -1 samples. Dropping block"}, false},
        {"a few samples", 10, {"[warning] Adding 10 zeros to rawSplitBlock"}, false},
        {"exactly the pending row",
         32,
         {"[warning] sample gap big enough to fill current FFT row", "[warning] sample gap == fftSampNeeded"},
         false},
        {"several rows",
         100,
         {"[warning] sample gap big enough to fill current FFT row", "[warning] row gap: 3 rows."},
         false},
        {"several time rows",
         5 * BLOCK,
         {"[warning] row gap: 160 rows.", "[warning] currentTimeIndex < newTimeIndex"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_gap_job(c.gap);
        test::LogCapture log({"Stage1"});
        run(false);
        for (const std::string &line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
        }
        EXPECT_EQ(blake3_file_hex(zlm_path()), collection_->zlmHash);
        // The tone stays in its pixel on both sides of the gap.
        bool gap_row_seen = false;
        const double gap_lo = sample_time(2 * BLOCK) + 2 * ROW_SEC;
        const double gap_hi = sample_time(2 * BLOCK + c.gap) - 2 * ROW_SEC;
        for (const CoveredRow &row : covered_rows(read_tiles(), 3000, 2)) {
            EXPECT_EQ(row.peak_column, 44) << row.time;
            gap_row_seen = gap_row_seen || (row.time > gap_lo && row.time < gap_hi);
        }
        EXPECT_FALSE(gap_row_seen);
        if (c.rows_skipped) {
            std::set<int64_t> rows;
            for (const DecodedTile &tile : read_tiles()) {
                rows.insert(tile.ti);
            }
            const auto gap_row = static_cast<int64_t>((sample_time(2 * BLOCK + 2 * BLOCK) / GRID_SEC));
            EXPECT_EQ(rows.count(gap_row), 0u) << "no tile for a time row without data";
        }
    }
}

TEST_F(Tiler0Test, AGapThatSkipsTimeRowsStartsTheNextRowFromTheBlocksOwnSamples) {
    // Five blocks make 159 spectra and the zero-completed one makes 160, a whole number of batches of 10, so the
    // gap finds no batch to complete. The next block starts two pixel rows into time row 10 (sample 10304). Its
    // first spectrum must be made of its own samples alone: the zeros that completed the last row before the gap
    // would otherwise make a spectrum one row earlier, inside the gap.
    RawFile file{"gap.raw", 1500.0, 0, 0, {tone(2, 12)}};
    file.starts = {0, BLOCK, 2 * BLOCK, 3 * BLOCK, 4 * BLOCK, 10 * BLOCK + 2 * STEP, 11 * BLOCK + 2 * STEP};
    write_job({file});
    run(false);
    const auto row10 = static_cast<int64_t>(std::llround(sample_time(10 * BLOCK) / GRID_SEC));
    std::optional<DecodedTile> resumed;
    for (DecodedTile &tile : read_tiles()) {
        if (tile.ti == row10 && tile.fi == 3001) {
            resumed = std::move(tile);
        }
    }
    ASSERT_TRUE(resumed.has_value());
    // Column 12 of tile 3001 is column 44 of the pair, where the tone lies.
    EXPECT_EQ(resumed->mask.at<uint8_t>(0, 12), 0);
    EXPECT_EQ(resumed->mask.at<uint8_t>(1, 12), 0) << "a spectrum inside the gap";
    ASSERT_EQ(resumed->mask.at<uint8_t>(2, 12), 255);
    const float first = resumed->db.at<float>(2, 12);
    for (int r = 3; r < 10; ++r) {
        EXPECT_NEAR(first, resumed->db.at<float>(r, 12), 1.0) << "row " << r;
    }
}

TEST_F(Tiler0Test, RowsOfABatchInProgressAreNotLostWhenAShortGapEndsTheTimeRow) {
    // A 10-sample gap leaves the rows 22 samples short at the end of the second block (3058); the 25-sample gap then
    // passes the time-row boundary at 3072 without a whole row missing. The rows of the batch in progress belong to
    // the row that ends, and are placed before it is written.
    RawFile file{"short_gaps.raw", 1500.0, 0, 0, {tone(2, 12)}};
    file.starts = {1000, 2034, 3083, 4107};
    write_job({file});
    test::LogCapture log({"Stage1"});
    run(false);
    EXPECT_TRUE(log.contains("[warning] Adding 10 zeros to rawSplitBlock")) << log.text();
    EXPECT_TRUE(log.contains("[warning] currentTimeIndex < newTimeIndex")) << log.text();
    const double row_start = sample_time(2048);
    double last_covered = 0.0;
    for (const CoveredRow &row : covered_rows(read_tiles(), 3000, 2)) {
        EXPECT_EQ(row.peak_column, 44) << row.time;
        if (row.time >= row_start && row.time < row_start + GRID_SEC) {
            last_covered = std::max(last_covered, row.time);
        }
    }
    // The block ends 1010 samples (31.6 pixel rows) into the row; the last full pixel row starts 30 rows in.
    EXPECT_NEAR((last_covered - row_start) / ROW_SEC, 30.0, 0.01);
}

TEST_F(Tiler0Test, AGapMovesTheIqGridAndTheSpectrogramGridEachByItsOwnRows) {
    // The scan's rows start at sample 0 (spectrogram) and at 256 (IQ, the pass's first sample), 1024 samples each.
    // The gap from 1280 to 2080 passes the spectrogram boundary at 2048 only; the one from 3104 to 3424 passes the IQ
    // boundary at 3328 only. Each grid closes its row when the gap leaves it, and no IQ tile is written twice.
    RawFile file{"gaps.raw", 1500.0, 0, 0, {tone(2, 12)}};
    file.starts = {256, 2080, 3424, 4448};
    write_job({file});
    test::LogCapture log({"Stage1"});
    run(true);
    // Once in each of the three windows.
    EXPECT_EQ(log.count("warning", "currentTimeIndex < newTimeIndex"), 3) << log.text();
    EXPECT_EQ(log.count("warning", "IQ time row 2 < 3"), 3) << log.text();
    EXPECT_EQ(blake3_file_hex(zlm_path()), collection_->zlmHash);
    EXPECT_EQ(blake3_file_hex(iqm_path()), collection_->iqmHash);
    // A channel at a window's edge has its IQ tiles made in both windows, alike; a second, different record of one
    // key would be lost in the merge, which keeps the first.
    std::map<std::string, TileDigest> digests;
    for (const auto &record : test::read_index<IQMetadatum>(iqm_path())) {
        const auto [at, added] = digests.emplace(record->key_text(), record->digest);
        EXPECT_TRUE(added || at->second == record->digest) << record->key_text() << " written twice, differently";
    }
    EXPECT_GT(digests.size(), 20u);
    int rows = 0;
    for (const CoveredRow &row : covered_rows(read_tiles(), 3000, 2)) {
        EXPECT_EQ(row.peak_column, 44) << row.time;
        ++rows;
    }
    EXPECT_GT(rows, 80);
}

TEST_F(Tiler0Test, IqRowsAfterAGapOfNoWholeNumberOfStepsGoToTheNearestStep) {
    // Real recordings have gaps of any length; the rows after one start between two rows of the IQ grid.
    struct Case {
        const char *name;
        int64_t gap; // samples between the end of block 1 and the start of block 2
    };
    const Case cases[] = {
        {"a few rows and a quarter", 100},
        {"several time rows and a third", 5 * BLOCK + 10},
        {"half a row", 3 * STEP + STEP / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_gap_job(c.gap);
        ASSERT_NO_THROW(run(true));
        EXPECT_EQ(blake3_file_hex(iqm_path()), collection_->iqmHash);
        // Grid rows (counted from the pass's first sample) that hold samples, with the tone in its bin.
        std::set<int64_t> covered;
        for (const auto &[row, column] : iq_peak_columns(2, 1)) {
            EXPECT_EQ(column, 12) << "row " << row;
            covered.insert(row);
        }
        const int64_t resumed_at = std::llround(static_cast<double>(2 * BLOCK + c.gap) / STEP);
        EXPECT_EQ(covered.count(resumed_at), 1u) << "the first row after the gap is on the nearest step";
        EXPECT_EQ(covered.count(resumed_at - 1), 0u) << "nothing in the gap";
        EXPECT_EQ(covered.count(resumed_at + 10), 1u);
    }
}

TEST_F(Tiler0Test, DamagedOrTruncatedRawFilesAreSkippedVisibly) {
    struct Case {
        const char *name;
        int damaged_block;
        int64_t truncate_bytes;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"damaged header in the middle of a file", 2, 0, "damaged header at block 2"},
        {"truncated last file", -1, 1000, "truncated data at block 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prep());
        std::vector<RawFile> files = standard_files();
        files.resize(2);
        files[1].damaged_block = c.damaged_block;
        files[1].truncate_bytes = c.truncate_bytes;
        write_job(files);
        test::LogCapture log({"Stage1"});
        run(false);
        EXPECT_GE(log.count("error", c.line), 1) << log.text();
        EXPECT_TRUE(log.contains("a2.raw")) << "the message names the file";
        EXPECT_EQ(blake3_file_hex(zlm_path()), collection_->zlmHash);
    }
}

TEST_F(Tiler0Test, ConstructionRefusesWhatCannotBeTiled) {
    write_job({{"one_pol.raw", 1500.0, 0, 2, {}, 0, -1, 1}});
    try {
        Tiler0(downloads().string(), prep().string(), make_collection(false), false, 1.0f);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "npols != 2! 1");
    }
    files_ = {{"missing.raw"}};
    try {
        Tiler0(downloads().string(), prep().string(), make_collection(false), false, 1.0f);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), HasSubstr("Failed to read first header!"));
        EXPECT_THAT(e.what(), HasSubstr("missing.raw"));
    }
    files_.clear();
    EXPECT_THROW(Tiler0(downloads().string(), prep().string(), make_collection(false), false, 1.0f),
                 std::runtime_error);
    files_ = {{"../outside.raw"}};
    EXPECT_THROW(Tiler0(downloads().string(), prep().string(), make_collection(false), false, 1.0f),
                 std::runtime_error);
}

TEST_F(Tiler0Test, AWindowThatOnlyTouchesTheBandEndsThePass) {
    // Windows of four tiles over bands of eight: the third window of each pass starts at the band's top edge, where
    // the top channel only touches it.
    write_job(standard_files());
    for (const bool iq : {false, true}) {
        SCOPED_TRACE(iq ? "with IQ" : "without IQ");
        fs::remove_all(prep());
        test::LogCapture log({"Stage1"});
        run(iq, 4);
        EXPECT_EQ(log.count("debug", "only touch the window"), 2) << log.text();
        EXPECT_TRUE(log.contains("Using tiles [3004, 3008)"));
        EXPECT_EQ(blake3_file_hex(zlm_path()), collection_->zlmHash);
        std::set<int64_t> columns;
        for (const DecodedTile &tile : read_tiles()) {
            columns.insert(tile.fi);
        }
        EXPECT_EQ(columns, (std::set<int64_t>{2996, 2997, 2998, 2999, 3000, 3001, 3002, 3003, 3016, 3017, 3018, 3019,
                                              3020, 3021, 3022, 3023}));
    }
}

TEST_F(Tiler0Test, TheBudgetSetsTheWindowWidth) {
    write_job({{"a1.raw"}});
    struct Case {
        float memory_gb;
        bool iq;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        // Windows narrower than the band (8 tiles): tiles, blocks and buffers must fit.
        {memory_for(3, false), false, 3},
        {memory_for(3, true), true, 3},
        {memory_for(0.1, false), false, 1},
        // The whole band fits: the width is the budget's tile count, 1 GB over 32 x 32 tiles of 5 or 22 bytes per
        // pixel.
        {1.0f, false, 195312},
        {1.0f, true, 44389},
    };
    for (const Case &c : cases) {
        Tiler0 tiler(downloads().string(), prep().string(), make_collection(c.iq), false, c.memory_gb);
        EXPECT_EQ(tiler.active_tiles(), c.expected) << c.memory_gb << (c.iq ? " GB with IQ" : " GB");
    }
}

TEST_F(Tiler0Test, WithoutAMemoryArgumentTheBudgetComesFromTheConfiguration) {
    write_job({{"a1.raw"}});
    const test::ScopedEnv share("ZELVANE_SHARE", (dir_ / "share").string());
    Config::create_instance();
    struct Case {
        const char *name;
        int32_t method;
        float limit;
        uint64_t tiles;
        const char *error;
    };
    // 80 % of the memory available is more than a few kB on any machine that runs these tests.
    const float three_tiles = memory_for(3, false);
    const Case cases[] = {
        {"a few kB used", 2, three_tiles, 3, nullptr},
        {"more to leave free than there is", 3, 1e9f, 0, "Not enough memory available"},
        {"an unknown method", 4, 1.0f, 0, "Invalid memory limit method"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config::update([&](ConfigStruct &config) {
            config.server_engine_memory_limit_method = c.method;
            config.server_engine_memory_limit = c.limit;
        });
        try {
            Tiler0 tiler(downloads().string(), prep().string(), make_collection(false), false, -1.0f);
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(tiler.active_tiles(), c.tiles);
        } catch (const std::runtime_error &e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    Config::release_instance();
}

} // namespace
} // namespace zelvane
