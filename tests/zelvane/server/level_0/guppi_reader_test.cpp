// GUPPI raw reader: real sample files, channel selection, sample decoding, file lists, damage and truncation,
// positioning.
#include "zelvane/server/level_0/guppi_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/sample_files.h"
#include "support/temp_dir.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"

namespace zelvane {
namespace {

using test::SyntheticBlock;
using test::SyntheticGuppiConfig;
using test::SyntheticGuppiWriter;

// The sample recordings come from a directory fixed at build time; every test that opens one of
// these three paths first calls SKIP_WITHOUT_SAMPLE_FILES, so the suite still runs when they are
// absent.
const std::string kPuppi = std::string(ZELVANE_SHARED_DATA_DIR) + "/baseband_sample_puppi.raw";
const std::string kBlc = std::string(ZELVANE_SHARED_DATA_DIR) + "/baseband_sample_blc.raw";
const std::string kVegas = std::string(ZELVANE_SHARED_DATA_DIR) + "/baseband_sample_vegas.raw";

// Each test gets a fresh temporary directory for the files it writes, and builds its own reader,
// so no test sees another's files or reader state.
class GuppiReaderTest : public ::testing::Test {
protected:
    // Runs before every test, so each test starts with the engine loggers set up; several tests
    // count the "GupRead" and "GupHead" lines they produce.
    void SetUp() override { test::ensure_engine_loggers(); }

    // Small 8-bit dual-polarisation recordings whose samples are known from the writer.
    static SyntheticGuppiConfig small_config() {
        // Tests that use this config rely on its numbers: four channels give blocks of shape {4,
        // 64, 2}, and each block advances the scan by 64 samples, so block b starts at sample 64 *
        // b.
        SyntheticGuppiConfig config;
        config.nchan = 4;
        config.samples_per_block = 64;
        config.tones = {{1, 125e3, 40.0, -1, 0.3}};
        config.noise_rms = 3.0;
        return config;
    }

    // Joins a bare file name onto the test's temporary directory, as a string the reader's
    // constructor takes.
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    test::TempDir dir_;
};

// The recording holds four blocks, each a 6400-byte header and 16384 bytes of samples (4 channels
// * 1024 samples * 2 polarisations * 2 signed bytes). Its blocks start 960 samples apart though
// each holds 1024, and PKTIDX steps by 15 per block.
TEST_F(GuppiReaderTest, PuppiSampleGivesFourBlocksWithItsSamples) {
    SKIP_WITHOUT_SAMPLE_FILES();
    // The raw bytes let the decoded values be checked against the file itself rather than against
    // a second decoder.
    const std::string bytes = test::read_file_bytes(kPuppi);
    GuppiReader reader(kPuppi, false, false);
    // The pointer is taken once before any read; each advance_block refills the same block, so the
    // loop reads the new header and samples through it.
    auto block = reader.get_block_ptr();
    // Sizes are measured when the reader is built; a file that cannot be found there shows -1, as
    // a later test checks.
    EXPECT_EQ(reader.file_sizes(), std::vector<int64_t>{static_cast<int64_t>(bytes.size())});
    for (int64_t b = 0; b < 4; ++b) {
        SCOPED_TRACE(b);
        ASSERT_TRUE(reader.advance_block(true, 0, 0));
        EXPECT_EQ(reader.block_index(), b + 1);
        EXPECT_EQ(block->header.block_index, b);
        EXPECT_EQ(block->header.PKTIDX, 15 * b);
        EXPECT_EQ(block->header.start_sample, 960 * b);
        EXPECT_EQ(block->shape, (std::array<int64_t, 3>{4, 1024, 2}));
        ASSERT_EQ(block->data.size(), 4u * 1024 * 2);
        // After block b the reader sits at the next header: for b = 0 that is 22784, the end of
        // the first block's samples.
        EXPECT_EQ(reader.file_pos(), (b + 1) * (6400 + 16384));
        // Every decoded value is the signed byte at its place in the channel-major payload.
        const size_t payload = static_cast<size_t>(b * (6400 + 16384) + 6400);
        // A stride of 997 checks 9 values spread over the 8192 of a block instead of all of them.
        for (size_t i = 0; i < block->data.size(); i += 997) {
            EXPECT_EQ(block->data[i].real(), static_cast<float>(static_cast<int8_t>(bytes[payload + 2 * i])));
            EXPECT_EQ(block->data[i].imag(), static_cast<float>(static_cast<int8_t>(bytes[payload + 2 * i + 1])));
        }
        if (b == 0) {
            EXPECT_EQ(block->data[0], std::complex<float>(-7, 12));
            EXPECT_EQ(block->data[1], std::complex<float>(14, 21));
        }
    }
    // A fifth call finds no more blocks; the reader then reports the end with no current file,
    // position 0 and no problems recorded.
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
    EXPECT_TRUE(reader.at_end_of_files());
    EXPECT_EQ(reader.current_file_name(), "");
    EXPECT_EQ(reader.file_pos(), 0);
    EXPECT_TRUE(reader.problems().empty());
}

// Blocks that overlap repeat samples at their ends; samples_per_channel says how many of each
// block's samples belong to it, so that taking that many from each block walks the scan with no
// gap and no repeat.
TEST_F(GuppiReaderTest, OverlappingBlocksUseEverySampleOnce) {
    SKIP_WITHOUT_SAMPLE_FILES();
    // The sample file's blocks overlap by 64 samples: taking samples_per_channel from each block, each block
    // starts where the previous one's taken samples end.
    GuppiReader reader(kPuppi, false, false);
    auto block = reader.get_block_ptr();
    ASSERT_TRUE(reader.advance_block(false, 0, 0));
    // The time of sample samples_per_channel is the time of the first sample not taken from this
    // block, which the next block's sample 0 must match.
    PrecTime next = block->header.time_of_sample(block->header.samples_per_channel);
    while (reader.advance_block(false, 0, 0)) {
        EXPECT_FALSE(block->header.time_of_sample(0) != next);
        next = block->header.time_of_sample(block->header.samples_per_channel);
    }

    // A synthetic overlapping recording: the samples taken from successive blocks are the scan, without repeats.
    SyntheticGuppiConfig config = small_config();
    // With 64 samples per block and an overlap of 16, each block carries all 64 samples but counts
    // only the first 48 as its own.
    config.overlap = 16;
    SyntheticGuppiWriter writer(config);
    writer.write_file(path("overlap.raw"), writer.contiguous_blocks(0, 3));
    GuppiReader synthetic(path("overlap.raw"), false, false);
    auto sblock = synthetic.get_block_ptr();
    int64_t scan_sample = 0;
    // One channel, channel 1, is read, so the data is laid out as [time][polarisation] and value
    // (t, p) sits at 2t + p.
    while (synthetic.advance_block(true, 1, 1)) {
        ASSERT_EQ(sblock->header.samples_per_channel, 48);
        ASSERT_EQ(sblock->shape[1], 64);
        EXPECT_EQ(sblock->header.start_sample, scan_sample);
        for (int64_t t = 0; t < sblock->header.samples_per_channel; ++t, ++scan_sample) {
            for (int p = 0; p < 2; ++p) {
                // scan_sample runs on across blocks, so a repeated or skipped sample would show as
                // a mismatch with the writer's value at that scan position.
                ASSERT_EQ(sblock->data[static_cast<size_t>(2 * t + p)], writer.quantised(1, p, scan_sample))
                    << "sample " << scan_sample;
            }
        }
    }
    // Three blocks of 48 samples each: 144 samples in all.
    EXPECT_EQ(scan_sample, 3 * 48);
}

// A count of 0 or a negative count reads from the first channel to the end of the band, and a
// count past the band is cut at its end: 2 + 9 in a band of 4 gives channels 2 and 3.
TEST_F(GuppiReaderTest, ReadsOnlyTheRequestedChannels) {
    SyntheticGuppiWriter writer(small_config());
    writer.write_file(path("a.raw"), writer.contiguous_blocks(0, 1));
    struct Case {
        int64_t first;
        int64_t count;
        int64_t expected_channels;
    } cases[] = {{0, 0, 4}, {1, 2, 2}, {1, 0, 3}, {2, 9, 2}, {3, 1, 1}, {1, -1, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
        GuppiReader reader(path("a.raw"), false, false);
        auto block = reader.get_block_ptr();
        // A fresh reader per case, so each case reads block 0 with only its own channel choice.
        ASSERT_TRUE(reader.advance_block(true, c.first, c.count));
        EXPECT_EQ(block->shape, (std::array<int64_t, 3>{c.expected_channels, 64, 2}));
        ASSERT_EQ(block->data.size(), static_cast<size_t>(c.expected_channels * 64 * 2));
        for (int64_t ch = 0; ch < c.expected_channels; ++ch) {
            for (int64_t t : {0, 37, 63}) {
                // Index (ch * 64 + t) * 2 + 1 is polarisation 1 at time t of the ch-th channel
                // read, which is channel first + ch of the recording.
                EXPECT_EQ(block->data[static_cast<size_t>((ch * 64 + t) * 2 + 1)],
                          writer.quantised(c.first + ch, 1, t));
            }
        }
        // Positioned for the next header whatever was read.
        EXPECT_EQ(reader.file_pos(), block->header.data_start + writer.block_bytes());
    }
}

// A first channel equal to the channel count lies outside the band: the call fails and logs an
// error, but the block stays unread and no problem is recorded, so a valid request afterwards
// still gets block 0.
TEST_F(GuppiReaderTest, FirstChannelBeyondTheBandIsRefusedWithoutConsumingTheBlock) {
    SyntheticGuppiWriter writer(small_config());
    writer.write_file(path("a.raw"), writer.contiguous_blocks(0, 2));
    test::LogCapture log({"GupRead"});
    GuppiReader reader(path("a.raw"), false, false);
    EXPECT_FALSE(reader.advance_block(true, 4, 1));
    EXPECT_EQ(log.count("error", "Requested first channel index is too large"), 1);
    EXPECT_EQ(reader.block_index(), 0);
    ASSERT_TRUE(reader.advance_block(true, 3, 1));
    EXPECT_EQ(reader.get_block_ptr()->header.block_index, 0);
    EXPECT_TRUE(reader.problems().empty());
}

// Swapping exchanges the parts of every value: the first sample, (-7, 12) without swap in the
// earlier test, becomes (12, -7).
TEST_F(GuppiReaderTest, SwapExchangesRealAndImaginaryParts) {
    SKIP_WITHOUT_SAMPLE_FILES();
    GuppiReader reader(kPuppi, true, false);
    ASSERT_TRUE(reader.advance_block(true, 0, 0));
    EXPECT_EQ(reader.get_block_ptr()->data[0], std::complex<float>(12, -7));
    EXPECT_EQ(reader.get_block_ptr()->data[1], std::complex<float>(21, 14));
}

// 256 bytes of 1 channel, 2 polarisations and 2 bits per part make exactly one block of 256
// samples, and writing every byte value 0 to 255 after one header covers every combination of
// codes.
TEST_F(GuppiReaderTest, TwoBitCodesFollowTheTable) {
    // One channel, two polarisations: each byte is one time sample, (re, im) of pol 0 then of pol 1.
    SyntheticGuppiConfig config;
    config.nbits = 2;
    config.nchan = 1;
    config.samples_per_block = 256;
    SyntheticGuppiWriter writer(config);
    std::string bytes = writer.header_bytes(0);
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    test::write_file_bytes(dir_ / "codes.raw", bytes);
    // Code k (0 to 3) decodes to level[k]; the two-bit fields of a byte, from the top bits down,
    // are real and imaginary of polarisation 0, then of polarisation 1.
    const float level[4] = {3.335875f, 1.0f, -1.0f, -3.335875f};
    for (const bool swap : {false, true}) {
        GuppiReader reader(path("codes.raw"), swap, false);
        auto block = reader.get_block_ptr();
        ASSERT_TRUE(reader.advance_block(true, 0, 0));
        ASSERT_EQ(block->shape, (std::array<int64_t, 3>{1, 256, 2}));
        for (int b = 0; b < 256; ++b) {
            std::complex<float> first(level[(b >> 6) & 3], level[(b >> 4) & 3]);
            std::complex<float> second(level[(b >> 2) & 3], level[b & 3]);
            if (swap) {
                first = {first.imag(), first.real()};
                second = {second.imag(), second.real()};
            }
            EXPECT_EQ(block->data[static_cast<size_t>(2 * b)], first) << b;
            EXPECT_EQ(block->data[static_cast<size_t>(2 * b + 1)], second) << b;
        }
        // Worked case: 0x1B is codes 0, 1, 2, 3 from the top, so polarisation 0 is (level[0],
        // level[1]) = (3.335875, 1.0) and polarisation 1 is (level[2], level[3]) = (-1.0,
        // -3.335875).
        EXPECT_EQ(block->data[2 * 0x1B],
                  swap ? std::complex<float>(1.0f, 3.335875f) : std::complex<float>(3.335875f, 1.0f));
        EXPECT_EQ(block->data[2 * 0x1B + 1],
                  swap ? std::complex<float>(-3.335875f, -1.0f) : std::complex<float>(-1.0f, -3.335875f));
    }
}

// The same file is read once with no workers and once with a pool of three; the two lists of
// blocks must be equal value for value.
TEST_F(GuppiReaderTest, AWorkerPoolDecodesEverySampleAsOneThreadDoes) {
    // Blocks of several MB are decoded in pieces on the workers; 2-bit blocks and swapped parts too.
    struct Case {
        int nbits;
        bool swap;
    };
    for (const Case c : {Case{8, false}, Case{8, true}, Case{2, false}, Case{2, true}}) {
        SCOPED_TRACE(testing::Message() << c.nbits << " bits" << (c.swap ? ", swapped" : ""));
        SyntheticGuppiConfig config = small_config();
        config.nbits = c.nbits;
        // 8-bit blocks of a little over one piece of 1 MiB; 2-bit blocks of one piece, as they take time to make.
        config.samples_per_block = 70001;
        config.tones.clear();
        SyntheticGuppiWriter writer(config);
        writer.write_file(dir_ / "big.raw", writer.contiguous_blocks(0, 2));
        // Reads the whole file with the given pool, or none for nullptr, and keeps a copy of each
        // block's samples, since the block object is refilled on the next read.
        const auto blocks = [&](std::shared_ptr<OrderedParallelRunner> pool) {
            GuppiReader reader(path("big.raw"), c.swap, false);
            reader.set_workers(std::move(pool));
            std::vector<std::vector<std::complex<float>>> data;
            while (reader.advance_block(true, 0, 0)) {
                data.push_back(reader.get_block_ptr()->data);
            }
            return data;
        };
        const auto reference = blocks(nullptr);
        ASSERT_EQ(reference.size(), 2u);
        // Two blocks of 70001 samples of 4 channels: for 8 bits 1120016 bytes each, just over 1
        // MiB, so the second piece is a short one.
        EXPECT_TRUE(blocks(std::make_shared<OrderedParallelRunner>(3)) == reference);
    }
}

// A time sample of 4 channels, 2 polarisations and 2 parts at 2 bits is 4 bytes, so a 1024-byte
// packet is 256 samples and a 512-sample block advances PKTIDX by 2.
TEST_F(GuppiReaderTest, TwoBitBlocksStartWherePacketsSayInBytes) {
    // PKTSIZE counts bytes: with 2-bit samples a packet of 1024 bytes holds 256 time samples of 4 channels.
    SyntheticGuppiConfig config = small_config();
    config.nbits = 2;
    config.pktsize = 1024;
    config.samples_per_block = 512;
    config.tones = {{2, -250e3, 2.0, -1, 0.0}};
    SyntheticGuppiWriter writer(config);
    writer.write_file(path("two_bit.raw"), writer.contiguous_blocks(0, 3));
    GuppiReader reader(path("two_bit.raw"), false, false);
    auto block = reader.get_block_ptr();
    for (int64_t b = 0; b < 3; ++b) {
        ASSERT_TRUE(reader.advance_block(true, 0, 0));
        EXPECT_EQ(block->header.PKTIDX, 2 * b);
        EXPECT_EQ(block->header.start_sample, 512 * b);
        EXPECT_EQ(block->header.start_time.seconds, writer.unix_start_sec());
        // The start seconds stay those of the scan while the fraction grows by 512 samples per
        // block, divided by the sample rate.
        EXPECT_DOUBLE_EQ(block->header.start_time.fraction, static_cast<double>(512 * b) / writer.sample_rate_hz());
        // Index (2 * 512 + 100) * 2 is polarisation 0 of time 100 in channel 2, which is scan
        // sample 512b + 100.
        EXPECT_EQ(block->data[static_cast<size_t>((2 * 512 + 100) * 2)], writer.quantised(2, 0, 512 * b + 100));
    }
}

// Reading only headers succeeds for 4-bit samples; decoding them fails once, with one logged
// error.
TEST_F(GuppiReaderTest, FourBitSamplesAreRefused) {
    SyntheticGuppiConfig config = small_config();
    config.nbits = 4;
    SyntheticGuppiWriter writer(config);
    writer.write_file(path("four.raw"), writer.contiguous_blocks(0, 2));
    test::LogCapture log({"GupRead"});
    GuppiReader reader(path("four.raw"), false, false);
    // Only the header is read here, so the samples' bit width does not matter yet.
    EXPECT_TRUE(reader.advance_block(false, 0, 0));
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
    EXPECT_EQ(log.count("error", "4-bit samples not supported"), 1);
}

TEST_F(GuppiReaderTest, FileListIsOneStream) {
    SyntheticGuppiWriter writer(small_config());
    // Three files of two blocks; the expected starts below put 1128 samples between the starts of
    // successive files (2 blocks of 64 plus 1000), while each file's header block_index begins
    // again at 0.
    const auto files = writer.write_files(dir_.path(), "scan", 3, 2, 0, 1000);
    GuppiReader reader(files, false, false);
    auto block = reader.get_block_ptr();
    struct Step {
        uint64_t file;
        int64_t block;
        int64_t start_sample;
    } steps[] = {{0, 0, 0}, {0, 1, 64}, {1, 0, 1128}, {1, 1, 1192}, {2, 0, 2256}, {2, 1, 2320}};
    for (const auto &s : steps) {
        ASSERT_TRUE(reader.advance_block(false, 0, 0));
        EXPECT_EQ(reader.file_index(), s.file);
        EXPECT_EQ(reader.current_file_name(), files[s.file]);
        EXPECT_EQ(block->header.block_index, s.block);
        EXPECT_EQ(block->header.start_sample, s.start_sample);
    }
    EXPECT_FALSE(reader.advance_block(false, 0, 0));
    EXPECT_TRUE(reader.at_end_of_files());
    // After the end, rewind goes back to the first block of the first file, so a full read gives
    // sample 0 again.
    reader.rewind();
    EXPECT_EQ(reader.file_index(), 0u);
    EXPECT_EQ(reader.block_index(), 0);
    ASSERT_TRUE(reader.advance_block(true, 0, 0));
    EXPECT_EQ(block->header.start_sample, 0);
}

// Padded headers put each block's samples at a 512-byte boundary after its header; data_start must
// follow the padding and not the end of the last card.
TEST_F(GuppiReaderTest, DirectIoHeadersArePaddedBeforeTheirSamples) {
    SyntheticGuppiConfig config = small_config();
    config.directio = true;
    SyntheticGuppiWriter writer(config);
    ASSERT_EQ(writer.header_bytes(0).size(), 2048u); // 22 cards, zero-filled to 512-byte units
    writer.write_file(path("dio.raw"), writer.contiguous_blocks(0, 3));
    GuppiReader reader(path("dio.raw"), false, false);
    auto block = reader.get_block_ptr();
    for (int64_t b = 0; b < 3; ++b) {
        ASSERT_TRUE(reader.advance_block(true, 1, 2));
        // Each block is 2048 header bytes plus its samples, so block b's samples begin at b *
        // (2048 + block_bytes) + 2048.
        EXPECT_EQ(block->header.data_start, b * (2048 + writer.block_bytes()) + 2048);
        // data[0] is channel 1 (the first channel asked for), polarisation 0, time 0 of block b,
        // which is scan sample 64 * b.
        EXPECT_EQ(block->data[0], writer.quantised(1, 0, 64 * b));
    }
    EXPECT_FALSE(reader.advance_block(true, 1, 2));
    EXPECT_TRUE(reader.problems().empty());
}

// The middle file holds four blocks starting at sample 128, with the third header damaged.
TEST_F(GuppiReaderTest, DamagedHeaderInTheMiddleIsReportedAndTheLossVisible) {
    SyntheticGuppiWriter writer(small_config());
    writer.write_file(path("f0.raw"), writer.contiguous_blocks(0, 2));
    auto middle = writer.contiguous_blocks(128, 4);
    middle[2].damaged_header = true;
    writer.write_file(path("f1.raw"), middle);
    writer.write_file(path("f2.raw"), writer.contiguous_blocks(384, 2));
    test::LogCapture log({"GupRead", "GupHead"});
    GuppiReader reader({path("f0.raw"), path("f1.raw"), path("f2.raw")}, false, false);
    auto block = reader.get_block_ptr();
    // After the damage the rest of f1 is skipped: its blocks at 256 and 320 never appear, and
    // reading goes on at f2's first block, 384.
    const int64_t expected_starts[] = {0, 64, 128, 192, 384, 448};
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(reader.advance_block(true, 0, 0)) << i;
        EXPECT_EQ(block->header.start_sample, expected_starts[i]);
        // The block after the damage says so; the others do not.
        EXPECT_EQ(block->after_lost_data, i == 4) << i;
    }
    EXPECT_EQ(reader.file_index(), 2u);
    EXPECT_FALSE(reader.advance_block(true, 0, 0));

    ASSERT_EQ(reader.problems().size(), 1u);
    const GuppiReadProblem &problem = reader.problems()[0];
    EXPECT_EQ(problem.kind, GuppiProblemKind::BAD_HEADER);
    EXPECT_EQ(problem.file_name, path("f1.raw"));
    EXPECT_EQ(problem.block_index, 2);
    // One block on disk is its header plus its samples; the damaged block starts two of them into
    // f1.
    const int64_t block_size = static_cast<int64_t>(writer.header_bytes(0).size()) + writer.block_bytes();
    EXPECT_EQ(problem.file_offset, 2 * block_size);
    // The bytes skipped run from the damaged header to the end of f1: that block and the next,
    // plus the one card the damaged header has beyond the usual ones.
    EXPECT_EQ(problem.bytes_skipped, 2 * block_size + 80); // the damaged header holds one extra card
    EXPECT_EQ(log.count("error", "Block 2 of file " + path("f1.raw") + " has a damaged header"), 1) << log.text();
    EXPECT_EQ(log.count("warning", "Unexpected line format"), 1);
}

// Each problem kind has a phrase used in log lines after the file's name, and a separate short
// label.
TEST_F(GuppiReaderTest, EveryProblemHasAPhraseAfterItsFileAndALabelOfItsOwn) {
    struct Case {
        GuppiProblemKind kind;
        const char *text;
        const char *label;
    };
    const Case cases[] = {
        {GuppiProblemKind::OPEN_FAILED, "cannot be opened", "could not be opened"},
        {GuppiProblemKind::BAD_HEADER, "has a damaged header", "damaged header"},
        {GuppiProblemKind::TRUNCATED_DATA, "has samples past the end of the file", "truncated data"},
        {GuppiProblemKind::READ_FAILED, "could not be read", "read failed"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(guppi_problem_text(c.kind), c.text);
        EXPECT_STREQ(guppi_problem_label(c.kind), c.label);
    }
}

// f1 is written with its last 100 bytes cut, so its second block's samples run past the end of the
// file.
TEST_F(GuppiReaderTest, TruncatedLastFileIsReported) {
    SyntheticGuppiWriter writer(small_config());
    writer.write_file(path("f0.raw"), writer.contiguous_blocks(0, 2));
    writer.write_file(path("f1.raw"), writer.contiguous_blocks(128, 2), 100);
    const std::string truncated = path("f1.raw");
    {
        // Header-only reading (the Engine's scans) warns and goes on.
        test::LogCapture log({"GupRead"});
        GuppiReader reader({path("f0.raw"), truncated}, false, false);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(reader.advance_block(false, 0, 0));
        }
        // Header-only reading accepts all four headers, the truncated block's too, and logs a
        // warning for it before finding the end.
        EXPECT_FALSE(reader.advance_block(false, 0, 0));
        EXPECT_EQ(log.count("warning", "Block 1 of file " + truncated + " is truncated"), 1) << log.text();
    }
    test::LogCapture log({"GupRead"});
    GuppiReader reader({path("f0.raw"), truncated}, false, false);
    // Reading samples gets only three blocks; the fourth call fails and records the truncated
    // block as a TRUNCATED_DATA problem.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader.advance_block(true, 0, 0));
    }
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
    ASSERT_EQ(reader.problems().size(), 1u);
    EXPECT_EQ(reader.problems()[0].kind, GuppiProblemKind::TRUNCATED_DATA);
    EXPECT_EQ(reader.problems()[0].file_name, truncated);
    EXPECT_EQ(reader.problems()[0].block_index, 1);
    EXPECT_EQ(log.count("error", "Block 1 of file " + truncated + " has samples past the end of the file"), 1)
        << log.text();
}

TEST_F(GuppiReaderTest, TruncatedHeaderIsReportedNotTakenForTheEnd) {
    SyntheticGuppiWriter writer(small_config());
    const auto blocks = writer.contiguous_blocks(0, 2);
    const int64_t block_size = static_cast<int64_t>(writer.header_bytes(0).size()) + writer.block_bytes();
    // Cutting one block's size less 400 bytes leaves the whole of block 0 and the first 400 bytes
    // of block 1's header.
    writer.write_file(path("cut.raw"), blocks, block_size - 400); // ends after 400 header bytes of block 1
    test::LogCapture log({"GupRead"});
    GuppiReader reader(path("cut.raw"), false, false);
    ASSERT_TRUE(reader.advance_block(true, 0, 0));
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
    ASSERT_EQ(reader.problems().size(), 1u);
    EXPECT_EQ(reader.problems()[0].kind, GuppiProblemKind::BAD_HEADER);
    // The partial header is a BAD_HEADER covering exactly the 400 bytes left, and the reader does
    // not log it as a plain end of file.
    EXPECT_EQ(reader.problems()[0].bytes_skipped, 400);
    EXPECT_EQ(log.count("debug", "End of file reached"), 0);
}

// These recordings carry full headers whose BLOCSIZE runs past the end of the file.
TEST_F(GuppiReaderTest, RealFilesWithoutTheirSamplesGiveACleanShortRead) {
    SKIP_WITHOUT_SAMPLE_FILES();
    for (const auto &file : {kBlc, kVegas}) {
        SCOPED_TRACE(file);
        test::LogCapture log({"GupRead"});
        GuppiReader reader(file, false, false);
        auto block = reader.get_block_ptr();
        ASSERT_TRUE(reader.advance_block(false, 0, 0));
        EXPECT_GT(block->header.BLOCSIZE, 100000000);
        reader.rewind();
        // The sample read is refused as TRUNCATED_DATA before any buffer is filled, which the
        // empty data vector below shows.
        EXPECT_FALSE(reader.advance_block(true, 0, 4));
        ASSERT_EQ(reader.problems().size(), 1u);
        EXPECT_EQ(reader.problems()[0].kind, GuppiProblemKind::TRUNCATED_DATA);
        EXPECT_EQ(log.count("error", file + " has samples past the end of the file"), 1) << log.text();
        // Nothing was read into the block, so no buffer the size of BLOCSIZE was made.
        EXPECT_TRUE(block->data.empty());
    }
}

// The first file in the list does not exist while the second does.
TEST_F(GuppiReaderTest, MissingFileFailsAndIsTriedAgain) {
    SyntheticGuppiWriter writer(small_config());
    writer.write_file(path("f1.raw"), writer.contiguous_blocks(0, 1));
    test::LogCapture log({"GupRead"});
    GuppiReader reader({path("nope.raw"), path("f1.raw")}, false, false);
    EXPECT_EQ(reader.file_sizes()[0], -1);
    // Neither call moves on to f1: each tries the missing file again, logs an open failure and
    // records an OPEN_FAILED problem, so two calls give two of each.
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
    EXPECT_EQ(reader.file_index(), 0u);
    EXPECT_EQ(log.count("error", "Failed to open file " + path("nope.raw")), 2);
    ASSERT_EQ(reader.problems().size(), 2u);
    EXPECT_EQ(reader.problems()[0].kind, GuppiProblemKind::OPEN_FAILED);
}

// The file is written only after the reader was built, so its size of -1 cannot be the check.
TEST_F(GuppiReaderTest, FileMadeAfterConstructionIsMeasuredBeforeItsSamplesAreRead) {
    // The size of a file missing at construction is unknown; its BLOCSIZE must still be checked against what the
    // file holds before a buffer of that size is made.
    GuppiReader reader(path("late.raw"), false, false);
    ASSERT_EQ(reader.file_sizes()[0], -1);
    SyntheticGuppiWriter writer(small_config());
    std::string bytes = writer.header_bytes(0);
    // The header's BLOCSIZE card is replaced in place by one built by guppi_card, so that the
    // header keeps its length.
    const auto card = bytes.find("BLOCSIZE");
    ASSERT_NE(card, std::string::npos);
    bytes.replace(card, 80, test::guppi_card("BLOCSIZE", "1125899906842624")); // 2^50
    test::write_file_bytes(dir_ / "late.raw", bytes + std::string(4096, '\1'));
    test::LogCapture log({"GupRead"});
    EXPECT_FALSE(reader.advance_block(true, 0, 0));
    ASSERT_EQ(reader.problems().size(), 1u);
    EXPECT_EQ(reader.problems()[0].kind, GuppiProblemKind::TRUNCATED_DATA);
    // The whole file, header and the 4096 bytes after it, is counted as skipped.
    EXPECT_EQ(reader.problems()[0].bytes_skipped, static_cast<int64_t>(bytes.size()) + 4096);
}

// Two files of five blocks; skip_to_block(file, block) leaves the reader about to read that block,
// with the block before it already held, header and samples.
TEST_F(GuppiReaderTest, SkipToBlockHoldsThePreviousBlockWithItsData) {
    SyntheticGuppiWriter writer(small_config());
    const auto files = writer.write_files(dir_.path(), "scan", 2, 5);
    GuppiReader reader(files, false, false);
    auto block = reader.get_block_ptr();
    // The held block is block 2 of file 1: the fifth and sixth of the scan's 64-sample blocks are
    // those of file 0, so its first sample is scan sample 5 * 64 + 2 * 64.
    ASSERT_TRUE(reader.skip_to_block(1, 3));
    EXPECT_EQ(reader.file_index(), 1u);
    EXPECT_EQ(reader.block_index(), 3);
    EXPECT_EQ(block->header.block_index, 2);
    EXPECT_EQ(block->shape, (std::array<int64_t, 3>{4, 64, 2}));
    EXPECT_EQ(block->data[0], writer.quantised(0, 0, 5 * 64 + 2 * 64));
    ASSERT_TRUE(reader.advance_block(false, 0, 0));
    EXPECT_EQ(block->header.block_index, 3);

    // Skipping backwards works too: asking for block 1 of file 0 holds block 0.
    ASSERT_TRUE(reader.skip_to_block(0, 1));
    EXPECT_EQ(block->header.block_index, 0);
    EXPECT_EQ(reader.block_index(), 1);

    // The held block can carry only the channels a stage works on.
    ASSERT_TRUE(reader.skip_to_block(0, 4, 2, 1));
    EXPECT_EQ(block->shape, (std::array<int64_t, 3>{1, 64, 2}));
    // With channel 2 alone the layout is [time][polarisation], so data[5] is time 2, polarisation
    // 1 of the held block 3, scan sample 3 * 64 + 2.
    EXPECT_EQ(block->data[5], writer.quantised(2, 1, 3 * 64 + 2));

    // Refused here: block 0, which has no block before it in its file; block 6 of a five-block
    // file; and a negative block.
    struct Case {
        uint64_t file;
        int64_t block;
        bool ok;
    } cases[] = {{2, 0, true}, {7, 4, true}, {0, 0, false}, {0, 6, false}, {1, -1, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(reader.skip_to_block(c.file, c.block), c.ok) << c.file << "/" << c.block;
    }
    // File 2 is one past the two files of the list: the reader is at the end of files with
    // position 0.
    ASSERT_TRUE(reader.skip_to_block(2, 0));
    EXPECT_TRUE(reader.at_end_of_files());
    EXPECT_EQ(reader.file_pos(), 0);
}

// Each case writes three files of three 64-sample blocks and reads them twice, without and with
// read-ahead, comparing every step.
TEST_F(GuppiReaderTest, ReadAheadGivesWhatThePlainReaderGives) {
    // Every block, position, problem and reported line as without read-ahead, where the next block is where the
    // read-ahead expects it and where it is not (damage, truncation, a missing file, another header length).
    struct Case {
        const char *name;
        int nbits;
        bool swap;
        bool directio_first; // the first file's headers are padded, the others' not
        const char *damage;  // "", "header", "truncated", "cut header", "missing"
        int64_t first_channel;
        int64_t channels;
        int64_t blocks;     // blocks read before the reader says no more
        int64_t read_ahead; // of them, taken from the read-ahead
    };
    const Case cases[] = {
        {"clean file list", 8, false, false, "", 1, 2, 9, 8},
        {"two-bit, swapped", 2, true, false, "", 0, 0, 9, 8},
        // Read ahead: the damaged block's samples, which are not taken; the file after it is read by the reader.
        {"damaged header in the middle file", 8, false, false, "header", 0, 3, 7, 5},
        // The last block runs past the end of the file: nothing is read ahead for it.
        {"truncated last file", 8, true, false, "truncated", 2, 1, 8, 7},
        {"header cut in the last file", 8, false, false, "cut header", 0, 0, 8, 7},
        {"missing middle file", 8, false, false, "missing", 1, 0, 3, 2},
        // The second file's first block is read where a padded header would end: not taken.
        {"padded headers, then plain ones", 8, false, true, "", 0, 4, 9, 7},
    };
    // Each case gets its own directory, since the files differ in damage, bit width and padding.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        SyntheticGuppiConfig config = small_config();
        config.nbits = c.nbits;
        SyntheticGuppiConfig padded = config;
        padded.directio = c.directio_first;
        const std::string damage = c.damage;
        std::vector<std::string> files;
        for (int64_t f = 0; f < 3; ++f) {
            const SyntheticGuppiWriter writer(f == 0 ? padded : config);
            // File f starts at scan sample f * 192, three blocks of 64 after the previous one, so
            // the files form one unbroken scan.
            auto blocks = writer.contiguous_blocks(f * 192, 3);
            int64_t cut = 0;
            if (f == 1 && damage == "header") {
                blocks[1].damaged_header = true;
            }
            if (f == 2 && damage == "truncated") {
                cut = 100;
            }
            if (f == 2 && damage == "cut header") {
                // Removes all of the last block but the first 400 bytes of its header.
                cut = writer.block_bytes() + static_cast<int64_t>(writer.header_bytes(0).size()) - 400;
            }
            files.push_back((dir.path() / ("f" + std::to_string(f) + ".raw")).string());
            // The missing file is still named in the list, so the reader meets it in order.
            if (!(f == 1 && damage == "missing")) {
                writer.write_file(files.back(), blocks, cut);
            }
        }
        // One step's view of the reader: whether the read succeeded, where the reader stands, the
        // held block's header, shape and samples, and how many problems it has; defaulted ==
        // compares every field.
        struct Seen {
            bool read;
            uint64_t file;
            int64_t block;
            int64_t pos;
            std::string name;
            int64_t header_block;
            int64_t start_sample;
            bool after_lost_data;
            std::array<int64_t, 3> shape;
            std::vector<std::complex<float>> data;
            size_t problems;
            bool operator==(const Seen &) const = default;
        };
        struct Walk {
            std::vector<Seen> steps;
            std::vector<std::string> problems;
            std::string reported;
            int64_t read_ahead = 0;
        };
        // One full read of the list, plain or with read-ahead, stopping at the first failed read
        // or after 12 steps, more than the nine blocks plus the failing call.
        const auto walk = [&](bool ahead) {
            Walk w;
            test::LogCapture log({"GupRead", "GupHead"});
            GuppiReader reader(files, c.swap, false);
            reader.set_read_ahead(ahead);
            const auto block = reader.get_block_ptr();
            for (int step = 0; step < 12; ++step) {
                const bool read = reader.advance_block(true, c.first_channel, c.channels);
                w.steps.push_back({read, reader.file_index(), reader.block_index(), reader.file_pos(),
                                   reader.current_file_name(), block->header.block_index, block->header.start_sample,
                                   block->after_lost_data, block->shape, block->data, reader.problems().size()});
                if (!read) {
                    break;
                }
            }
            for (const GuppiReadProblem &p : reader.problems()) {
                w.problems.push_back(fmt::format("{} {} {} {} {}", guppi_problem_label(p.kind), p.file_name,
                                                 p.block_index, p.file_offset, p.bytes_skipped));
            }
            std::istringstream lines(log.text());
            for (std::string line; std::getline(lines, line);) {
                // rfind with position 0 tests for a prefix: only error and warning lines are kept
                // for comparison.
                if (line.rfind("[error]", 0) == 0 || line.rfind("[warning]", 0) == 0) {
                    w.reported += line + "\n";
                }
            }
            // Counts blocks whose samples came from the read-ahead; the plain walk must give 0.
            w.read_ahead = reader.blocks_read_ahead();
            return w;
        };
        const Walk plain = walk(false);
        const Walk ahead = walk(true);
        // The plain walk reads exactly c.blocks blocks and then one failed call.
        ASSERT_EQ(plain.steps.size(), static_cast<size_t>(c.blocks + 1));
        EXPECT_FALSE(plain.steps.back().read);
        EXPECT_EQ(plain.read_ahead, 0);
        EXPECT_EQ(ahead.read_ahead, c.read_ahead);
        ASSERT_EQ(ahead.steps.size(), plain.steps.size());
        for (size_t i = 0; i < plain.steps.size(); ++i) {
            EXPECT_TRUE(ahead.steps[i] == plain.steps[i]) << "step " << i;
        }
        EXPECT_EQ(ahead.problems, plain.problems);
        // Lines are reported exactly when a case has damage; with read-ahead they must be the same
        // lines.
        EXPECT_EQ(plain.reported.empty(), damage.empty()) << plain.reported;
        EXPECT_EQ(ahead.reported, plain.reported);
    }
}

// A negative channel bandwidth makes frequency fall with channel index; the reader's third
// argument flips channel_sign and with it the order.
TEST_F(GuppiReaderTest, ChannelOrderSignTurnsTheBand) {
    SyntheticGuppiConfig config = small_config();
    config.chan_bw_mhz = -2.0;
    SyntheticGuppiWriter writer(config);
    writer.write_file(path("lsb.raw"), writer.contiguous_blocks(0, 1));
    for (const bool inverted : {false, true}) {
        GuppiReader reader(path("lsb.raw"), false, inverted);
        auto block = reader.get_block_ptr();
        ASSERT_TRUE(reader.advance_block(false, 0, 0));
        EXPECT_EQ(block->channel_sign, inverted ? -1.0f : 1.0f);
        // Channels are 2 MHz apart: without inversion channel 0 is at 1503 MHz and channel 3 at
        // 1497 MHz, and inversion exchanges the two.
        const double first = block->channel_freq_mhz(0);
        const double last = block->channel_freq_mhz(3);
        EXPECT_DOUBLE_EQ(first, inverted ? 1497.0 : 1503.0);
        EXPECT_DOUBLE_EQ(last, inverted ? 1503.0 : 1497.0);
        if (!inverted) {
            EXPECT_DOUBLE_EQ(first * 1e6, writer.channel_centre_hz(0));
        }
    }
}

} // namespace
} // namespace zelvane
