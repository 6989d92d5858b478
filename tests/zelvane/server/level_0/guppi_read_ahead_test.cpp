// Reading a raw block ahead: the samples of the range asked for, decoded as the reader decodes them, and nothing for a
// range that was not read or could not be read whole.
#include "zelvane/server/level_0/guppi_read_ahead.h"

#include <gtest/gtest.h>

#include <complex>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zelvane/server/level_0/guppi_reader.h"

namespace zelvane {
namespace {

using test::SyntheticGuppiConfig;
using test::SyntheticGuppiWriter;

class GuppiReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_engine_loggers(); }

    // Four channels of 196608 samples: two channels of 8-bit samples are one and a half pieces.
    static SyntheticGuppiConfig config(int nbits) {
        SyntheticGuppiConfig c;
        c.nbits = nbits;
        c.nchan = 4;
        c.samples_per_block = 196608;
        c.tones = {{1, 125e3, 40.0, -1, 0.3}};
        c.noise_rms = 3.0;
        return c;
    }

    // Where channels [first, first + count) of block `block` of a file of `writer`'s blocks lie.
    static GuppiReadAhead::Range range(const SyntheticGuppiWriter &writer, const std::string &path, int64_t block,
                                       int64_t first, int64_t count) {
        const auto header = static_cast<int64_t>(writer.header_bytes(0).size());
        const int64_t channel_bytes = writer.block_bytes() / writer.config().nchan;
        return {path, 0, block * (header + writer.block_bytes()) + header + first * channel_bytes,
                count * channel_bytes, static_cast<int>(writer.config().nbits)};
    }

    // The samples of channels [first, first + count) of block `block` as the reader decodes them itself.
    static std::vector<std::complex<float>> read_by_reader(const std::string &path, bool swap, int64_t block,
                                                           int64_t first, int64_t count) {
        GuppiReader reader(path, swap, false);
        for (int64_t b = 0; b < block; ++b) {
            EXPECT_TRUE(reader.advance_block(false, 0, 0));
        }
        EXPECT_TRUE(reader.advance_block(true, first, count));
        return reader.get_block_ptr()->data;
    }

    test::TempDir dir_;
};

TEST_F(GuppiReadAheadTest, DecodesTheRangeAsTheReaderDoes) {
    struct Case {
        int nbits;
        bool swap;
        int64_t block;
        int64_t first;
        int64_t count;
    };
    const Case cases[] = {
        {8, false, 1, 1, 2}, // a piece and a half
        {8, true, 0, 0, 4},  // three pieces, real and imaginary parts exchanged
        {2, false, 1, 3, 1},
        {2, true, 0, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nbits << " bits, block " << c.block << ", channels " << c.first << "+"
                                        << c.count << (c.swap ? ", swapped" : ""));
        const SyntheticGuppiWriter writer(config(c.nbits));
        const std::string path = (dir_.path() / "blocks.raw").string();
        writer.write_file(path, writer.contiguous_blocks(0, 2));
        const auto expected = read_by_reader(path, c.swap, c.block, c.first, c.count);

        GuppiReadAhead ahead(c.swap);
        const GuppiReadAhead::Range wanted = range(writer, path, c.block, c.first, c.count);
        ahead.start(wanted);
        ASSERT_TRUE(ahead.ready(wanted));
        std::vector<std::complex<float>> data(3, {7.0f, 7.0f});
        ahead.take(data);
        EXPECT_TRUE(data == expected);
    }
}

TEST_F(GuppiReadAheadTest, OnlyARangeReadWholeIsReady) {
    const SyntheticGuppiWriter writer(config(8));
    const std::string path = (dir_.path() / "blocks.raw").string();
    writer.write_file(path, writer.contiguous_blocks(0, 2));
    const GuppiReadAhead::Range block1 = range(writer, path, 1, 0, 4);
    struct Case {
        const char *name;
        GuppiReadAhead::Range started;
        GuppiReadAhead::Range asked;
        bool ready;
    };
    GuppiReadAhead::Range later = block1;
    later.offset += 2;
    GuppiReadAhead::Range other_file = block1;
    other_file.file_index = 1;
    GuppiReadAhead::Range two_bit = block1;
    two_bit.nbits = 2;
    GuppiReadAhead::Range shorter = block1;
    shorter.bytes -= 2;
    GuppiReadAhead::Range past_the_end = block1;
    past_the_end.offset += 2;
    GuppiReadAhead::Range missing = block1;
    missing.path = (dir_.path() / "nope.raw").string();
    const Case cases[] = {
        {"the range read", block1, block1, true},
        {"another offset", block1, later, false},
        {"another file", block1, other_file, false},
        {"other samples", block1, two_bit, false},
        {"fewer bytes", block1, shorter, false},
        {"bytes past the end of the file", past_the_end, past_the_end, false},
        {"a file that cannot be opened", missing, missing, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuppiReadAhead ahead(false);
        ahead.start(c.started);
        EXPECT_EQ(ahead.ready(c.asked), c.ready);
        if (!c.ready) {
            // A read that was not what was asked for is given up: it is not ready later either.
            EXPECT_FALSE(ahead.ready(c.started));
        }
        // And the read-ahead goes on reading.
        ahead.start(block1);
        EXPECT_TRUE(ahead.ready(block1));
    }
}

TEST_F(GuppiReadAheadTest, AFileMissingAtOneReadIsOpenedAtTheNext) {
    const SyntheticGuppiWriter writer(config(8));
    const std::string path = (dir_.path() / "late.raw").string();
    const GuppiReadAhead::Range block0 = range(writer, path, 0, 2, 1);
    GuppiReadAhead ahead(false);
    ahead.start(block0);
    EXPECT_FALSE(ahead.ready(block0));
    writer.write_file(path, writer.contiguous_blocks(0, 1));
    ahead.start(block0);
    ASSERT_TRUE(ahead.ready(block0));
    std::vector<std::complex<float>> data;
    ahead.take(data);
    EXPECT_TRUE(data == read_by_reader(path, false, 0, 2, 1));
}

TEST_F(GuppiReadAheadTest, EachReadTakesThePlaceOfTheOneBefore) {
    const SyntheticGuppiWriter writer(config(8));
    const std::string first = (dir_.path() / "first.raw").string();
    const std::string second = (dir_.path() / "second.raw").string();
    writer.write_file(first, writer.contiguous_blocks(0, 2));
    writer.write_file(second, writer.contiguous_blocks(2 * 196608, 2));
    GuppiReadAhead ahead(false);
    std::vector<std::complex<float>> data;
    // Files and blocks in any order, a read given up before it was taken among them; the storage handed back in each
    // exchange holds the next read.
    struct Step {
        const std::string *path;
        uint64_t file_index;
        int64_t block;
        bool taken;
    };
    const Step steps[] = {{&first, 0, 1, true}, {&second, 1, 0, false}, {&second, 1, 1, true}, {&first, 0, 0, true}};
    for (const Step &s : steps) {
        GuppiReadAhead::Range r = range(writer, *s.path, s.block, 1, 2);
        r.file_index = s.file_index;
        ahead.start(r);
        if (!s.taken) {
            continue;
        }
        ASSERT_TRUE(ahead.ready(r));
        ahead.take(data);
        EXPECT_TRUE(data == read_by_reader(*s.path, false, s.block, 1, 2)) << *s.path << " block " << s.block;
    }
    // A read left running is given up when the read-ahead goes.
    ahead.start(range(writer, first, 0, 0, 4));
}

TEST_F(GuppiReadAheadTest, ASampleReadFromAnotherFileThanTheReadersIsNotTaken) {
    const SyntheticGuppiWriter writer(config(8));
    const std::string path = (dir_.path() / "replaced.raw").string();
    const std::string other = (dir_.path() / "other.raw").string();
    writer.write_file(path, writer.contiguous_blocks(0, 1));
    writer.write_file(other, writer.contiguous_blocks(0, 1));
    const GuppiReadAhead::Range block0 = range(writer, path, 0, 1, 2);
    const struct {
        const std::string *reader_file;
        bool ready;
    } cases[] = {{&path, true}, {&other, false}, {&path, true}};
    GuppiReadAhead ahead(false);
    for (const auto &c : cases) {
        const int fd = ::open(c.reader_file->c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ahead.start(block0);
        EXPECT_EQ(ahead.ready(block0, fd), c.ready) << *c.reader_file;
        ::close(fd);
    }
    // A read given up before it was asked for is not ready.
    ahead.start(block0);
    ahead.cancel();
    EXPECT_FALSE(ahead.ready(block0));
}

} // namespace
} // namespace zelvane
