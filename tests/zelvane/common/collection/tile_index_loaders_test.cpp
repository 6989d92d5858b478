/*
 * Checks the readers of spectrogram (.zlm) and IQ (.iqm) tile index files, and the size bounds
 * derived from a collection description. Index records are built in memory with metadatum_copy.
 * They are then written to a temporary file or passed as a byte vector, and read back through
 * loadZLM or loadIQM with a duplicate flag, an optional logger, a byte limit and an expected hash.
 * The file and vector overloads are fed the same bytes and must agree. Given a logger, the vector
 * overloads log an error and return null, while the file overloads, called here without a logger,
 * throw. The last tests tie max_zlm_bytes and max_iqm_bytes to the tile grid that a description
 * implies.
 */
#include "zelvane/common/collection/tile_index_loaders.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include "support/named_pipe.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>

namespace zelvane {
namespace {

// Sends a logger's output into out with only the level name and the message, so tests can compare
// whole log texts such as "error Duplicate metadatum in bytes".
std::shared_ptr<spdlog::logger> capturing_logger(std::ostringstream &out) {
    auto logger = std::make_shared<spdlog::logger>("index_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_pattern("%l %v");
    return logger;
}

// Builds a digest whose bytes count up from seed, wrapping past 255 through the uint8_t cast, so
// records with different seeds carry different digests.
TileDigest digest_of(uint8_t seed) {
    TileDigest digest;
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(seed + i);
    return digest;
}

// One record key in constructor order: for ZelMetadatum these are ti, fi, tz, fz, and for
// IQMetadatum they are ti, fi, fes, ci.
struct Key {
    int64_t ti, fi, tz, fz;
};

// The stored bytes of one spectrogram record per key, each with its own byte range.
std::string zlm_bytes(const std::vector<Key> &keys, uint64_t first_start = 0) {
    std::string bytes;
    // Records get consecutive 10-byte ranges from first_start, each in file 1 with a digest seeded
    // by the low byte of its start: three keys from 0 give the ranges 0..10, 10..20 and 20..30.
    uint64_t start = first_start;
    for (const auto &k : keys) {
        const TileDigest digest = digest_of(static_cast<uint8_t>(start));
        const auto record = metadatum_copy(ZelMetadatum(k.ti, k.fi, k.tz, k.fz, start, 10, 1, digest.data()));
        bytes.append(reinterpret_cast<const char *>(record.data()), record.size());
        start += 10;
    }
    return bytes;
}

std::vector<uint8_t> as_vector(const std::string &bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

TEST(TileIndexFiles, RecordLayoutAndRoundTrip) {
    const TileDigest digest = digest_of(7);
    // The constructor order is key, startByte, sizeBytes, file, digest; stopByte is derived as
    // start plus size, 100 + 50 = 150.
    const ZelMetadatum m(-2, 3, 4, 5, 100, 50, 6, digest.data());
    EXPECT_EQ(m.stopByte, 150u);
    const MetadatumRecord record = metadatum_copy(m);
    // ti = -2 as two's complement, little-endian; startByte and sizeBytes at 32 and 40, file at 48, digest at 56.
    EXPECT_EQ(record[0], 0xfe);
    EXPECT_EQ(record[7], 0xff);
    EXPECT_EQ(record[32], 100);
    EXPECT_EQ(record[40], 50);
    EXPECT_EQ(record[48], 6);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), record.begin() + 56));

    // from_record parses a raw record and returns a pointer; writing that result out again must
    // give back the same bytes.
    const auto back = ZelMetadatum::from_record(record.data());
    EXPECT_EQ(back->to_string(), "ti(-2) fi(3) tz(4) fz(5) startBytes(100) sizeBytes(50) stopByte(150)");
    EXPECT_EQ(back->file, 6u);
    EXPECT_EQ(metadatum_copy(*back), record);

    // A start of 1 << 40 needs more than 32 bits, so the start and stop in the text show that
    // 64-bit offsets survive the round trip.
    const IQMetadatum iq(1, -1, 2, 3, 1ull << 40, 7, 9, digest.data());
    const auto iq_back = IQMetadatum::from_record(metadatum_copy(iq).data());
    EXPECT_EQ(iq_back->to_string(),
              "ti(1) fi(-1) fes(2) ci(3) file(9) startByte(1099511627776) sizeBytes(7) stopByte(1099511627783)");
    EXPECT_EQ(iq_back->key_text(), "ti(1) fi(-1) fes(2) ci(3)");
    EXPECT_EQ(metadatum_copy(*iq_back), metadatum_copy(iq));
    // A metadatum built from a key alone still serves key_text, which prints only the four key
    // fields.
    EXPECT_EQ(ZelMetadatum(1, 2, 3, 4).key_text(), "ti(1) fi(2) tz(3) fz(4)");
}

TEST(TileIndexFiles, SetsOrderByZoomThenTimeThenFrequency) {
    ZelMetadatumSet set;
    for (const Key &k : std::vector<Key>{{0, 0, 1, 0}, {0, 0, 0, 1}, {9, 9, 0, 0}, {-1, 5, 0, 0}, {0, -3, 0, 0}}) {
        set.insert(std::make_shared<ZelMetadatum>(k.ti, k.fi, k.tz, k.fz));
    }
    std::vector<std::string> order;
    for (const auto &m : set)
        order.push_back(m->key_text());
    // Members sort by tz, then fz, then ti. The three keys at zoom (0,0) come first in ti order
    // -1, 0, 9, even though their fi values run 5, -3, 9; fz = 1 follows, and tz = 1 comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"ti(-1) fi(5) tz(0) fz(0)", "ti(0) fi(-3) tz(0) fz(0)",
                                               "ti(9) fi(9) tz(0) fz(0)", "ti(0) fi(0) tz(0) fz(1)",
                                               "ti(0) fi(0) tz(1) fz(0)"}));
    // A key record finds its tile whatever the other members hold.
    EXPECT_EQ(set.count(std::make_shared<ZelMetadatum>(9, 9, 0, 0)), 1u);

    IQMetadatumSet iq;
    for (const Key &k : std::vector<Key>{{0, 0, 1, 0}, {5, 5, 0, 1}, {7, 0, 0, 0}, {0, 8, 0, 0}}) {
        iq.insert(std::make_shared<IQMetadatum>(k.ti, k.fi, k.tz, k.fz));
    }
    std::vector<std::string> iq_order;
    for (const auto &m : iq)
        iq_order.push_back(m->key_text());
    // IQ records sort by fes, then ci, then position: ci = 1 at fes 0 follows both ci = 0 records,
    // and fes = 1 ends the list.
    EXPECT_EQ(iq_order, (std::vector<std::string>{"ti(0) fi(8) fes(0) ci(0)", "ti(7) fi(0) fes(0) ci(0)",
                                                  "ti(5) fi(5) fes(0) ci(1)", "ti(0) fi(0) fes(1) ci(0)"}));
}

TEST(TileIndexFiles, FileRecordsTailAndLimit) {
    test::TempDir dir;
    const auto path = (dir / "a.zlm").string();
    // Three 88-byte records, 264 bytes in all, which is the base of the case sizes below.
    const std::string three = zlm_bytes({{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}});
    struct Case {
        std::string bytes;
        int64_t limit;
        size_t expected;
    };
    // A limit of 0 or -1 reads everything. With a limit of 100, two records load, because only 88
    // bytes have been read when the second one starts; with a limit of 88, reading stops after
    // one.
    const Case cases[] = {
        {"", 0, 0},
        {three.substr(0, 200), 0, 2},         // the last 24 bytes are ignored
        {three + std::string(40, 'x'), 0, 3}, // 88 * 3 + 40
        {three, 100, 2},                      // the limit is tested before each record
        {three, 88, 1},
        {three, -1, 3},
    };
    for (const auto &c : cases) {
        test::write_file_bytes(path, c.bytes);
        // The arguments are path, allow duplicates, logger, byte limit and expected hash; an empty
        // hash skips the check.
        auto set = loadZLM(path, false, nullptr, c.limit, "");
        // An empty or truncated input still yields a set, possibly an empty one, rather than null.
        ASSERT_TRUE(set);
        EXPECT_EQ(set->size(), c.expected) << c.bytes.size() << " bytes, limit " << c.limit;
        auto from_bytes = loadZLM(as_vector(c.bytes), false, nullptr, c.limit, "");
        ASSERT_TRUE(from_bytes);
        EXPECT_EQ(from_bytes->size(), c.expected) << c.bytes.size() << " bytes, limit " << c.limit;
    }
}

TEST(TileIndexFiles, DuplicatesKeepTheFirstOrFail) {
    test::TempDir dir;
    const auto path = (dir / "a.zlm").string();
    // Same key, different byte ranges: 0..10 first, 10..20 second.
    test::write_file_bytes(path, zlm_bytes({{1, 2, 0, 0}, {1, 2, 0, 0}}));
    // Allowing duplicates drops the later record with the same key and keeps the first one, which
    // starts at byte 0.
    auto set = loadZLM(path, true, nullptr, 0, "");
    ASSERT_EQ(set->size(), 1u);
    EXPECT_EQ((*set->begin())->startByte, 0u);
    try {
        // Without that flag the file overload throws, naming the later record before the earlier
        // one it collides with.
        loadZLM(path, false, nullptr, 0, "");
        FAIL() << "duplicate accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Duplicate metadatum in " + path +
                                             ": ti(1) fi(2) tz(0) fz(0) startBytes(10) sizeBytes(10) stopByte(20) vs "
                                             "ti(1) fi(2) tz(0) fz(0) startBytes(0) sizeBytes(10) stopByte(10)");
    }
    const auto iqm = (dir / "a.iqm").string();
    // The same bytes read as IQ records also hold two equal keys, so IQ records take the same 88
    // bytes; the IQ message names only the file.
    test::write_file_bytes(iqm, zlm_bytes({{1, 2, 0, 0}, {1, 2, 0, 0}}));
    EXPECT_EQ(loadIQM(iqm, true, nullptr, 0, "")->size(), 1u);
    try {
        loadIQM(iqm, false, nullptr, 0, "");
        FAIL() << "duplicate accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Duplicate iq metadatum in " + iqm);
    }

    std::ostringstream log;
    const auto logger = capturing_logger(log);
    // With a logger, the vector overloads return null instead of throwing and log at error level,
    // using "bytes" in place of a path.
    const auto bytes = as_vector(zlm_bytes({{1, 2, 0, 0}, {1, 2, 0, 0}}));
    EXPECT_EQ(loadZLM(bytes, true, logger, 0, "")->size(), 1u);
    EXPECT_EQ(loadZLM(bytes, false, logger, 0, ""), nullptr);
    EXPECT_EQ(loadIQM(bytes, false, logger, 0, ""), nullptr);
    EXPECT_EQ(log.str(), "error Duplicate metadatum in bytes\nerror Duplicate iq metadatum in bytes\n");
}

TEST(TileIndexFiles, ExpectedHashChecksTheWholeFile) {
    test::TempDir dir;
    const auto path = (dir / "a.zlm").string();
    const std::string bytes = zlm_bytes({{0, 0, 0, 0}, {1, 0, 0, 0}});
    test::write_file_bytes(path, bytes);
    // The expected hash is the lowercase hex BLAKE3 digest of every byte of the file.
    const std::string hash = blake3_hex(bytes.data(), bytes.size());

    // A limit of 100 reads only two records, yet the hash still covers the whole file. The same
    // hash also passes loadIQM, since the check is on the bytes and not on the record kind.
    EXPECT_EQ(loadZLM(path, false, nullptr, 100, hash)->size(), 2u);
    EXPECT_EQ(loadIQM(path, false, nullptr, 0, hash)->size(), 2u);
    try {
        // Comparison is on exact text, so an uppercase copy of the right hash fails; the message
        // gives the computed hash first and the expected one second.
        loadZLM(path, false, nullptr, 0, upper(hash));
        FAIL() << "upper-case hash accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Hash mismatch for " + path + " during loadZLM. " + hash + " vs " + upper(hash));
    }
    const auto missing = (dir / "missing.iqm").string();
    try {
        // With an expected hash, a missing file reports a mismatch against an empty computed hash
        // instead of an open failure.
        loadIQM(missing, false, nullptr, 0, hash);
        FAIL() << "missing file accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Hash mismatch for " + missing + " during loadIQM.  vs " + hash);
    }
    try {
        // Without a hash, the open itself is what fails.
        loadZLM(missing, false, nullptr, 0, "");
        FAIL() << "missing file accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open " + missing);
    }
    // A folder opens but cannot be read.
    try {
        loadZLM(dir.path().string(), false, nullptr, 0, "");
        FAIL() << "folder accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read " + dir.path().string());
    }

    std::ostringstream log;
    const auto logger = capturing_logger(log);
    EXPECT_EQ(loadZLM(as_vector(bytes), false, logger, 0, hash)->size(), 2u);
    // The vector overloads check the hash too and log a lowercase message; a single extra byte is
    // enough to change the digest.
    EXPECT_EQ(loadZLM(as_vector(bytes), false, logger, 0, upper(hash)), nullptr);
    EXPECT_EQ(loadIQM(as_vector(bytes + "x"), false, logger, 0, hash), nullptr);
    EXPECT_EQ(log.str(),
              "error hash mismatch for bytes during loadZLM\nerror hash mismatch for bytes during loadIQM\n");
    // An empty buffer matches the hash of no bytes and gives an empty set.
    EXPECT_EQ(loadZLM(std::vector<uint8_t>(), false, logger, 0, blake3_hex("", 0))->size(), 0u);
}

// Neither a pipe (which would block the open) nor a link to a device (which never ends) is read.
TEST(TileIndexFiles, WhatIsNoRegularFileIsRefusedAtOnce) {
    test::TempDir dir;
    // Both entries carry the .zlm suffix, so only the kind of file can make the reader refuse
    // them.
    test::NamedPipe pipe(dir / "pipe.zlm");
    std::filesystem::create_symlink("/dev/zero", dir / "device.zlm");
    for (const auto *name : {"pipe.zlm", "device.zlm"}) {
        const std::string path = (dir / name).string();
        const auto outcome = pipe.finish([&] {
            try {
                loadZLM(path, true, nullptr, 0, "");
                return std::string("accepted");
            } catch (const std::runtime_error &e) {
                return std::string(e.what());
            }
        });
        EXPECT_EQ(outcome, "Failed to read " + path) << name;
    }
}

// Makes a description with 32 by 32 tiles whose time bounds start at 1000 and frequency bounds at
// 500, with the given extents and the given deepest zoom levels.
std::shared_ptr<ZLCMetadata> grid_description(double duration, double bandwidth, int64_t max_tz, int64_t max_fz) {
    auto d = make_zlc_metadata({}, true, false, false, 0, 1024, 0, TileSize{32, 32}, 1.0, 1.0);
    d->bounds.time = {1000.0, 1000.0 + duration};
    d->bounds.freq = {500.0, 500.0 + bandwidth};
    d->maxTimeZoom = max_tz;
    d->maxFreqZoom = max_fz;
    return d;
}

// The bound holds every record of a full pyramid over the description's bounds, and not many times more.
TEST(TileIndexFiles, IndexBoundsFollowTheDescription) {
    const auto d = grid_description(100, 50, 6, 5);
    // Counts the cells of every zoom level: at each tz and fz the extents halve, rounded up, plus
    // one edge cell. Level (0,0) gives 101 * 51 = 5151.
    double tiles = 0;
    for (int tz = 0; tz <= 6; ++tz) {
        for (int fz = 0; fz <= 5; ++fz)
            tiles += (std::ceil(100 / std::ldexp(1.0, tz)) + 1) * (std::ceil(50 / std::ldexp(1.0, fz)) + 1);
    }
    // value() reads the optional that max_zlm_bytes returns. The bound must fit 88 bytes per tile
    // and stay within four times that.
    const double zlm = static_cast<double>(max_zlm_bytes(*d).value());
    EXPECT_GE(zlm, 88 * tiles);
    EXPECT_LE(zlm, 4 * 88 * tiles);

    // IQ tiles: the level-0 grid over each channel of each front-end setting.
    d->frontEndSettings = {{{1000, 1050}, {500, 530}, {{500, 510}, {510, 520}, {520, 530}}},
                           {{1050, 1100}, {520, 550}, {{520, 530}, {530, 540}, {540, 550}}}};
    // Six channels in all, three per setting, each counted as 101 by 11 cells.
    const double iq_tiles = 6 * (100 + 1) * (10 + 1);
    const double iqm = static_cast<double>(max_iqm_bytes(*d).value());
    EXPECT_GE(iqm, 88 * iq_tiles);
    EXPECT_LE(iqm, 4 * 88 * iq_tiles);
    // A tenfold longer collection allows about tenfold more.
    EXPECT_GT(max_zlm_bytes(*grid_description(1000, 50, 6, 5)).value(), 8 * max_zlm_bytes(*d).value());
}

TEST(TileIndexFiles, DescriptionsWithoutAUsableGridBoundNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case spoils one member of an otherwise valid description, after which both bounds must
    // come back empty.
    const struct {
        const char *what;
        std::function<void(ZLCMetadata &)> spoil;
    } cases[] = {
        {"time bound not a number", [&](ZLCMetadata &d) { d.bounds.time.max = nan; }},
        {"endless band", [&](ZLCMetadata &d) { d.bounds.freq.max = inf; }},
        {"bounds reversed", [](ZLCMetadata &d) { d.bounds.time.max = d.bounds.time.min - 1; }},
        {"no time grid", [](ZLCMetadata &d) { d.gridSec = 0; }},
        {"negative frequency grid", [](ZLCMetadata &d) { d.gridHz = -1; }},
        {"negative zoom", [](ZLCMetadata &d) { d.maxTimeZoom = -1; }},
        {"absurd zoom", [](ZLCMetadata &d) { d.maxFreqZoom = 63; }},
        {"a grid too fine for any file", [](ZLCMetadata &d) { d.gridSec = 1e-300; }},
    };
    for (const auto &c : cases) {
        // The untouched description must give a bound, so each failure below is due to its one
        // change.
        auto d = grid_description(100, 50, 2, 2);
        ASSERT_TRUE(max_zlm_bytes(*d)) << c.what;
        c.spoil(*d);
        EXPECT_FALSE(max_zlm_bytes(*d)) << c.what;
        EXPECT_FALSE(max_iqm_bytes(*d)) << c.what;
    }
}

} // namespace
} // namespace zelvane
