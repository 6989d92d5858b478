// A job's collection description: the FFT length and grid from the resolution, then bounds, front-end settings and
// spans from the raw headers; refusals of values that would give no sensible collection.
#include "zelvane/server/engine/job/collection_preparation.h"

#include "engine_fixtures.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/guppi_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvane {
namespace {

using ::testing::HasSubstr;

// The FFT length is the power of two strictly above floor(rate / bin). For 2929687.5 / 10 =
// 292968.75, the floor is 292968 and the next power is 524288. A quotient of exactly 8 gives 16,
// not 8. Any floor of 0 gives 1: a bin wider than the channel, or an infinite bin.
TEST(CollectionPreparation, TheFftLengthIsThePowerOfTwoAboveTheBinsPerChannel) {
    struct Case {
        double bin;
        double rate;
        uint64_t nfft;
    };
    const Case cases[] = {
        {10.0, 2929687.5, 524288},                         // floor 292968
        {1.0, 5.0, 8},                                     // 5 -> 8
        {1.0, 8.0, 16},                                    // a power of two is doubled
        {1.0, 0.5, 1},                                     // floor 0
        {3e6, 2929687.5, 1},                               // a bin wider than the channel
        {std::numeric_limits<double>::infinity(), 1e6, 1}, // an infinite bin is one wide bin
        {20000.0, 1e6, 64},                                // the test files
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nfft_for_bin_size(c.bin, c.rate), c.nfft) << c.bin << " Hz at " << c.rate;
    }
    // Each pair is refused: a zero, negative or NaN bin, a zero or NaN rate, and a 1e-300 Hz bin
    // whose quotient of about 1e306 is far beyond any 64-bit length.
    const double refused[][2] = {{0.0, 1e6},  {-10.0, 1e6},         {std::nan(""), 1e6},
                                 {10.0, 0.0}, {10.0, std::nan("")}, {1e-300, 1e6}};
    for (const auto &r : refused) {
        EXPECT_THROW(nfft_for_bin_size(r[0], r[1]), std::invalid_argument) << r[0] << " Hz at " << r[1];
    }
}

// The FFT length and overlap of a job come from one place, and the description and the collection id use them.
TEST(CollectionPreparation, AJobsFftIsTheOneItsDescriptionAndIdUse) {
    // The expected overlap is half the FFT length rounded down, so a length of 1 gives 0.
    struct Case {
        double sample_rate;
        double bin;
        uint64_t nfft;
        uint64_t overlap;
    };
    const Case cases[] = {
        {2929687.5, 10.0, 524288, 262144},
        {1e6, 20000.0, 64, 32},
        {8.0, 1.0, 16, 8},
        {0.5, 1.0, 1, 0}, // one bin wider than the channel: no overlap
    };
    for (const Case &c : cases) {
        JobParams params(false);
        auto file = std::make_shared<OpenDataArchiveFile>();
        file->download_link = "https://archive.test/raw/blc00_guppi.0000.raw";
        file->md5_sum = "0123456789abcdef0123456789abcdef";
        // tbin is the time per sample, so the job's sample rate is its reciprocal, as the check of
        // fft.sample_rate shows.
        file->tbin = 1.0 / c.sample_rate;
        params.files.insert(file);
        params.desired_bin_size = c.bin;
        const JobFft fft = job_fft(params);
        EXPECT_DOUBLE_EQ(fft.sample_rate, c.sample_rate) << c.bin << " Hz at " << c.sample_rate;
        EXPECT_EQ(fft.nfft, c.nfft) << c.bin << " Hz at " << c.sample_rate;
        EXPECT_EQ(fft.overlap, c.overlap) << c.bin << " Hz at " << c.sample_rate;
        EXPECT_EQ(fft_overlap(c.nfft), c.overlap);
        // The id is set before the description is made, because the description's basename must
        // equal it.
        params.collection_id = job_collection_id(params);
        const auto collection = init_collection_metadata(params);
        EXPECT_EQ(collection->nfft, fft.nfft) << c.bin << " Hz at " << c.sample_rate;
        EXPECT_EQ(collection->overlap, fft.overlap) << c.bin << " Hz at " << c.sample_rate;
        EXPECT_EQ(collection->basename, params.collection_id);
    }
    // A zero resolution is refused by job_fft itself, even though the file gives a valid sample
    // rate.
    JobParams refused(false);
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->tbin = 1e-6;
    refused.files.insert(file);
    refused.desired_bin_size = 0.0;
    EXPECT_THROW(job_fft(refused), std::invalid_argument);
}

// Spectra need two FFT points: a resolution up to the sample rate gives them, a coarser one is refused.
TEST(CollectionPreparation, AResolutionCoarserThanTheSampleRateIsRefusedWithTheResolutionToChoose) {
    // The bin is a float here, yet 1000001 and 3e6 are exact in float, so the refusal text shows
    // them unchanged.
    struct Case {
        float bin;
        double sample_rate;
        const char *refusal; // empty: accepted
    };
    // At 1e6 Hz on a 1e6 Hz rate the floor is 1 and the length 2, which is accepted. One hertz
    // coarser, the floor is 0 and the length 1, which is refused with a message naming the rate as
    // the largest allowed resolution.
    const Case cases[] = {
        {1e6f, 1e6, ""},
        {1000001.0f, 1e6,
         "A frequency resolution of 1000001 Hz is coarser than the sample rate of 1000000 Hz: it gives "
         "1 FFT point, and spectra need at least 2. Choose a resolution of at most 1000000 Hz"},
        {3e6f, 2929687.5,
         "A frequency resolution of 3000000 Hz is coarser than the sample rate of 2929687.5 Hz: it "
         "gives 1 FFT point, and spectra need at least 2. Choose a resolution of at most 2929687.5 Hz"},
    };
    for (const Case &c : cases) {
        JobParams params(false);
        auto file = std::make_shared<OpenDataArchiveFile>();
        file->tbin = 1.0 / c.sample_rate;
        params.files.insert(file);
        params.desired_bin_size = c.bin;
        // An empty refusal string marks a case that must pass.
        if (std::string(c.refusal).empty()) {
            EXPECT_NO_THROW(check_spectrum_fft(params)) << c.bin;
            continue;
        }
        // The error is caught by hand rather than with EXPECT_THROW so the whole message text can
        // be compared.
        try {
            check_spectrum_fft(params);
            ADD_FAILURE() << "accepted " << c.bin;
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), c.refusal);
        }
    }
}

TEST(CollectionPreparation, TheFirstDescriptionComesFromTheParametersAndStaysTheJobs) {
    JobParams params(false);
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->download_link = "https://archive.test/raw/blc00_guppi.0000.raw";
    file->md5_sum = "0123456789abcdef0123456789abcdef";
    file->tbin = 1.0 / 2929687.5;
    params.files.insert(file);
    params.collection_id = job_collection_id(params);
    const auto collection = init_collection_metadata(params);
    EXPECT_EQ(collection->nfft, 524288u);
    EXPECT_EQ(collection->overlap, 262144u);
    // The grid is one tile of 1024 bins: 2929687.5 / 524288 Hz per bin times 1024 gives
    // 5722.0458984375 Hz.
    EXPECT_DOUBLE_EQ(collection->gridHz, 5722.0458984375);
    // The time grid is 1024 hops of nfft - overlap = 262144 samples: 262144 / 2929687.5 × 1024 ≈
    // 91.626 s.
    EXPECT_NEAR(collection->gridSec, 91.62596898, 1e-8);
    EXPECT_EQ(collection->tileSize.width, 1024);
    EXPECT_EQ(collection->tileSize.height, 1024);
    // One pixel is one FFT bin, the frequency grid divided by the tile width.
    EXPECT_DOUBLE_EQ(hz_per_pixel(*collection), 5722.0458984375 / 1024);
    ASSERT_EQ(collection->iqFiles.size(), 1u);
    // The file name is the last path part of the download link.
    EXPECT_EQ(collection->iqFiles[0].filename, "blc00_guppi.0000.raw");
    EXPECT_EQ(collection->basename, params.collection_id);
    EXPECT_EQ(collection->provider, Provider::UNKNOWN);
    EXPECT_EQ(collection->version, "2.3.0");
    // The uuid has 36 characters, the length of the hyphenated text form.
    EXPECT_EQ(collection->uuid.size(), 36u);
    // A second call in the same run returns the same description.
    EXPECT_EQ(init_collection_metadata(params), collection);
    EXPECT_EQ(init_collection_metadata(params)->uuid, collection->uuid);
}

// prepare writes synthetic raw files, builds parameters and their id, makes a description, then
// has initialize_zlc_metadata read the headers into it and into progress_. The id must be set
// before the description is made.
class CollectionPreparationFiles : public ::testing::Test {
protected:
    void prepare(const std::vector<test::JobFile> &files, uint64_t limit = 0) {
        params_ = test::job_params(false);
        params_.files = test::write_job_files(dir_ / "downloads", files);
        // A limit of 0 leaves the time bound at the full data, as the fixture's default.
        params_.limit_num_ffts = limit;
        params_.collection_id = job_collection_id(params_);
        collection_ = init_collection_metadata(params_);
        initialize_zlc_metadata(params_, (dir_ / "downloads").string(), progress_, collection_, get_logger("Engine"));
    }

    test::MemoryTempDir dir_;
    JobParams params_{false};
    PrepProgress progress_;
    std::shared_ptr<ZLCMetadata> collection_;
};

TEST_F(CollectionPreparationFiles, TwoBandsGiveTheirOwnSettingsAndTheBoundsOfBoth) {
    test::ensure_engine_loggers();
    prepare(test::standard_job_files());
    const double start = static_cast<double>(collection_->timestamp);
    // There is one front-end setting per raw file, in file order, so the third is the high band.
    ASSERT_EQ(collection_->frontEndSettings.size(), 3u);
    const FrontEndSetting &high = collection_->frontEndSettings[2];
    EXPECT_DOUBLE_EQ(high.freqHz.min, 1508e6);
    EXPECT_DOUBLE_EQ(high.freqHz.max, 1512e6);
    ASSERT_EQ(high.channelsHz.size(), 4u);
    // Each channel is as wide as the job's sample rate, four of them spanning the 4 MHz band.
    EXPECT_DOUBLE_EQ(high.channelsHz[0].max - high.channelsHz[0].min, test::JOB_SAMPLE_RATE);
    EXPECT_DOUBLE_EQ(collection_->bounds.freq.min, 1498e6);
    EXPECT_DOUBLE_EQ(collection_->bounds.freq.max, 1512e6);
    // 3 files of 4 blocks of 8192 samples, the later two after a gap of 16384 samples; times of the order of 1e9 s
    // hold about 1e-7 s.
    EXPECT_NEAR(collection_->bounds.time.min, start, 1.0);
    // Three files of 32768 samples plus a 16384-sample gap, at 1 µs per sample, span 0.114688 s.
    EXPECT_NEAR(collection_->bounds.time.max - collection_->bounds.time.min, (3 * 32768 + 16384) * 1e-6, 1e-6);
    // The power bounds keep their starting values, since preparation reads no spectra.
    EXPECT_EQ(collection_->bounds.power.min, std::numeric_limits<double>::max());
    EXPECT_EQ(collection_->bounds.power.max, std::numeric_limits<double>::min());
    EXPECT_EQ(collection_->provider, Provider::LOCAL);
    EXPECT_EQ(collection_->description, "SYNTH-1");
    // The file index ends at 2, the last of the three files.
    EXPECT_EQ(progress_.file_index.load(), 2);
    // The area is time times bandwidth: 3 × 32768 µs of data, each file 4 MHz wide, about 393216.
    EXPECT_NEAR(progress_.total_area.load(), 3 * 32768e-6 * 4e6, 1.0);
    const double p = hz_per_pixel(*collection_);
    // The frequency span runs from five pixels up to the whole 14 MHz bound, and the shortest time
    // span is 5 / p.
    EXPECT_DOUBLE_EQ(collection_->uiFreqSpanHz.min, 5 * p);
    EXPECT_DOUBLE_EQ(collection_->uiFreqSpanHz.max, 14e6);
    EXPECT_DOUBLE_EQ(collection_->uiTimeSpanSec.min, 5 / p);
}

TEST_F(CollectionPreparationFiles, AnFftLimitShortensOnlyTheTimeBound) {
    test::ensure_engine_loggers();
    test::LogCapture log({"Engine"});
    prepare(test::standard_job_files(), 100);
    // Each 64-point FFT with an overlap of 32 advances 32 samples, so 100 FFTs cover 3.2 ms.
    EXPECT_NEAR(collection_->bounds.time.max - collection_->bounds.time.min, 100 * 32e-6, 1e-6);
    // The UI time span still covers all the data, not the limited bound.
    EXPECT_NEAR(collection_->uiTimeSpanSec.max, (3 * 32768 + 16384) * 1e-6, 1e-6);
    EXPECT_FALSE(log.contains("exceeds the available data"));
    // 1000000 FFTs × 32 µs = 32 s, far beyond the 0.114688 s available, so a warning is logged and
    // the bound stays at the full data.
    prepare(test::standard_job_files(), 1000000);
    EXPECT_TRUE(log.contains("Limiting number of FFTs to 1000000 exceeds the available data"));
    EXPECT_NEAR(collection_->bounds.time.max - collection_->bounds.time.min, (3 * 32768 + 16384) * 1e-6, 1e-6);
}

TEST_F(CollectionPreparationFiles, RawFilesThatDoNotFitTogetherAreRefused) {
    test::ensure_engine_loggers();
    auto files = test::standard_job_files();
    // A second file with one polarisation makes the files fail the two-polarisation check on its
    // first block.
    files[1].npol = 1;
    try {
        prepare(files);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(error.what(), "NPOLS != 2 in block 0 of raw file " + (dir_ / "downloads" / files[1].name).string());
    }
    // A different id from the one the description was made with must be refused.
    params_.collection_id = "0123456789abcdef0123456789abcdef";
    // The files are restored so that the id is the only thing that differs.
    std::filesystem::remove(dir_ / "downloads" / files[1].name);
    test::write_job_files(dir_ / "downloads", test::standard_job_files());
    try {
        initialize_zlc_metadata(params_, (dir_ / "downloads").string(), progress_, collection_, get_logger("Engine"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_THAT(error.what(), HasSubstr("Collection ID mismatch"));
    }
    // The id is still wrong here, yet the expected message names the empty first file.
    test::write_file_bytes(dir_ / "downloads" / files[0].name, "");
    try {
        initialize_zlc_metadata(params_, (dir_ / "downloads").string(), progress_, collection_, get_logger("Engine"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(error.what(), "Failed to read block during initialize_zlc_metadata(): raw file " +
                                    (dir_ / "downloads" / files[0].name).string() + " holds no block");
    }
}

TEST_F(CollectionPreparationFiles, ADamagedHeaderEndsItsFilesBoundsAndIsHandedOn) {
    test::ensure_engine_loggers();
    const auto files = test::standard_job_files();
    prepare(files);
    // A copy is taken because collection_ is replaced below.
    const FrontEndSetting whole = collection_->frontEndSettings[1];
    // The middle file's third header damaged: its bounds end after its second block.
    const test::SyntheticGuppiWriter writer(test::job_file_config(files[1], 1, 8192));
    auto blocks = writer.contiguous_blocks(files[1].first_sample, files[1].blocks);
    // The third block, index 2, of the middle file gets a damaged header.
    blocks[2].damaged_header = true;
    writer.write_file(dir_ / "downloads" / files[1].name, blocks);
    std::vector<GuppiReadProblem> problems;
    // The run starts from a new description made from the same parameters.
    collection_ = init_collection_metadata(params_);
    initialize_zlc_metadata(params_, (dir_ / "downloads").string(), progress_, collection_, get_logger("Engine"),
                            [&](const GuppiReadProblem &problem) { problems.push_back(problem); });
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, GuppiProblemKind::BAD_HEADER);
    EXPECT_EQ(problems[0].file_name, (dir_ / "downloads" / files[1].name).string());
    EXPECT_EQ(problems[0].block_index, 2);
    const FrontEndSetting &cut = collection_->frontEndSettings[1];
    EXPECT_DOUBLE_EQ(cut.timeSec.min, whole.timeSec.min);
    // The damaged file keeps its start but ends after two blocks of 8192 samples, against four
    // before.
    EXPECT_NEAR(cut.timeSec.max - cut.timeSec.min, 2 * 8192e-6, 1e-6);
    EXPECT_NEAR(whole.timeSec.max - whole.timeSec.min, 4 * 8192e-6, 1e-6);
}

} // namespace
} // namespace zelvane
