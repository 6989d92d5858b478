/*
 * Exercises IQTileWriter, which turns tiles of two complex planes into 8-bit four-channel images
 * and writes them as IQSTile flatbuffer records into numbered data files, with an index of 88-byte
 * entries beside them. to_8bit does the packing and reports the scale and offset that undo the
 * magnitude step. writeTile, writeTiles, and begin_tiles followed by finish_tiles must all produce
 * the same record bytes. Each test gets a fresh writer in its own temporary folder. The tile
 * helper fills the planes with a known ramp, so decoded pixels can be checked against a formula.
 */
#include "zelvane/server/level_0/iq_tile_writer.h"

#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/iq_metadatum.h"
#include "zelvane/iqs_tile_generated.h"
#include "zelvane/server/level_0/iq_tile.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"

#include "level0_fixtures.h"

#include <cmath>
#include <filesystem>
#include <numbers>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::COLLECTION_ID;

// One row of complex values per plane with the given log magnitudes and phases.
std::vector<cv::Mat> planes_of(const std::vector<std::vector<double>> &log_magnitudes,
                               const std::vector<std::vector<double>> &phases) {
    std::vector<cv::Mat> planes;
    for (size_t p = 0; p < log_magnitudes.size(); ++p) {
        // One row per plane, to pair with the 1-row masks the tests pass in; phases[p] needs as
        // many entries as log_magnitudes[p].
        cv::Mat plane(1, static_cast<int>(log_magnitudes[p].size()), CV_32FC2);
        for (size_t i = 0; i < log_magnitudes[p].size(); ++i) {
            const double r = std::exp(log_magnitudes[p][i]);
            const double a = phases[p][i];
            plane.at<cv::Vec2f>(0, int(i)) = cv::Vec2f(float(r * std::cos(a)), a == 0 ? 0.f : float(r * std::sin(a)));
        }
        planes.push_back(plane);
    }
    return planes;
}

class IQTileWriterTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }

    std::shared_ptr<IQTileWriter> writer(TileFileOptions options = {}) {
        return std::make_shared<IQTileWriter>(dir.path().string(), 0, COLLECTION_ID, std::move(options));
    }
    std::string iqs(uint64_t n) const { return get_iqs_path(dir.path().string(), COLLECTION_ID, n, true); }
    std::string iqm() const { return get_iqm_path(dir.path().string(), COLLECTION_ID, true); }

    // A tile whose planes hold a magnitude ramp and the phases that cycle over the columns.
    std::shared_ptr<IQTile> tile(int64_t ti, int64_t fi, int64_t fes, int64_t ci, const PrecTime &base = PrecTime(),
                                 double base_freq = 0, int size = 16) {
        auto t = std::make_shared<IQTile>(PrecTime(1.0), 1000.0, size, size, 2, get_logger("IQPlane"));
        t->setRegion(ti, fi, fes, ci, base, base_freq);
        for (int p = 0; p < 2; ++p)
            for (int r = 0; r < size; ++r)
                for (int c = 0; c < size; ++c) {
                    // Magnitude grows by one per pixel in row-major order and by one more on plane
                    // 1, so no two pixels of a plane match and none is zero. Plane 1, row 5,
                    // column 7 of a 16-pixel tile gives 1 + 80 + 7 + 1 = 89.
                    const double magnitude = 1.0 + r * size + c + p;
                    // The phase sits at the middle of column c's slice of a full turn, so it stays
                    // strictly inside (0, 2π); column 7 of 16 gives 7.5·2π/16.
                    const double phase = (c + 0.5) * 2 * std::numbers::pi / size;
                    t->planes[p].at<cv::Vec2f>(r, c) =
                        cv::Vec2f(float(magnitude * std::cos(phase)), float(magnitude * std::sin(phase)));
                }
        t->mask.setTo(255);
        return t;
    }

    test::TempDir dir;
};

TEST_F(IQTileWriterTest, QuantisesLogMagnitudeAndPhase) {
    constexpr double pi = std::numbers::pi;
    struct Case {
        const char *name;
        std::vector<std::vector<double>> log_magnitudes, phases;
        float scale, offset;
        std::vector<cv::Vec4b> pixels;
    };
    // In case one the magnitudes span 2 to 9, yet scale 255/9 and offset 0 fit a range widened
    // down to 0: 2 maps to 56.7 → 57, 5 to 141.7 → 142 and 9 to 255. In case two, -5 to -1 widened
    // up to 0 gives scale 51 and offset 255, so -3 maps to 102. Channels 0 and 1 hold the planes'
    // magnitudes and channels 2 and 3 their phases, where π/2 becomes 64 and π/4 becomes 32.
    const Case cases[] = {
        {"log magnitudes 2 to 9",
         {{2, 9, 5}, {4, 3, 2.5}},
         {{pi / 2, 0, 2 * pi - 0.001}, {pi / 4, pi / 2, 0}},
         255.f / 9,
         0.f,
         {{57, 113, 64, 32}, {255, 85, 0, 64}, {142, 71, 255, 0}}},
        {"log magnitudes -5 to -1",
         {{-1, -5, -3}, {-2, -4, -1}},
         {{0, 0, 0}, {0, 0, 0}},
         51.f,
         255.f,
         {{204, 153, 0, 0}, {0, 51, 0, 0}, {102, 204, 0, 0}}},
    };
    auto w = writer();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both start at zero so the checks prove that to_8bit sets them.
        float scale = 0, offset = 0;
        w->to_8bit(planes_of(c.log_magnitudes, c.phases), cv::Mat(1, 3, CV_8U, cv::Scalar(255)), scale, offset);
        EXPECT_FLOAT_EQ(scale, c.scale);
        EXPECT_FLOAT_EQ(offset, c.offset);
        ASSERT_EQ(w->image_8bit().type(), CV_8UC4);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(w->image_8bit().at<cv::Vec4b>(0, i), c.pixels[i]) << "pixel " << i;
    }
}

TEST_F(IQTileWriterTest, EmptyOrFlatTilesAreGrey) {
    struct Case {
        const char *name;
        std::vector<std::vector<double>> log_magnitudes;
        uint8_t mask;
        const char *warning;
    };
    // A mask of 254 is one short of full and, as the warning shows, counts as uncovered. In the
    // second case plane 1 holds 3 and 3, so it has no spread even though plane 0 does.
    const Case cases[] = {
        {"nothing fully covered", {{1, 2}, {3, 4}}, 254, "mask all zeros"},
        {"flat second plane", {{1, 2}, {3, 3}}, 255, "minVal >= maxVal: "},
    };
    auto w = writer();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log({"IQWriter"});
        // offset starts at -1 so the check below proves the fallback writes 0 into it.
        float scale = 0, offset = -1;
        w->to_8bit(planes_of(c.log_magnitudes, {{0.5, 1}, {1, 2}}), cv::Mat(1, 2, CV_8U, cv::Scalar(c.mask)), scale,
                   offset);
        EXPECT_EQ(scale, 1.f);
        EXPECT_EQ(offset, 0.f);
        // Either fallback gives grey 128 in all four channels, phases included.
        EXPECT_EQ(w->image_8bit().at<cv::Vec4b>(0, 0), cv::Vec4b(128, 128, 128, 128));
        EXPECT_EQ(w->image_8bit().at<cv::Vec4b>(0, 1), cv::Vec4b(128, 128, 128, 128));
        EXPECT_EQ(log.count("warning", c.warning), 1) << log.text();
    }
}

TEST_F(IQTileWriterTest, RefusesTilesWithoutTwoComplexPlanesBeforeWriting) {
    auto w = writer();
    struct Case {
        std::function<void(IQTile &)> spoil;
        const char *message;
    };
    // The trailing numbers are the plane count found and the OpenCV type code of plane 1, since
    // CV_32F is 5.
    const Case cases[] = {
        {[](IQTile &t) { t.planes.pop_back(); }, "tile->size() != 2: 1"},
        {[](IQTile &t) { t.planes[1] = cv::Mat::zeros(16, 16, CV_32F); }, "tile->at(1).type() != CV_32FC2: 5"},
    };
    for (const Case &c : cases) {
        auto t = tile(0, 0, 0, 0);
        c.spoil(*t);
        try {
            w->writeTile(t);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The index and data file 0 exist, empty, from the writer's construction; sizes of zero prove
    // the refused tiles left no bytes behind.
    EXPECT_EQ(fs::file_size(iqm()), 0u);
    EXPECT_EQ(fs::file_size(iqs(0)), 0u);
}

TEST_F(IQTileWriterTest, RecordsDecodeToTheTile) {
    auto w = writer();
    auto grey = tile(0, 0, 0, 0);
    // With no pixel at 255, the first record takes the grey fallback of scale 1 and offset 0.
    grey->mask.setTo(200);
    w->writeTile(grey);
    w->writeTile(tile(12, 2, 3, 5, PrecTime(1600000000, 0.25), 1.4e9));

    const auto index = test::read_index<IQMetadatum>(iqm());
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[1]->ti, 12);
    EXPECT_EQ(index[1]->fi, 2);
    EXPECT_EQ(index[1]->fes, 3);
    EXPECT_EQ(index[1]->ci, 5);
    // The writer's running hash must equal a fresh hash of the index file on disk.
    EXPECT_EQ(w->meta_hash(), blake3_file_hex(iqm()));
    const auto bytes_of = [this](uint64_t n) { return iqs(n); };

    const std::string grey_bytes = test::record_bytes(*index[0], bytes_of);
    flatbuffers::Verifier grey_verifier(reinterpret_cast<const uint8_t *>(grey_bytes.data()), grey_bytes.size());
    ASSERT_TRUE(VerifyIQSTileBuffer(grey_verifier));
    const IQSTile *grey_record = GetIQSTile(grey_bytes.data());
    EXPECT_EQ(grey_record->scale(), 1.f);
    // Fields equal to their default, such as offset 0 and ti 0, are left out of the table rather
    // than stored.
    EXPECT_FALSE(test::stores_field(grey_record, IQSTile::VT_OFFSET));
    EXPECT_FALSE(test::stores_field(grey_record, IQSTile::VT_TI));
    ASSERT_NE(grey_record->origin(), nullptr) << "the origin is stored even when it is all zero";
    EXPECT_EQ(grey_record->origin()->seconds(), 0);
    const cv::Mat grey_image = test::decode_png(grey_record->image()->data(), grey_record->image()->size());
    EXPECT_TRUE(test::same_mat(grey_image, cv::Mat(16, 16, CV_8UC4, cv::Scalar::all(128))));

    const std::string bytes = test::record_bytes(*index[1], bytes_of);
    const IQSTile *record = GetIQSTile(bytes.data());
    EXPECT_EQ(record->ti(), 12);
    EXPECT_EQ(record->fi(), 2);
    EXPECT_EQ(record->fes(), 3);
    EXPECT_EQ(record->ci(), 5);
    EXPECT_FALSE(test::stores_field(record, IQSTile::VT_KIND));
    EXPECT_EQ(record->origin()->seconds(), 1600000000);
    EXPECT_DOUBLE_EQ(record->origin()->fraction(), 0.25);
    EXPECT_DOUBLE_EQ(record->origin()->frequency(), 1.4e9);
    // Read back with the same image library, the channels come back in their order.
    const cv::Mat image = test::decode_png(record->image()->data(), record->image()->size());
    EXPECT_TRUE(test::same_mat(image, w->image_8bit()));
    const double magnitude = 1.0 + 5 * 16 + 7 + 1; // plane 1, row 5, column 7
    // Undoing (pixel - offset) / scale must land within half a quantisation step of ln 89, the
    // helper's magnitude for this pixel.
    EXPECT_NEAR((image.at<cv::Vec4b>(5, 7)[1] - record->offset()) / record->scale(), std::log(magnitude),
                0.5 / record->scale() + 1e-6);
    // Channel 3 holds plane 1's phase, 7.5·2π/16 times IQ_PHASE_SCALE, allowing for rounding.
    EXPECT_NEAR(image.at<cv::Vec4b>(5, 7)[3], (7.5 * 2 * std::numbers::pi / 16) * IQ_PHASE_SCALE, 0.6);
    const cv::Mat mask = test::decode_png(record->mask()->data(), record->mask()->size());
    EXPECT_TRUE(test::same_mat(mask, cv::Mat(16, 16, CV_8U, cv::Scalar(255))));
}

TEST_F(IQTileWriterTest, UniformImagesAndMasksStoreThePngsOfTheirOwnPixels) {
    // Images whose pixels are all alike are encoded once per writer; each record must still hold its own.
    struct Case {
        int size;
        int mask; // -1: the upper half covered
    };
    // Sizes and full, empty, partial and half-covered masks are interleaved, and {16, 255} and
    // {32, 0} each recur. Reused encodings are therefore met after other sizes and values have
    // been written.
    const Case cases[] = {{16, 0}, {16, 255}, {32, 255}, {16, 200}, {32, 0}, {16, -1}, {16, 255}, {32, 0}};
    auto w = writer();
    std::vector<cv::Mat> images, masks;
    for (const Case &c : cases) {
        auto t = tile(1, 0, 0, 0, PrecTime(), 0, c.size);
        if (c.mask >= 0) {
            t->mask.setTo(c.mask);
        } else {
            t->mask.setTo(0);
            t->mask.rowRange(0, c.size / 2).setTo(255);
        }
        w->writeTile(t);
        // Cloned because image_8bit holds only the latest conversion; each record is later
        // compared with a PNG of this copy.
        images.push_back(w->image_8bit().clone());
        masks.push_back(t->mask.clone());
    }
    const auto index = test::read_index<IQMetadatum>(iqm());
    ASSERT_EQ(index.size(), std::size(cases));
    for (size_t i = 0; i < index.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string bytes = test::record_bytes(*index[i], [this](uint64_t n) { return iqs(n); });
        const IQSTile *record = GetIQSTile(bytes.data());
        std::vector<uint8_t> image_png, mask_png;
        encode_tile_png(images[i], image_png);
        encode_tile_png(masks[i], mask_png);
        EXPECT_EQ(std::vector<uint8_t>(record->image()->begin(), record->image()->end()), image_png);
        EXPECT_EQ(std::vector<uint8_t>(record->mask()->begin(), record->mask()->end()), mask_png);
    }
}

TEST_F(IQTileWriterTest, BuildsTheSameBytesAsTheGeneratedBuilder) {
    const std::vector<uint8_t> png{1, 2, 3}, mask{4, 5};
    // One origin with every member zero and one with every member set, so both an all-default
    // struct and a full one are compared.
    const IQTileOrigin origins[] = {IQTileOrigin(0, 0, 0), IQTileOrigin(1600000000, 0.125, 1.4e9)};
    for (const IQTileOrigin &origin : origins) {
        flatbuffers::FlatBufferBuilder ours(1024);
        {
            const auto i = ours.CreateVector(png), m = ours.CreateVector(mask);
            ours.Finish(build_iqs_tile(ours, 0, 7, 0, 2, 9, origin, 28.5f, 0.f, i, m));
        }
        flatbuffers::FlatBufferBuilder generated(1024);
        {
            const auto i = generated.CreateVector(png), m = generated.CreateVector(mask);
            generated.Finish(CreateIQSTile(generated, 0, 7, 0, 2, 9, &origin, 28.5f, 0.f, i, m));
        }
        ASSERT_EQ(ours.GetSize(), generated.GetSize());
        // Sizes and every byte must agree, so any difference in field order, alignment or omitted
        // defaults shows up here.
        EXPECT_EQ(0, std::memcmp(ours.GetBufferPointer(), generated.GetBufferPointer(), ours.GetSize()));
    }
}

TEST_F(IQTileWriterTest, RollsOverOnItsOwnNumbering) {
    uint64_t record_size = 0;
    {
        test::TempDir scratch;
        // A throwaway writer in its own folder writes one tile with fi 1, like the tiles below.
        // Its data_pos afterwards is the byte size of one record, and no later record differs in
        // size.
        IQTileWriter probe(scratch.path().string(), 0, COLLECTION_ID);
        probe.writeTile(tile(1, 1, 0, 0));
        record_size = static_cast<uint64_t>(probe.data_pos());
    }
    auto spectrogram = std::make_shared<Tile0Writer>(dir.path().string(), 0, COLLECTION_ID);
    // A limit of 2·size + 10 fits two records in a data file but not a third, so five tiles go to
    // files 0, 0, 1, 1 and 2.
    auto w = writer({2 * record_size + 10, nullptr}); // two records per data file
    for (int64_t fi = 1; fi <= 5; ++fi)
        w->writeTile(tile(1, fi, 0, 0));
    const auto index = test::read_index<IQMetadatum>(iqm());
    ASSERT_EQ(index.size(), 5u);
    const uint64_t files[] = {0, 0, 1, 1, 2};
    // Within each file, the first record starts at byte 0 and the second at one record size.
    const uint64_t starts[] = {0, record_size, 0, record_size, 0};
    for (size_t i = 0; i < index.size(); ++i) {
        EXPECT_EQ(index[i]->file, files[i]) << i;
        EXPECT_EQ(index[i]->startByte, starts[i]) << i;
        test::record_bytes(*index[i], [this](uint64_t n) { return iqs(n); });
    }
    EXPECT_EQ(w->data_file_index(), 2u);
    // The spectrogram writer stays at file 0, so the IQ writer's rollover does not move it.
    EXPECT_EQ(spectrogram->data_file_index(), 0u);
    EXPECT_EQ(w->meta_hash(), blake3_file_hex(iqm()));
}

TEST_F(IQTileWriterTest, ResumesAtTheCheckpoint) {
    std::string hash;
    int64_t meta_pos = 0, data_pos = 0;
    {
        auto w = writer();
        w->writeTile(tile(1, 0, 0, 0));
        hash = w->meta_hash();
        meta_pos = w->meta_pos();
        data_pos = w->data_pos();
        // This tile comes after the checkpoint and must be gone after resuming.
        w->writeTile(tile(1, 1, 0, 0));
    }
    {
        auto w = writer();
        std::string wrong = hash;
        wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
        try {
            w->load_checkpoint(iqm(), iqs(0), meta_pos, data_pos, 0, wrong);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            // The message gives the hash the index really has, then the expected one passed in.
            EXPECT_EQ(e.what(),
                      "Checkpoint file has meta file " + iqm() + " with iqm hash " + hash + " but expected " + wrong);
        }
    }
    auto w = writer();
    w->load_checkpoint(iqm(), iqs(0), meta_pos, data_pos, 0, hash);
    // load_checkpoint cuts both files back to the saved positions, discarding the second tile.
    EXPECT_EQ(fs::file_size(iqm()), static_cast<uintmax_t>(meta_pos));
    EXPECT_EQ(fs::file_size(iqs(0)), static_cast<uintmax_t>(data_pos));
    w->writeTile(tile(2, 0, 0, 0));
    const auto index = test::read_index<IQMetadatum>(iqm());
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[1]->ti, 2);
    test::record_bytes(*index[1], [this](uint64_t n) { return iqs(n); });
    EXPECT_EQ(w->meta_hash(), blake3_file_hex(iqm()));
}

} // namespace
} // namespace zelvane

namespace zelvane {
namespace {

TEST_F(IQTileWriterTest, WritingARowAtOnceGivesTheBytesOfOneTileAfterAnother) {
    std::vector<std::shared_ptr<IQTile>> row;
    for (int64_t ci = 0; ci < 7; ++ci)
        for (int64_t fi = 0; fi < 3; ++fi)
            row.push_back(tile(4, fi, 1, ci, PrecTime(1600000000, 0.25), 1.5e9 + ci * 1e6, 32));
    // With no coverage, tile 4 puts a grey record in the middle of the row.
    row[4]->mask.setTo(0);

    test::TempDir other;
    auto one_by_one = std::make_shared<IQTileWriter>(other.path().string(), 0, COLLECTION_ID);
    for (const auto &t : row)
        one_by_one->writeTile(t);
    auto w = writer();
    // One writeTiles call must give the same data and index bytes as 21 writeTile calls in order.
    w->writeTiles(row);

    EXPECT_EQ(test::read_file_bytes(iqs(0)),
              test::read_file_bytes(get_iqs_path(other.path().string(), COLLECTION_ID, 0, true)));
    EXPECT_EQ(test::read_file_bytes(iqm()),
              test::read_file_bytes(get_iqm_path(other.path().string(), COLLECTION_ID, true)));
    // 7 ci values × 3 fi values give 21 index entries of 88 bytes each.
    EXPECT_EQ(fs::file_size(iqm()), 21u * 88u);
}

TEST_F(IQTileWriterTest, ARowWithABadTileWritesTheTilesBeforeItOnly) {
    std::vector<std::shared_ptr<IQTile>> row;
    for (int64_t fi = 0; fi < 12; ++fi)
        row.push_back(tile(0, fi, 0, 0));
    // Tile 9 has a single plane, so writeTiles throws on reaching it.
    row[9]->planes.pop_back();
    auto w = writer();
    try {
        w->writeTiles(row);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "tile->size() != 2: 1");
    }
    // Only tiles 0 to 8, nine entries, reach the index; nothing at or after the bad tile does.
    EXPECT_EQ(fs::file_size(iqm()), 9u * 88u);
}

} // namespace
} // namespace zelvane

namespace zelvane {
namespace {

TEST_F(IQTileWriterTest, TilesBegunInTheBackgroundMayBeReusedAtOnce) {
    std::vector<std::shared_ptr<IQTile>> row;
    for (int64_t fi = 0; fi < 11; ++fi)
        row.push_back(tile(2, fi, 0, 3, PrecTime(1600000000, 0.5), 1.42e9, 32));
    test::TempDir other;
    auto one_by_one = std::make_shared<IQTileWriter>(other.path().string(), 0, COLLECTION_ID);
    for (const auto &t : row)
        one_by_one->writeTile(t);

    auto w = writer();
    // begin_tiles starts writing the row, and finish_tiles must be called to complete it.
    w->begin_tiles(row);
    // The plane recycles the tiles and fills them with the next row while the first is written.
    for (const auto &t : row) {
        // Moving each tile on to ti 3 after begin_tiles returns must not change the output, so
        // begin_tiles has to take what it needs before returning.
        t->setRegion(3, t->fi, 0, 3, PrecTime(1600000000, 0.5), 1.42e9);
        t->mask.setTo(255);
    }
    w->finish_tiles();
    EXPECT_EQ(test::read_file_bytes(iqs(0)),
              test::read_file_bytes(get_iqs_path(other.path().string(), COLLECTION_ID, 0, true)));
    EXPECT_EQ(test::read_file_bytes(iqm()),
              test::read_file_bytes(get_iqm_path(other.path().string(), COLLECTION_ID, true)));
    EXPECT_EQ(w->meta_hash(), one_by_one->meta_hash());
}

} // namespace
} // namespace zelvane
