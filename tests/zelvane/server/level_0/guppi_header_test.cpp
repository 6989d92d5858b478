// GUPPI block headers: the real sample files, card parsing, checks, derived values and bad input.
#include "zelvane/server/level_0/guppi_header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/sample_files.h"
#include "support/temp_dir.h"

namespace zelvane {
namespace {

using test::guppi_card;

// Folder holding the three baseband_sample_*.raw files; the value comes from the
// ZELVANE_SHARED_DATA_DIR macro.
const std::string kDataDir = ZELVANE_SHARED_DATA_DIR;

// Fixture giving each test its own temp directory and helpers that read one header from given
// bytes or from a file.
class GuppiHeaderTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }

    // Reads one header from the start of a file holding these bytes.
    bool read_bytes(const std::string &bytes, GuppiHeader &header) {
        // Each call overwrites the same header.raw, so one test may call read_bytes several times
        // in a row.
        const auto path = dir_ / "header.raw";
        test::write_file_bytes(path, bytes);
        return read_path(path.string(), header);
    }

    // Opens the file in binary mode and reads one header as block index 7; the puppi sample check
    // expects that index back in block_index.
    static bool read_path(const std::string &path, GuppiHeader &header) {
        std::FILE *fp = std::fopen(path.c_str(), "rb");
        // A missing file shows up as a test failure that names the path.
        EXPECT_NE(fp, nullptr) << path;
        const bool ok = header.read_header(fp, 7);
        std::fclose(fp);
        return ok;
    }

    test::TempDir dir_;
};

// A valid header's cards (8-bit, 2 polarisations, 64 channels), with the END card.
std::vector<std::string> valid_cards() {
    // 12 cards: 64 channels × 2 polarisations × 2 values of 8 bits give 256 bytes (2048 bits) per
    // time sample, so BLOCSIZE holds 524288 samples, and PKTIDX × PKTSIZE × 8 / 2048 puts the
    // block's first sample at 524288.
    return {guppi_card("OBSFREQ", "1500.0"),
            guppi_card("CHAN_BW", "2.9296875"),
            guppi_card("OBSNCHAN", "64"),
            guppi_card("NPOL", "4"),
            guppi_card("NBITS", "8"),
            guppi_card("TBIN", "3.41e-7"),
            guppi_card("BLOCSIZE", "134217728"),
            guppi_card("STT_IMJD", "59000"),
            guppi_card("STT_SMJD", "3600"),
            guppi_card("PKTSIZE", "8192"),
            guppi_card("PKTIDX", "16384"),
            guppi_card("END", "")};
}

// The valid cards with these keys' cards replaced (new keys go before END).
std::string header_with(const std::vector<std::pair<std::string, std::string>> &changes) {
    std::vector<std::string> cards = valid_cards();
    for (const auto &[key, value] : changes) {
        bool replaced = false;
        for (auto &card : cards) {
            // A card matches when its text starts with the key and one space, so SCAN does not
            // pick up a SCANREM card; every matching card is replaced.
            if (card.rfind(key + " ", 0) == 0) {
                card = guppi_card(key, value);
                replaced = true;
            }
        }
        if (!replaced) {
            // A key that matched no card gets a new card placed just before END, so END stays
            // last.
            cards.insert(cards.end() - 1, guppi_card(key, value));
        }
    }
    std::string text;
    for (const auto &card : cards) {
        text += card;
    }
    return text;
}

std::string header_with(const std::string &key, const std::string &value) {
    return header_with({{key, value}});
}

// Concatenates cards with no separator, since the header is a run of 80-byte cards.
std::string joined(const std::vector<std::string> &cards) {
    std::string text;
    for (const auto &card : cards) {
        text += card;
    }
    return text;
}

// Reads the three recorded sample files and checks both the parsed cards and the values derived
// from them.
TEST_F(GuppiHeaderTest, RealSampleFilesGiveTheirValues) {
    SKIP_WITHOUT_SAMPLE_FILES();
    GuppiHeader puppi;
    ASSERT_TRUE(read_path(kDataDir + "/baseband_sample_puppi.raw", puppi));
    EXPECT_EQ(puppi.read_status(), HeaderReadStatus::OK);
    EXPECT_EQ(puppi.block_index, 7);
    EXPECT_EQ(puppi.OBSNCHAN, 4);
    EXPECT_EQ(puppi.NPOL, 2);
    EXPECT_EQ(puppi.NBITS, 8);
    EXPECT_EQ(puppi.BLOCSIZE, 16384);
    EXPECT_EQ(puppi.OVERLAP, 64);
    EXPECT_DOUBLE_EQ(puppi.TBIN, 0.004);
    EXPECT_DOUBLE_EQ(puppi.OBSFREQ, 356.6875);
    EXPECT_DOUBLE_EQ(puppi.CHAN_BW, 3.125);
    // sample_rate follows |CHAN_BW| in MHz (3.125 gives 3.125e6 Hz), not 1/TBIN, which would give
    // only 250 Hz here.
    EXPECT_DOUBLE_EQ(puppi.sample_rate, 3.125e6);
    EXPECT_EQ(puppi.header_start, 0);
    EXPECT_EQ(puppi.data_start, 6400);
    EXPECT_EQ(puppi.header_size, 6400);
    EXPECT_FALSE(puppi.DIRECTIO);
    // 16384 bytes / (4 channels × 2 polarisations × 2 bytes) = 1024 time samples per channel in
    // the block.
    EXPECT_EQ(puppi.block_samples_per_channel, 1024);
    EXPECT_EQ(puppi.samples_per_channel, 960); // the last 64 are the next block's first 64
    // Seconds since the Unix epoch: days past MJD 40587 times 86400, plus STT_SMJD.
    EXPECT_EQ(puppi.unix_start_sec, (58132 - 40587) * 86400LL + 51093);
    EXPECT_EQ(puppi.start_sample, 0);
    EXPECT_EQ(puppi.TELESCOP, "Arecibo");
    EXPECT_EQ(puppi.SRC_NAME, "J1810+1744");
    EXPECT_EQ(puppi.SCANLEN, 3200);
    EXPECT_FLOAT_EQ(puppi.ZA, 12.1086f);

    GuppiHeader blc;
    ASSERT_TRUE(read_path(kDataDir + "/baseband_sample_blc.raw", blc));
    EXPECT_TRUE(blc.DIRECTIO);
    EXPECT_EQ(blc.data_start, 7168); // 85 cards end at byte 6800, padded to 512
    EXPECT_EQ(blc.OBSNCHAN, 64);
    EXPECT_EQ(blc.NPOL, 2);
    EXPECT_EQ(blc.BLOCSIZE, 134217728);
    EXPECT_DOUBLE_EQ(blc.TBIN, 3.41333333333333E-07);
    EXPECT_DOUBLE_EQ(blc.CHAN_BW, 2.9296875);
    EXPECT_DOUBLE_EQ(blc.OBSFREQ, 11467.28515625);
    EXPECT_DOUBLE_EQ(blc.sample_rate, 2929687.5);
    EXPECT_EQ(blc.samples_per_channel, 524288);
    // PKTIDX × PKTSIZE × 8 bits, divided by 2048 bits per time sample of 64 dual-polarisation
    // 8-bit channels.
    EXPECT_EQ(blc.start_sample, 27262976LL * 8192 * 8 / 2048);
    EXPECT_EQ(blc.OBSERVER, "Steve Croft");
    EXPECT_EQ(blc.TELESCOP, "GBT");

    GuppiHeader vegas;
    ASSERT_TRUE(read_path(kDataDir + "/baseband_sample_vegas.raw", vegas));
    EXPECT_EQ(vegas.NPOL, 2); // '4       ' quoted
    EXPECT_EQ(vegas.OBSNCHAN, 32);
    EXPECT_EQ(vegas.NBITS, 8);
    EXPECT_DOUBLE_EQ(vegas.OBSFREQ, 1551.5625);
    EXPECT_DOUBLE_EQ(vegas.CHAN_BW, -3.125);
    EXPECT_DOUBLE_EQ(vegas.TBIN, 3.2e-07);
    EXPECT_DOUBLE_EQ(vegas.sample_rate, 3.125e6);
    EXPECT_EQ(vegas.OVERLAP, 512);
    EXPECT_EQ(vegas.SCANLEN, 150);
    EXPECT_FLOAT_EQ(vegas.AZ, 107.725202f);
    // There is no DIRECTIO, so data begins right after the last card, 79 × 80 bytes in, with no
    // padding.
    EXPECT_EQ(vegas.data_start, 79 * 80);
    // Lower sideband: the channel centres fall with the index unless the order is inverted.
    EXPECT_DOUBLE_EQ(vegas.channel_freq_mhz(0), 1600.0);
    // Worked: 1551.5625 + (i − 15.5) × −3.125 gives 1600 at i = 0 and 1503.125 at i = 31; passing
    // −1.0 flips the sign of the step, so the two ends swap.
    EXPECT_DOUBLE_EQ(vegas.channel_freq_mhz(31), 1503.125);
    EXPECT_DOUBLE_EQ(vegas.channel_freq_mhz(0, -1.0), 1503.125);
    EXPECT_DOUBLE_EQ(vegas.channel_freq_mhz(31, -1.0), 1600.0);
}

TEST_F(GuppiHeaderTest, DerivedValues) {
    GuppiHeader h;
    // A negative CHAN_BW still gives a positive sample_rate. With STT_IMJD 59000 and STT_SMJD 3600
    // the start second is 18413 × 86400 + 3600 = 1590886800.
    ASSERT_TRUE(read_bytes(header_with("CHAN_BW", "-2.9296875"), h));
    EXPECT_EQ(h.unix_start_sec, 1590886800);
    EXPECT_DOUBLE_EQ(h.sample_rate, 2929687.5);
    EXPECT_DOUBLE_EQ(h.sample_period, 1.0 / 2929687.5);
    EXPECT_EQ(h.samples_per_channel, 524288);
    // 16384 packets × 8192 bytes × 8 bits / 2048 bits per sample = 524288, exactly one block's
    // worth of samples into the scan.
    EXPECT_EQ(h.start_sample, 524288);
    // start_time keeps the whole start second and puts the sample offset, 524288 / 2929687.5 ≈
    // 0.179 s, in the fraction.
    EXPECT_EQ(h.start_time.seconds, 1590886800);
    EXPECT_DOUBLE_EQ(h.start_time.fraction, 524288 / 2929687.5);
    // Offsets before the block reach back into the scan, and before its start.
    const PrecTime before = h.time_of_sample(-28);
    EXPECT_EQ(before.seconds, 1590886800);
    // The offset counts from the block's first sample: 524288 − 28 = 524260 samples after the scan
    // start.
    EXPECT_DOUBLE_EQ(before.fraction, 524260 / 2929687.5);
    // −524288 reaches exactly the scan's start second, so one sample further back falls before it.
    EXPECT_TRUE(h.time_of_sample(-524289) < PrecTime(int64_t{1590886800}, 0.0));
    EXPECT_FALSE(h.time_of_sample(-524288) != PrecTime(int64_t{1590886800}, 0.0));
}

TEST_F(GuppiHeaderTest, DirectIoPadsTheDataStartTo512Bytes) {
    // 36 cards and END end at byte 2960.
    for (const bool directio : {true, false}) {
        // valid_cards gives 12 cards and DIRECTIO makes 13; BANK cards are then added at the front
        // up to 37, so END ends at 37 × 80 = 2960 bytes.
        std::vector<std::string> cards = valid_cards();
        // A quoted '1' counts as on and the bare 0 as off.
        cards.insert(cards.begin(), guppi_card("DIRECTIO", directio ? "'1       '" : "0"));
        while (cards.size() < 37) {
            cards.insert(cards.begin(), guppi_card("BANK", "'BLP00'"));
        }
        GuppiHeader h;
        // 200 zero bytes follow END, more than the 112 bytes from 2960 up to the next multiple of
        // 512, which is 3072 = 6 × 512.
        ASSERT_TRUE(read_bytes(joined(cards) + std::string(200, '\0'), h));
        EXPECT_EQ(h.data_start, directio ? 3072 : 2960);
        EXPECT_EQ(h.header_size, h.data_start);
    }
}

TEST_F(GuppiHeaderTest, CardParsing) {
    struct Case {
        const char *what;
        std::vector<std::string> extra_cards; // placed before the valid cards
        bool ok;
        HeaderReadStatus status;
        const char *log_level; // expected log line, or nullptr
        const char *log_text;
    } cases[] = {
        {"quoted text is unquoted and trimmed",
         {guppi_card("TELESCOP", "'GBT     '")},
         true,
         HeaderReadStatus::OK,
         nullptr,
         nullptr},
        {"comment card without equals sign",
         {"COMMENT just words" + std::string(62, ' ')},
         true,
         HeaderReadStatus::OK,
         "warning",
         "Unknown key COMMENT just words"},
        {"equals sign inside a quoted value",
         {guppi_card("OBSERVER", "'a=b'")},
         false,
         HeaderReadStatus::MALFORMED,
         "warning",
         "Unexpected line format"},
        {"fragment of an ignored key",
         {guppi_card("BANK", "'A'")},
         true,
         HeaderReadStatus::OK,
         "trace",
         "Ignoring key BANK"},
        {"blank card", {std::string(80, ' ')}, true, HeaderReadStatus::OK, "trace", "Ignoring key "},
        {"unknown key", {guppi_card("NBEAM", "2")}, true, HeaderReadStatus::OK, "warning", "Unknown key NBEAM"},
        {"known key without a value as the first card converts no text",
         {"NBITS   " + std::string(72, ' ')},
         false,
         HeaderReadStatus::MALFORMED,
         "error",
         "Value '' of key NBITS is not a number"},
        {"known text key without a value as the first card",
         {"OBSERVER" + std::string(72, ' ')},
         true,
         HeaderReadStatus::OK,
         "warning",
         "Card for key OBSERVER has no value"},
        {"value that is not a number",
         {guppi_card("OBSNCHAN", "'many'")},
         false,
         HeaderReadStatus::MALFORMED,
         "error",
         "Value 'many' of key OBSNCHAN is not a number"},
        {"number out of range",
         {guppi_card("SCAN", "99999999999")},
         false,
         HeaderReadStatus::MALFORMED,
         "error",
         "Value '99999999999' of key SCAN"},
    };
    // Each case puts its cards ahead of a full valid header and reads with a fresh LogCapture on
    // the GupHead logger, so the log counts belong to that case alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log({"GupHead"});
        std::vector<std::string> cards = c.extra_cards;
        for (const auto &card : valid_cards()) {
            cards.push_back(card);
        }
        GuppiHeader h;
        EXPECT_EQ(read_bytes(joined(cards), h), c.ok);
        EXPECT_EQ(h.read_status(), c.status);
        if (c.log_text != nullptr) {
            EXPECT_EQ(log.count(c.log_level, c.log_text), 1) << log.text();
        }
        // Only a case whose expected line starts with Unknown may log an Unknown key warning, and
        // then just once; BANK and blank cards are ignored at trace level instead.
        const bool unknown = c.log_text != nullptr && std::string(c.log_text).rfind("Unknown", 0) == 0;
        EXPECT_EQ(log.count("warning", "Unknown key"), unknown ? 1 : 0);
    }
    GuppiHeader quoted;
    // 'GBT     ' loses its quotes and its trailing spaces.
    ASSERT_TRUE(read_bytes(joined({guppi_card("TELESCOP", "'GBT     '")}) + joined(valid_cards()), quoted));
    EXPECT_EQ(quoted.TELESCOP, "GBT");
}

TEST_F(GuppiHeaderTest, AKnownKeyWithoutValueTakesThePreviousCardsValue) {
    std::vector<std::string> cards = valid_cards();
    // Each card with only a key here is padded with spaces to 80 bytes and has no = sign, so it
    // brings no value of its own.
    cards.insert(cards.end() - 1, {guppi_card("SCAN", "12"), "SCANREM" + std::string(73, ' '),
                                   guppi_card("TELESCOP", "'GBT'"), guppi_card("NBEAM", "'x'"),
                                   "COMMENT only words" + std::string(62, ' '), "SRC_NAME" + std::string(72, ' ')});
    GuppiHeader h;
    ASSERT_TRUE(read_bytes(joined(cards), h));
    EXPECT_EQ(h.SCAN, 12);
    // SCANREM has no value and takes 12 from the SCAN card just before it.
    EXPECT_EQ(h.SCANREM, 12);
    // The unknown key's card was the last with a value; the comment between gives none.
    EXPECT_EQ(h.SRC_NAME, "x");
    EXPECT_EQ(h.TELESCOP, "GBT");
}

TEST_F(GuppiHeaderTest, AnyCardBeginningWithEndEndsTheHeader) {
    std::vector<std::string> cards = valid_cards();
    // ENDING replaces END, so the header is still 12 cards and data_start is 12 × 80 = 960.
    cards.back() = guppi_card("ENDING", "1");
    // Placed after the end: if it were parsed, 'broken' would fail as a number and the read would
    // fail.
    cards.push_back(guppi_card("OBSNCHAN", "'broken'"));
    GuppiHeader h;
    ASSERT_TRUE(read_bytes(joined(cards), h));
    EXPECT_EQ(h.data_start, static_cast<int64_t>(valid_cards().size()) * 80);
}

TEST_F(GuppiHeaderTest, ChecksRefuseBadValues) {
    struct Case {
        const char *key;
        const char *value;
        const char *message;
    } cases[] = {
        {"OBSFREQ", "0", "Invalid center frequency 0"},
        {"OBSFREQ", "nan", "Invalid center frequency"},
        {"CHAN_BW", "0.0", "Invalid channel bandwidth 0"},
        // Sample rates below 1 Hz or beyond a double would turn sample offsets into times no PrecTime holds.
        {"CHAN_BW", "1e-300", "Invalid channel bandwidth 1e-300"},
        {"CHAN_BW", "-1e305", "Invalid channel bandwidth -1e+305"},
        {"OBSFREQ", "1e305", "Invalid center frequency 1e+305"},
        {"OBSNCHAN", "-4", "Invalid number of channels -4"},
        {"NPOL", "0", "Invalid number of polarizations 0"},
        {"NPOL", "-1", "Invalid number of polarizations -1"},
        {"NBITS", "6", "Invalid number of bits per sample 6"},
        {"NBITS", "16", "Invalid number of bits per sample 16"},
        {"TBIN", "0", "Invalid time bin 0"},
        {"BLOCSIZE", "0", "Invalid block size 0"},
        {"BLOCSIZE", "-134217728", "Invalid block size -134217728"},
        {"BLOCSIZE", "1000", "Block size 1000 is not a whole number of time samples of 64 channels"},
        {"OBSNCHAN", "4611686018427387904", "out of range"},
        {"PKTIDX", "-1", "Invalid packet index -1"},
        {"PKTIDX", "4611686018427387904", "out of range"},
        {"STT_IMJD", "9223372036854775807", "Invalid start day"},
        {"STT_IMJD", "-9223372036854775808", "Invalid start day"},
        {"STT_SMJD", "9223372036854775807", "Invalid start day"},
        {"STT_SMJD", "9000000000000000000", "Invalid start day"},
        {"PKTSIZE", "1000", "start_bit not divisible by bits_per_channel_sample: 8000 vs 2048"},
    };
    // Each case changes one card of a valid header; the read must fail with INVALID status and log
    // its message as an error exactly once.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        test::LogCapture log({"GupHead"});
        GuppiHeader h;
        // PKTIDX 1 makes the start bit PKTSIZE * 8 (whatever PKTSIZE is), which the PKTSIZE case needs.
        const bool packet = std::string(c.key) == "PKTSIZE";
        EXPECT_FALSE(
            read_bytes(packet ? header_with({{c.key, c.value}, {"PKTIDX", "1"}}) : header_with(c.key, c.value), h));
        EXPECT_EQ(h.read_status(), HeaderReadStatus::INVALID);
        EXPECT_EQ(log.count("error", c.message), 1) << log.text();
    }
}

TEST_F(GuppiHeaderTest, StartTimesNoClockHoldsAreRefused) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> cards;
        const char *message;
    } cases[] = {
        // The start second fits an int64_t, but adding the packets before the block to it would not.
        {{{"STT_IMJD", "40587"}, {"STT_SMJD", "9223372036854775000"}, {"PKTIDX", "1099511627776"}},
         "Invalid start day"},
        {{{"STT_IMJD", "106751991167300"}, {"STT_SMJD", "0"}}, "Invalid start day"},
        // A 1 Hz single channel of 2-bit samples: 2^56 bits of packets are 1.8e16 seconds.
        {{{"CHAN_BW", "0.000001"},
          {"OBSNCHAN", "1"},
          {"NPOL", "1"},
          {"NBITS", "2"},
          {"PKTSIZE", "8192"},
          {"PKTIDX", "1099511627776"}},
         "out of range"},
    };
    // These cases combine several cards through header_with and check only that the read fails and
    // the error is logged once, not the status.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        test::LogCapture log({"GupHead"});
        GuppiHeader h;
        EXPECT_FALSE(read_bytes(header_with(c.cards), h));
        EXPECT_EQ(log.count("error", c.message), 1) << log.text();
    }
}

TEST_F(GuppiHeaderTest, AcceptedVariants) {
    struct Case {
        const char *key;
        const char *value;
        int32_t npol;
        int64_t nbits;
    } cases[] = {
        {"NPOL", "4", 2, 8},  {"NPOL", "3", 2, 8},
        {"NPOL", "1", 1, 8},  {"NBITS", "4", 2, 4}, // passes here; the reader refuses the samples
        {"NBITS", "2", 2, 2},
    };
    // NPOL 4 and 3 are both read as two polarisations and 1 as one; NBITS 4 and 2 are kept as
    // given.
    for (const auto &c : cases) {
        GuppiHeader h;
        ASSERT_TRUE(read_bytes(header_with(c.key, c.value), h)) << c.key << " " << c.value;
        EXPECT_EQ(h.NPOL, c.npol);
        EXPECT_EQ(h.NBITS, c.nbits);
    }
}

// A block far past the end of its file is for the reader to find: a header takes any size that is whole time samples,
// up to the largest a 64-bit number holds, as long as the count of samples fits one too.
TEST_F(GuppiHeaderTest, AnyBlockSizeOfWholeSamplesIsTaken) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> cards;
        int64_t samples_per_channel; // -1: refused
    };
    // One channel, one polarisation and 2-bit samples make the smallest time sample here, so the
    // sample count is twice BLOCSIZE.
    const std::pair<std::string, std::string> one_two_bit_channel[] = {{"NBITS", "2"}, {"NPOL", "1"}, {"OBSNCHAN", "1"}};
    const auto narrow = [&](const char *blocsize) {
        std::vector<std::pair<std::string, std::string>> cards(std::begin(one_two_bit_channel),
                                                               std::end(one_two_bit_channel));
        cards.emplace_back("BLOCSIZE", blocsize);
        return cards;
    };
    // 2^62 / 256 = 2^54 and (2^63 − 256) / 256 = 2^55 − 1; in the narrow cases (2^62 − 1) × 2 =
    // 2^63 − 2 still fits an int64_t, while 2^62 × 2 = 2^63 does not and is refused.
    const Case cases[] = {
        // 64 channels of two 8-bit polarisations: 256 bytes per time sample.
        {{{"BLOCSIZE", "4611686018427387904"}}, int64_t{1} << 54},
        {{{"BLOCSIZE", "9223372036854775552"}}, (int64_t{1} << 55) - 1},
        // One channel of one 2-bit polarisation: two time samples per byte.
        {narrow("4611686018427387903"), std::numeric_limits<int64_t>::max() - 1},
        {narrow("4611686018427387904"), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cards.back().second);
        test::LogCapture log({"GupHead"});
        GuppiHeader h;
        // The read must succeed exactly when the case gives a sample count.
        EXPECT_EQ(read_bytes(header_with(c.cards), h), c.samples_per_channel >= 0);
        if (c.samples_per_channel >= 0) {
            EXPECT_EQ(h.samples_per_channel, c.samples_per_channel);
        } else {
            EXPECT_EQ(log.count("error", "out of range"), 1) << log.text();
        }
    }
}

TEST_F(GuppiHeaderTest, OverlapMustLeaveNewSamples) {
    GuppiHeader h;
    // A 524288-sample block with 512 overlapping samples leaves 523776 new ones per channel.
    ASSERT_TRUE(read_bytes(header_with("OVERLAP", "512"), h));
    EXPECT_EQ(h.block_samples_per_channel, 524288);
    EXPECT_EQ(h.samples_per_channel, 524288 - 512);
    // An overlap as large as the whole block leaves no new samples and is refused, and so is a
    // negative one.
    for (const char *bad : {"524288", "-1"}) {
        test::LogCapture log({"GupHead"});
        GuppiHeader refused;
        EXPECT_FALSE(read_bytes(header_with("OVERLAP", bad), refused));
        EXPECT_EQ(log.count("error", std::string("Invalid overlap ") + bad), 1) << log.text();
    }
}

TEST_F(GuppiHeaderTest, EndsOfFile) {
    struct Case {
        const char *what;
        std::string bytes;
        HeaderReadStatus status;
        const char *log_level;
        const char *log_text;
    } cases[] = {
        {"empty file", "", HeaderReadStatus::END_OF_FILE, "debug", "EOF"},
        {"file ends inside a card", joined(valid_cards()).substr(0, 200), HeaderReadStatus::SHORT_READ, "error",
         "Failed to read 80 bytes of header: 40 bytes of card 2"},
        {"file ends after whole cards without END", joined(valid_cards()).substr(0, 240), HeaderReadStatus::SHORT_READ,
         "error", "Failed to read 80 bytes of header: 0 bytes of card 3"},
    };
    // An empty file is END_OF_FILE, logged only at debug. Cards count from 0: 200 bytes are cards
    // 0 and 1 plus 40 bytes of card 2, and 240 bytes end cleanly after card 2 with no END, so card
    // 3 gets 0 bytes.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log({"GupHead"});
        GuppiHeader h;
        EXPECT_FALSE(read_bytes(c.bytes, h));
        EXPECT_EQ(h.read_status(), c.status);
        EXPECT_EQ(log.count(c.log_level, c.log_text), 1) << log.text();
    }
    test::LogCapture log({"GupHead"});
    GuppiHeader h;
    // A null file pointer is refused before any read.
    EXPECT_FALSE(h.read_header(nullptr, 0));
    EXPECT_EQ(log.count("error", "input file not open!"), 1);
}

TEST_F(GuppiHeaderTest, LaterHeadersKeepEarlierValuesAndFollowTheirOwnBand) {
    // The first header adds an OBSERVER card ahead of the 12 valid ones; the second lists only 5
    // cards and relies on the rest carrying over.
    const std::string first = joined({guppi_card("OBSERVER", "'First'")}) + joined(valid_cards());
    std::vector<std::string> second_cards = {guppi_card("OBSNCHAN", "32"), guppi_card("CHAN_BW", "-1.5"),
                                             guppi_card("BLOCSIZE", "65536"), guppi_card("PKTIDX", "0"),
                                             guppi_card("END", "")};
    const auto path = dir_ / "two.raw";
    // Both headers are written back to back, with no block data between them.
    test::write_file_bytes(path, first + joined(second_cards));
    std::FILE *fp = std::fopen(path.string().c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    GuppiHeader h;
    // 64 channels around 1500 MHz at 2.9296875 MHz spacing: channel 0 sits 31.5 steps below the
    // centre and channel 63 sits 31.5 steps above it.
    ASSERT_TRUE(h.read_header(fp, 0));
    EXPECT_DOUBLE_EQ(h.channel_freq_mhz(0), 1500.0 - 31.5 * 2.9296875);
    EXPECT_DOUBLE_EQ(h.channel_freq_mhz(63), 1500.0 + 31.5 * 2.9296875);
    // Reading again from the same open file picks up at the second header.
    ASSERT_TRUE(h.read_header(fp, 1));
    std::fclose(fp);
    EXPECT_EQ(h.block_index, 1);
    EXPECT_EQ(h.OBSERVER, "First");
    EXPECT_EQ(h.NBITS, 8);
    EXPECT_EQ(h.OBSNCHAN, 32);
    // The second header starts where the first header's END card ended.
    EXPECT_EQ(h.header_start, static_cast<int64_t>(first.size()));
    // 32 channels × 2 polarisations × 2 bytes = 128 bytes per time sample, so 65536 bytes hold 512
    // samples.
    EXPECT_EQ(h.samples_per_channel, 65536 / (32 * 4));
    // The new CHAN_BW is −1.5, so channel 0 now lies 15.5 steps above 1500 MHz and channel 31 lies
    // 15.5 steps below it.
    EXPECT_DOUBLE_EQ(h.channel_freq_mhz(0), 1500.0 + 15.5 * 1.5);
    EXPECT_DOUBLE_EQ(h.channel_freq_mhz(31), 1500.0 - 15.5 * 1.5);
    EXPECT_DOUBLE_EQ(h.channel_freq_mhz(31, -1.0), 1500.0 + 15.5 * 1.5);
}

} // namespace
} // namespace zelvane
