// Stage one's checkpoint: a save followed by a load restores every field, re-positions a real raw-file reader and
// hands the writers their saved positions; every mismatch with the files is refused.
#include "zelvane/server/level_0/level0_checkpoint.h"

#include "support/capture_logger.h"
#include "support/sample_files.h"
#include "support/temp_dir.h"
#include "zelvane/checkpoint_generated.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"
#include "zelvane/server/engine/checkpointed_tile_writer.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/server/level_0/guppi_reader.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <type_traits>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

const std::string PUPPI = std::string(ZELVANE_SHARED_DATA_DIR) + "/baseband_sample_puppi.raw";
// File offsets in these tests are whole multiples of this, since the reader is always positioned
// at block boundaries.
constexpr int64_t PUPPI_BLOCK_BYTES = 6400 + 16384;

// The thirteen scalars must be given in member order; the time index before the pass-level flag does not compile.
static_assert(std::is_constructible_v<Level0CheckpointInfo, bool, uint64_t, uint64_t, uint64_t, bool, uint64_t, double,
                                      uint64_t, uint64_t, uint64_t, int64_t, double, uint64_t>);
// The same list with the fifth and sixth types, bool and uint64_t, swapped.
static_assert(!std::is_constructible_v<Level0CheckpointInfo, bool, uint64_t, uint64_t, uint64_t, uint64_t, bool, double,
                                       uint64_t, uint64_t, uint64_t, int64_t, double, uint64_t>);

// A tile writer with a real index file on disk (so that the save can prove it) that remembers what a load gave it.
class FakeWriter : public CheckpointedTileWriter {
public:
    // Starts with two 88-byte entries, so a fresh writer's index is 176 bytes, and an IQ writer
    // given one more is 264; these are the positions the round trip expects.
    FakeWriter(std::string out_dir, std::string id, const std::string &extension)
        : out_dir_(std::move(out_dir)), id_(std::move(id)),
          meta_path_((fs::path(out_dir_) / "fragmented" / (id_ + extension)).string()) {
        fs::create_directories(fs::path(meta_path_).parent_path());
        append_index(std::string(88 * 2, '\x11'));
    }
    // Each append rewrites the whole file with every byte so far, keeping disk and meta_hash in
    // step.
    void append_index(const std::string &bytes) {
        index_ += bytes;
        test::write_file_bytes(meta_path_, index_);
    }

    std::string collection_id() const override { return id_; }
    std::string out_dir() const override { return out_dir_; }
    std::string meta_path() const override { return meta_path_; }
    int64_t meta_pos() const override { return static_cast<int64_t>(index_.size()); }
    // Hashes the bytes held in memory, so rewriting the file on disk makes this differ from the
    // file's own hash.
    std::string meta_hash() const override { return blake3_hex(index_.data(), index_.size()); }
    // Fixed values, so a load can be checked to hand back exactly what the save recorded.
    std::string data_path() const override { return meta_path_ + "-data-7"; }
    int64_t data_pos() const override { return 123456; }
    uint64_t data_file_index() const override { return 7; }

    struct Loaded {
        std::string meta_name, data_name, meta_hash;
        int64_t meta_pos = -1, data_pos = -1;
        uint64_t data_file_index = 0;
    };
    std::optional<Loaded> loaded;
    std::function<void()> fail_load;

    // Records its arguments instead of opening files. fail_load, when set, runs first so that a
    // case can make the writer throw.
    void load_checkpoint(const std::string &meta_name, const std::string &data_name, int64_t meta_pos, int64_t data_pos,
                         uint64_t data_file_index, const std::string &meta_hash) override {
        if (fail_load) {
            fail_load();
        }
        loaded = Loaded{meta_name, data_name, meta_hash, meta_pos, data_pos, data_file_index};
    }

private:
    std::string out_dir_, id_, meta_path_, index_;
};

// Fills every channel value in memory order with start + 0.25·i; ramp(4, 6, CV_32FC1, 1) puts 1 +
// 23·0.25 = 6.75 at (3, 5). The pointer walk needs a freshly made, continuous float Mat.
cv::Mat ramp(int rows, int cols, int type, float start) {
    cv::Mat m(rows, cols, type);
    float *p = m.ptr<float>();
    for (size_t i = 0; i < m.total() * m.channels(); ++i) {
        p[i] = start + static_cast<float>(i) * 0.25f;
    }
    return m;
}

bool same(const cv::Mat &a, const cv::Mat &b) {
    // Equal only when type and size match and no element differs; two empty Mats of the same type
    // and size count as equal without computing a norm.
    return a.type() == b.type() && a.size() == b.size() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

class Level0CheckpointTest : public ::testing::Test {
protected:
    // Every test but one reads the puppi sample recording.
    void SetUp() override { SKIP_WITHOUT_SAMPLE_FILES(); }

    static void SetUpTestSuite() {
        // The static guard creates the loggers once per process, however often the suite is set
        // up.
        static bool made = false;
        if (!made) {
            engine_logger_names();
            create_loggers();
            made = true;
        }
    }

    void make_job(bool enable_iq) {
        // The basename is derived from the file list and options, and the writers are named after
        // it, so save and load agree on file names.
        collection = make_zlc_metadata({{"puppi.raw", "00112233445566778899aabbccddeeff"}}, enable_iq, false, false, 0,
                                       1024, 512, TileSize{64, 32}, 3000.0, 1.5);
        ASSERT_TRUE(generate_key_iv(collection->encryption_key.data(), collection->encryption_iv.data()));
        collection->uuid = "01234567-89ab-cdef-0123-456789abcdef";
        // The last two numbers are the power range the load must restore from the stored
        // description.
        collection->bounds = zelvane_plugins::PortalBounds(1.0, 2.0, 3.0, 4.0, -12.5, 33.25);
        tile_writer = std::make_shared<FakeWriter>(prep, collection->basename, ".zlm");
        if (enable_iq) {
            iq_writer = std::make_shared<FakeWriter>(prep, collection->basename, ".iqm");
            // The IQ index gets a third entry so its position differs from the spectrogram
            // writer's.
            iq_writer->append_index(std::string(88, '\x22'));
        }
    }

    // A reader over `files` that has taken `blocks` blocks of file `file`.
    static std::shared_ptr<GuppiReader> reader_at(const std::vector<std::string> &files, uint64_t file,
                                                  int64_t blocks) {
        auto reader = std::make_shared<GuppiReader>(files, false, false);
        // The reader is left standing at block `blocks` of file `file`, the position a checkpoint
        // records.
        EXPECT_TRUE(reader->skip_to_block(file, blocks));
        return reader;
    }

    Level0CheckpointInfo info(bool pass_level, const cv::Mat *power, const std::vector<cv::Mat> *iq) const {
        // In member order: pass_complete false, pass_index 1, firstActiveFreqInd 12, window_tiles
        // 5, pass_level, time_index 44, progress 37.5, block_sample_offset 1536, prior_file_index
        // 0, prior_block_index 1, batch_sample_offset -2048, band_low_hz 356.5e6, active_channels
        // 3, then the optional pending rows.
        return Level0CheckpointInfo(false, 1, 12, 5, pass_level, 44, 37.5, 1536, 0, 1, -2048, 356.5e6, 3, power, iq);
    }

    void save(const std::shared_ptr<GuppiReader> &reader, const Level0CheckpointInfo &record,
              uint64_t rows_per_batch = 4) {
        // Pending power and IQ rows are checked against rows_per_batch when saving.
        save_level0_checkpoint(collection, reader, tile_writer, iq_writer, rows_per_batch, record, log.logger());
    }

    std::shared_ptr<Level0CheckpointInfo> load(std::shared_ptr<GuppiReader> &reader) {
        // The reader is passed by reference: a successful load replaces it with one over the saved
        // pass, while a soft failure leaves it untouched.
        return load_level0_checkpoint(collection, passes, reader, tile_writer, iq_writer, log.logger());
    }

    // Replaces the checkpoint with a hand-made level-0 table.
    void write_level0(
        const std::function<flatbuffers::Offset<fb::CheckpointLevel0>(flatbuffers::FlatBufferBuilder &)> &make) {
        // Goes straight through write_checkpoint, skipping the checks save_level0_checkpoint
        // makes, so loads can be fed inconsistent tables.
        flatbuffers::FlatBufferBuilder builder(1024);
        const auto l0 = make(builder);
        builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_LEVEL0, l0));
        write_checkpoint(prep, collection, builder, log.logger());
    }

    test::TempDir tmp;
    test::CaptureLogger log;
    std::string prep = (tmp / "prep").string();
    // Pass 0 is a placeholder; every saved checkpoint uses pass 1, which is two copies of the
    // sample file.
    std::vector<std::vector<std::string>> passes{{"unused.raw"}, {PUPPI, PUPPI}};
    std::shared_ptr<ZLCMetadata> collection;
    std::shared_ptr<FakeWriter> tile_writer, iq_writer;
};

TEST_F(Level0CheckpointTest, ConstructorDeepCopiesThePendingRows) {
    cv::Mat power = ramp(4, 6, CV_32FC1, 1.0f);
    std::vector<cv::Mat> iq{ramp(4, 2, CV_32FC2, 2.0f)};
    const Level0CheckpointInfo record = info(true, &power, &iq);
    // Clearing the sources after construction must leave the record's copies untouched.
    power.setTo(0.0f);
    iq[0].setTo(0.0f);
    EXPECT_EQ(record.power_rows.at<float>(3, 5), 1.0f + 23 * 0.25f);
    // Element (0, 1), channel 1, is float 3 of the ramp: 2 + 3·0.25 = 2.75.
    EXPECT_EQ(record.iq_rows[0].at<cv::Vec2f>(0, 1)[1], 2.0f + 3 * 0.25f);
    EXPECT_EQ(record.time_index, 44u);
    EXPECT_TRUE(record.pass_level);

    const Level0CheckpointInfo bare = info(false, nullptr, nullptr);
    EXPECT_TRUE(bare.power_rows.empty());
    EXPECT_TRUE(bare.iq_rows.empty());
}

TEST_F(Level0CheckpointTest, RoundTripWithIqRestoresEveryFieldReaderAndWriters) {
    make_job(true);
    const cv::Mat power = ramp(4, 6, CV_32FC1, -3.0f);
    const std::vector<cv::Mat> iq{ramp(4, 2, CV_32FC2, 5.0f), ramp(4, 2, CV_32FC2, 9.0f)};
    auto reader = reader_at(passes[1], 1, 2); // second file, block 1 held, block 2 next
    Level0CheckpointInfo saved = info(false, &power, &iq);
    // An arbitrary resume record must come back unchanged.
    saved.resume_state = {3, 1, 4, 1, 5, 9, 2, 6};
    save(reader, saved);

    // Saving also stores the writers' index hashes in the collection description.
    EXPECT_EQ(collection->zlmHash, tile_writer->meta_hash());
    EXPECT_EQ(collection->iqmHash, iq_writer->meta_hash());
    // The load takes the power bounds from the stored description, nothing else.
    collection->bounds.power = {0.0, 0.0};
    // Only power comes back from the stored description, so this time range must survive the load.
    collection->bounds.time = {7.0, 8.0};

    // A reader over an unrelated file, to show that the load replaces it rather than repositioning
    // it.
    auto restored_reader = std::make_shared<GuppiReader>(std::vector<std::string>{"other.raw"}, false, false);
    const auto restored = load(restored_reader);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->pass_complete, saved.pass_complete);
    EXPECT_EQ(restored->pass_index, 1u);
    EXPECT_EQ(restored->firstActiveFreqInd, 12u);
    EXPECT_EQ(restored->window_tiles, 5u);
    EXPECT_FALSE(restored->pass_level);
    EXPECT_EQ(restored->time_index, 44u);
    EXPECT_EQ(restored->progress, 37.5);
    EXPECT_EQ(restored->block_sample_offset, 1536u);
    EXPECT_EQ(restored->prior_file_index, 0u);
    EXPECT_EQ(restored->prior_block_index, 1u);
    EXPECT_EQ(restored->batch_sample_offset, -2048);
    EXPECT_EQ(restored->band_low_hz, 356.5e6);
    EXPECT_EQ(restored->active_channels, 3u);
    EXPECT_TRUE(same(restored->power_rows, power));
    ASSERT_EQ(restored->iq_rows.size(), 2u);
    EXPECT_TRUE(same(restored->iq_rows[0], iq[0]));
    EXPECT_TRUE(same(restored->iq_rows[1], iq[1]));
    EXPECT_EQ(restored->reader_file_index, 1u);
    EXPECT_EQ(restored->reader_block_index, 2u);
    EXPECT_EQ(restored->resume_state, saved.resume_state);

    EXPECT_EQ(restored_reader->filenames(), passes[1]) << "the reader is replaced by one over the saved pass";
    EXPECT_EQ(restored_reader->file_index(), 1u);
    EXPECT_EQ(restored_reader->block_index(), 2);
    // Two whole blocks into file 1.
    EXPECT_EQ(restored_reader->file_pos(), 2 * PUPPI_BLOCK_BYTES);

    ASSERT_TRUE(tile_writer->loaded.has_value());
    EXPECT_EQ(tile_writer->loaded->meta_name, tile_writer->meta_path());
    EXPECT_EQ(tile_writer->loaded->data_name, tile_writer->data_path());
    // 176 and 264 are the FakeWriter index sizes at save time; the data values are its fixed ones.
    EXPECT_EQ(tile_writer->loaded->meta_pos, 176);
    EXPECT_EQ(tile_writer->loaded->data_pos, 123456);
    EXPECT_EQ(tile_writer->loaded->data_file_index, 7u);
    EXPECT_EQ(tile_writer->loaded->meta_hash, tile_writer->meta_hash());
    ASSERT_TRUE(iq_writer->loaded.has_value());
    EXPECT_EQ(iq_writer->loaded->meta_name, iq_writer->meta_path());
    EXPECT_EQ(iq_writer->loaded->meta_pos, 264);
    EXPECT_EQ(iq_writer->loaded->meta_hash, iq_writer->meta_hash());

    EXPECT_EQ(collection->bounds.power.min, -12.5);
    EXPECT_EQ(collection->bounds.power.max, 33.25);
    EXPECT_EQ(collection->bounds.time.min, 7.0);
    EXPECT_TRUE(log.contains("[debug] Skipped to block 2 in file 1"));
    EXPECT_TRUE(log.contains("[debug] Advance iq writer"));
}

TEST_F(Level0CheckpointTest, ACheckpointPreparedAfterTheReaderMovedOnRecordsWhereItStoodWhenTaken) {
    // The stage takes a checkpoint, reads on while the IQ rows before it are written, and prepares it then.
    make_job(true);
    auto reader = reader_at(passes[1], 1, 2);
    // The position is captured now; the reader is then rewound and moved on, as the stage does
    // while earlier IQ rows are still being written.
    const Level0ReaderPosition taken = level0_reader_position(*reader);
    reader->rewind();
    ASSERT_TRUE(reader->advance_block(false, 0, 0));
    // Prepare uses the captured position, not where the reader stands now.
    const auto prepared =
        prepare_level0_checkpoint(collection, taken, tile_writer, iq_writer, 4,
                                  std::make_shared<Level0CheckpointInfo>(info(false, nullptr, nullptr)), log.logger());
    write_level0_checkpoint(*prepared, log.logger());

    auto restored_reader = std::make_shared<GuppiReader>(std::vector<std::string>{"other.raw"}, false, false);
    const auto restored = load(restored_reader);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->reader_file_index, 1u);
    EXPECT_EQ(restored->reader_block_index, 2u);
    EXPECT_EQ(restored_reader->file_index(), 1u);
    EXPECT_EQ(restored_reader->block_index(), 2);
    EXPECT_EQ(restored_reader->file_pos(), 2 * PUPPI_BLOCK_BYTES);
}

TEST_F(Level0CheckpointTest, WithoutIqTheTableHasNoIqFieldsAndEmptyRowsStayEmpty) {
    make_job(false);
    auto reader = reader_at(passes[1], 0, 3);
    // rows_per_batch is 0, with no pending rows.
    save(reader, info(false, nullptr, nullptr), 0);

    std::vector<uint8_t> buffer;
    const fb::Checkpoint *root = read_checkpoint(prep, collection, buffer, log.logger());
    ASSERT_NE(root, nullptr);
    const fb::CheckpointLevel0 *l0 = root->level0();
    ASSERT_NE(l0, nullptr);
    // Without IQ, the IQ file positions are absent, iq_rows is present but empty, and iqm_hash is
    // an empty string.
    EXPECT_EQ(l0->iqs_file(), nullptr);
    EXPECT_EQ(l0->iqm_file(), nullptr);
    EXPECT_EQ(l0->iqs_file_index(), 0u);
    ASSERT_NE(l0->iq_rows(), nullptr);
    EXPECT_EQ(l0->iq_rows()->size(), 0u);
    EXPECT_EQ(l0->iqm_hash()->str(), "");
    EXPECT_EQ(l0->power_rows(), nullptr);
    EXPECT_EQ(l0->resume_state(), nullptr) << "no resume record given, none stored";
    EXPECT_EQ(l0->raw_file()->name()->str(), PUPPI);
    // Three whole blocks into file 0.
    EXPECT_EQ(l0->raw_file()->offset(), 3 * PUPPI_BLOCK_BYTES);
    EXPECT_EQ(collection->iqmHash, "");

    // A null reader: the load builds one over the saved pass at the saved block.
    auto restored_reader = std::shared_ptr<GuppiReader>();
    const auto restored = load(restored_reader);
    ASSERT_NE(restored, nullptr);
    EXPECT_TRUE(restored->power_rows.empty());
    EXPECT_TRUE(restored->iq_rows.empty());
    EXPECT_TRUE(restored->resume_state.empty());
    EXPECT_EQ(restored_reader->block_index(), 3);
    EXPECT_FALSE(log.contains("Advance iq writer"));
}

TEST_F(Level0CheckpointTest, IndexChangedOnDiskStopsTheSaveBeforeAnythingIsWritten) {
    make_job(false);
    auto reader = reader_at(passes[1], 0, 2);
    save(reader, info(false, nullptr, nullptr));
    const std::string zlc_before = test::read_file_bytes(zlc_path(prep, collection->basename));
    const std::string chk_before = test::read_file_bytes(chk_path(prep, collection->basename));

    const std::string running = tile_writer->meta_hash();
    // Same length but different bytes, so only a hash comparison catches the change.
    test::write_file_bytes(tile_writer->meta_path(), std::string(88 * 2, '\x12')); // same size, other bytes
    const std::string on_disk = blake3_file_hex(tile_writer->meta_path());
    try {
        save(reader, info(false, nullptr, nullptr));
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        // The message gives the hash found on disk first, then the writer's running hash.
        EXPECT_EQ(std::string(e.what()),
                  "Meta file " + tile_writer->meta_path() + " has hash " + on_disk + " but expected " + running);
    }
    // The description and checkpoint files keep the bytes from the earlier save.
    EXPECT_EQ(test::read_file_bytes(zlc_path(prep, collection->basename)), zlc_before);
    EXPECT_EQ(test::read_file_bytes(chk_path(prep, collection->basename)), chk_before);
}

TEST_F(Level0CheckpointTest, PendingRowsOfTheWrongShapeAreRefusedAtSave) {
    make_job(true);
    auto reader = reader_at(passes[1], 0, 2);
    const cv::Mat short_power = ramp(3, 6, CV_32FC1, 0.0f);
    const cv::Mat double_power(4, 6, CV_64FC1, cv::Scalar(1.0));
    const std::vector<cv::Mat> real_iq{ramp(4, 2, CV_32FC1, 0.0f)};
    // Each of these makes the save throw: three rows where four per batch are expected, doubles in
    // place of floats, and a single-channel IQ plane.
    EXPECT_THROW(save(reader, info(false, &short_power, nullptr)), std::runtime_error);
    EXPECT_THROW(save(reader, info(false, &double_power, nullptr)), std::runtime_error);
    EXPECT_THROW(save(reader, info(false, nullptr, &real_iq)), std::runtime_error);
    // No checkpoint file exists after the refused saves.
    EXPECT_FALSE(fs::exists(chk_path(prep, collection->basename)));
}

TEST_F(Level0CheckpointTest, NoUsableCheckpointMeansStartOver) {
    make_job(false);
    auto reader = reader_at(passes[1], 0, 2);
    const auto original = reader;
    // With no checkpoint file at all, the load logs at info level and returns null.
    EXPECT_EQ(load(reader), nullptr);
    EXPECT_TRUE(log.contains("[info] Failed to load checkpoint"));

    // A checkpoint of another stage is also an info-level soft outcome.
    save_simple_checkpoint(prep, collection, CHECKPOINT_KEY_CREATED, log.logger());
    EXPECT_EQ(load(reader), nullptr);
    EXPECT_TRUE(log.contains("[info] Checkpoint file is not a level 0 checkpoint"));

    flatbuffers::FlatBufferBuilder builder(1024);
    // A level-0 stage without its table is logged as an error, yet the load still returns null
    // rather than throwing.
    builder.Finish(fb::CreateCheckpoint(builder, CHECKPOINT_LEVEL0));
    write_checkpoint(prep, collection, builder, log.logger());
    EXPECT_EQ(load(reader), nullptr);
    EXPECT_TRUE(log.contains("[error] Level 0 checkpoint is null"));
    EXPECT_EQ(reader, original) << "a soft outcome leaves the caller's reader alone";
    EXPECT_FALSE(tile_writer->loaded.has_value());
}

TEST_F(Level0CheckpointTest, EndOfPassCheckpointNeedsTheReaderAtTheEndAndRewindsIt) {
    make_job(false);
    // With two files in the pass, file 2 block 0 is past the end.
    auto reader = reader_at(passes[1], 2, 0); // past the last file
    ASSERT_TRUE(reader->at_end_of_files());
    // pass_complete and pass_level are both true; everything else is zero.
    Level0CheckpointInfo end_of_pass(true, 1, 0, 0, true, 0, 100.0, 0, 0, 0, 0, 0.0, 0);
    save(reader, end_of_pass);
    const auto restored = load(reader);
    ASSERT_NE(restored, nullptr);
    EXPECT_TRUE(restored->pass_complete);
    // A complete pass resumes with the reader rewound to the first file, while the record keeps
    // the saved file index 2.
    EXPECT_EQ(reader->file_index(), 0u);
    EXPECT_EQ(reader->block_index(), 0);
    EXPECT_EQ(reader->file_pos(), 0);
    EXPECT_EQ(restored->reader_file_index, 2u);
}

TEST_F(Level0CheckpointTest, WindowEndCheckpointCutShortByTheFftLimitResumes) {
    make_job(false);
    // The limit is part of the collection's identity, and so of its files' names.
    collection->limitNumFFTs = 1000;
    // With the limit changed, the basename is recomputed and the writer re-created so files are
    // found under the new name.
    collection->basename =
        compute_basename(collection->iqFiles, false, false, false, 1000, 1024, 512, TileSize{64, 32});
    tile_writer = std::make_shared<FakeWriter>(prep, collection->basename, ".zlm");
    auto reader = reader_at(passes[1], 0, 3); // the limit ended the window mid-file
    // While limitNumFFTs is set, a pass-level checkpoint taken mid-file loads, and the reader is
    // rewound as after a full pass.
    save(reader, info(true, nullptr, nullptr));
    const auto restored = load(reader);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(reader->file_index(), 0u) << "rewound for the next window";
    EXPECT_EQ(reader->block_index(), 0);
    EXPECT_EQ(restored->reader_block_index, 3u);

    // With the limit back at 0, the same mid-file pass-level checkpoint is refused at load, not at
    // save.
    collection->limitNumFFTs = 0;
    save(reader_at(passes[1], 0, 3), info(true, nullptr, nullptr));
    try {
        load(reader);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Checkpoint file has pass complete but reader is not at EOF");
    }
}

// A copy of the raw file whose first header is one card longer: same blocks, every offset 80 bytes later.
std::string shifted_copy(const fs::path &dir) {
    std::string bytes = test::read_file_bytes(PUPPI);
    // Walks 80-byte cards from the start and stops at the first one whose text begins with END; if
    // none is found, the copy is unchanged.
    for (size_t card = 0; card + 80 <= bytes.size(); card += 80) {
        if (bytes.compare(card, 3, "END") == 0) {
            std::string extra = "COMMENT = 'one more card'";
            extra.resize(80, ' ');
            // One padded 80-byte card inserted before END moves every later byte, block data
            // included, 80 bytes on.
            bytes.insert(card, extra);
            break;
        }
    }
    const std::string path = (dir / "baseband_sample_puppi.raw").string();
    test::write_file_bytes(path, bytes);
    return path;
}

TEST_F(Level0CheckpointTest, MismatchesWithTheFilesAreRefused) {
    make_job(false);
    fs::create_directories(tmp / "moved");
    const std::string shifted = shifted_copy(tmp / "moved");
    const std::string copy = (tmp / "copy.raw").string();
    fs::copy_file(PUPPI, copy);
    const std::string truncated = (tmp / "short.raw").string();
    // Only one block long, so block 2 cannot be reached.
    test::write_file_bytes(truncated, test::read_file_bytes(PUPPI).substr(0, PUPPI_BLOCK_BYTES));

    const struct {
        const char *what;
        std::vector<std::vector<std::string>> passes; // given to the load
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"another file at the saved index",
         {{}, {PUPPI, copy}},
         [] {},
         "Checkpoint file has guppi file " + PUPPI + " but expected " + copy},
        {"file too short to reach the block", {{}, {PUPPI, truncated}}, [] {}, "Failed to skip to block 2 in file 1"},
        {"same blocks at other offsets",
         {{}, {PUPPI, PUPPI}},
         [&] {
             // The save sees the shifted file, so it records block 2 at 2·block + 80 bytes.
             auto reader = reader_at({PUPPI, shifted}, 1, 2);
             save(reader, info(false, nullptr, nullptr));
             passes = {{}, {PUPPI, shifted}};
             // Rewriting the file with the unshifted bytes puts block 2 at 2·block bytes, a
             // mismatch the load detects.
             test::write_file_bytes(shifted, test::read_file_bytes(PUPPI)); // the file changed since the save
         },
         "Failed to verify position " + std::to_string(2 * PUPPI_BLOCK_BYTES + 80) + " in file " + shifted +
             ". At file offset " + std::to_string(2 * PUPPI_BLOCK_BYTES) + " instead."},
        {"pass index outside the list", {{PUPPI}}, [] {}, "Checkpoint pass index 1 is outside the 1 passes"},
        {"end-of-files position with a block left over",
         {{}, {PUPPI, PUPPI}},
         [&] {
             write_level0([&](flatbuffers::FlatBufferBuilder &b) {
                 const auto raw = fb::CreateCheckpointFilePosDirect(b, "", 0);
                 const auto zls = fb::CreateCheckpointFilePosDirect(b, "d", 0);
                 const auto zlm = fb::CreateCheckpointFilePosDirect(b, "m", 0);
                 const fb::CheckpointBlockPos pos(2, 3);
                 // A complete-pass table whose reader position is block 3 of file 2; a reader past
                 // the last file stands at block 0, so the block check fails.
                 return fb::CreateCheckpointLevel0(b, true, 1, 0, 0, true, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, raw, &pos, zls,
                                                   0, zlm);
             });
         },
         "Failed to verify block 3 in file 2. Reader at block 0 instead."},
        {"power rows that do not fill the batch",
         {{}, {PUPPI, PUPPI}},
         [&] {
             write_level0([&](flatbuffers::FlatBufferBuilder &b) {
                 // 4·4·3 + 4 gives the 52 bytes named in the message, which do not split into four
                 // rows of whole floats with rows_per_batch 4, the last argument.
                 const std::vector<uint8_t> bytes(4 * 4 * 3 + 4, 0);
                 const auto blob = fb::CreateCheckpointBlobDirect(b, &bytes);
                 return fb::CreateCheckpointLevel0(b, false, 1, 0, 0, false, 0, 0, 0, 0, 0, 0, 0, 0, blob, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 4);
             });
         },
         "Checkpoint power rows of 52 bytes do not fill 4 rows per batch"},
        {"writer refuses its files",
         {{}, {PUPPI, PUPPI}},
         [&] {
             // The writer's own error passes through the load unchanged.
             tile_writer->fail_load = [] { throw std::runtime_error("Checkpoint file has zls file a but expected b"); };
         },
         "Checkpoint file has zls file a but expected b"},
        {"stored description missing",
         {{}, {PUPPI, PUPPI}},
         [&] { fs::remove(zlc_path(prep, collection->basename)); },
         "Failed to load collection description " + zlc_path(prep, collection->basename) + " for checkpoint"},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh save at file 1 block 2, with the default passes and a
        // writer that accepts, before applying its own change.
        tile_writer->fail_load = nullptr;
        save(reader_at(passes[1], 1, 2), info(false, nullptr, nullptr));
        passes = c.passes;
        c.arrange();
        std::shared_ptr<GuppiReader> reader;
        try {
            load(reader);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        // Restores the fixture's passes for the next case.
        passes = {{"unused.raw"}, {PUPPI, PUPPI}};
    }
}

TEST_F(Level0CheckpointTest, RawFilesFoundInAnotherFolderResumeTheCheckpoint) {
    // A data directory moved or mounted elsewhere: the same files under the same names.
    make_job(false);
    fs::create_directories(tmp / "moved");
    const std::string moved = (tmp / "moved" / fs::path(PUPPI).filename()).string();
    fs::copy_file(PUPPI, moved);
    save(reader_at(passes[1], 1, 2), info(false, nullptr, nullptr));
    // Only the folder differs from the saved path, and the load accepts the file under its new
    // path.
    passes = {{}, {moved, moved}};
    std::shared_ptr<GuppiReader> reader;
    const auto restored = load(reader);
    ASSERT_NE(restored, nullptr);
    // The reader opens the moved path at the saved block.
    EXPECT_EQ(reader->current_file_name(), moved);
    EXPECT_EQ(reader->block_index(), 2);
}

TEST_F(Level0CheckpointTest, DescriptionOfAnotherCollectionIsRefused) {
    make_job(false);
    save(reader_at(passes[1], 1, 2), info(false, nullptr, nullptr));
    const std::string other_id = "ffffffffffffffffffffffffffffffff";
    // A copy of the description under the other id, so the load cannot fail earlier on a missing
    // file.
    fs::copy_file(zlc_path(prep, collection->basename), zlc_path(prep, other_id));
    tile_writer = std::make_shared<FakeWriter>(prep, other_id, ".zlm");
    std::shared_ptr<GuppiReader> reader;
    // The checkpoint is the collection's; the writer names its files after another id.
    try {
        load(reader);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        // The message gives the checkpoint's collection first and the writer's id second.
        EXPECT_EQ(std::string(e.what()), "Collection ID mismatch: " + collection->basename + " vs " + other_id);
    }
}

TEST_F(Level0CheckpointTest, StoredDescriptionOfAnotherCollectionIsRefused) {
    make_job(false);
    save(reader_at(passes[1], 1, 2), info(false, nullptr, nullptr));
    // The description in the collection's place, under its key, describes other raw files.
    auto other = make_zlc_metadata({{"other.raw", "ffeeddccbbaa99887766554433221100"}}, false, false, false, 0, 1024,
                                   512, TileSize{64, 32}, 3000.0, 1.5);
    // Same uuid, key and IV as the collection, so only the file list, and with it the basename,
    // sets this description apart.
    other->uuid = collection->uuid;
    other->encryption_key = collection->encryption_key;
    other->encryption_iv = collection->encryption_iv;
    ASSERT_NE(other->basename, collection->basename);
    const std::string other_dir = (tmp / "other").string();
    ASSERT_TRUE(write_collection_details(other_dir, other, log.logger(), true));
    fs::copy_file(zlc_path(other_dir, other->basename), zlc_path(prep, collection->basename),
                  fs::copy_options::overwrite_existing);
    std::shared_ptr<GuppiReader> reader;
    try {
        load(reader);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        // The message gives the stored description's basename first, then the collection's.
        EXPECT_EQ(std::string(e.what()), "Collection ID mismatch: " + other->basename + " vs " + collection->basename);
    }
}

std::shared_ptr<Tile0> flat_tile(int64_t ti, float db) {
    auto tile = std::make_shared<Tile0>(get_logger("Stage1Plane"), 0, 0, PrecTime(10.0), 1000.0, 16, 16);
    tile->reset(ti, 0);
    tile->power.setTo(db);
    // One pixel 5 below the rest, so the tile is not flat.
    tile->power.at<float>(0, 0) = db - 5.0f;
    tile->mask.setTo(255);
    return tile;
}

TEST_F(Level0CheckpointTest, SpectrogramWriterResumesAtTheSavedRowAndDropsLaterTiles) {
    make_job(false);
    // A real Tile0Writer, to show the checkpoint round trip cuts back actual files.
    auto writer = std::make_shared<Tile0Writer>(prep, 0, collection->basename);
    writer->start_empty();
    double min = 0, max = 0;
    writer->writeTile(flat_tile(0, 10.0f), min, max);
    writer->writeTile(flat_tile(1, 11.0f), min, max);
    const int64_t saved_meta = writer->meta_pos();
    const std::string saved_hash = writer->meta_hash();
    auto reader = reader_at(passes[1], 0, 2);
    // No IQ writer: nullptr is accepted for both save and load.
    save_level0_checkpoint(collection, reader, writer, nullptr, 4, info(false, nullptr, nullptr), log.logger());
    writer->writeTile(flat_tile(2, 12.0f), min, max); // lost: no checkpoint took it
    writer.reset();

    auto resumed = std::make_shared<Tile0Writer>(prep, 0, collection->basename);
    std::shared_ptr<GuppiReader> restored_reader;
    ASSERT_NE(load_level0_checkpoint(collection, passes, restored_reader, resumed, nullptr, log.logger()), nullptr);
    // The resumed writer stands at the saved index position and hash, so the third tile, written
    // after the save, is gone.
    EXPECT_EQ(resumed->meta_pos(), saved_meta);
    EXPECT_EQ(resumed->meta_hash(), saved_hash);
    EXPECT_EQ(collection->zlmHash, saved_hash);
    resumed->writeTile(flat_tile(2, 12.0f), min, max);
    // Writing the third tile again adds one 88-byte entry and keeps the running hash equal to the
    // file's.
    EXPECT_EQ(resumed->meta_pos(), saved_meta + 88);
    EXPECT_EQ(resumed->meta_hash(), blake3_file_hex(resumed->meta_path()));
}

} // namespace
} // namespace zelvane
