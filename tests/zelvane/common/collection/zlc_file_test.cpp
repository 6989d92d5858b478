/*
 * Checks that collection description files are read into a ZelCollection, and that broken, hostile
 * or encrypted-without-key ones are refused. build() serializes a ZLCMetadata into the FlatBuffers
 * layout the reader expects. A Shape lets it drop fields, store an odd provider, add a raw field
 * or plant a chosen basename or uuid. Buffers go to parse_zlc_metadata directly, or through a file
 * to load_zlc_file, which also takes an optional key and IV. Each refusal returns null and leaves
 * a warning in a captured log, so the tests compare the log text as well as the result.
 */
#include "zelvane/common/collection/zlc_file.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"
#include "zelvane/zlc_metadata_generated.h"

#include "support/named_pipe.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>

namespace zelvane {
namespace {

// Level info lets the reader's warnings through; the pattern keeps only the level and the message.
std::shared_ptr<spdlog::logger> capturing_logger(std::ostringstream &out) {
    auto logger = std::make_shared<spdlog::logger>("zlc_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::info);
    return logger;
}

// Sets members to values that stand out from the defaults, with two IQ files and two front-end
// settings, the second of which has no channels.
std::shared_ptr<ZLCMetadata> sample_description() {
    auto d = make_zlc_metadata(
        {{"a.raw", "0123456789abcdef0123456789abcdef"}, {"b.raw", "fedcba9876543210fedcba9876543210"}}, true, false,
        true, 5000, 1024, 512, {512, 256}, 2929.6875, 0.5);
    d->provider = Provider::AWS;
    d->description = "Voyager 1";
    d->descriptionImage = {Provider::LOCAL, "bucket", "images/v1.png"};
    d->timestamp = 1700000000;
    d->bounds.time = {1700000000.25, 1700003725.75};
    d->bounds.freq = {8.4e9, 8.4025e9};
    d->bounds.power = {-20.5, 41.0};
    d->maxTimeZoom = 5;
    d->maxFreqZoom = 3;
    d->frontEndSettings = {{{1700000000.25, 1700003725.75}, {8.4e9, 8.4025e9}, {{8.4e9, 8.401e9}, {8.401e9, 8.4025e9}}},
                           {{1, 2}, {3, 4}, {}}};
    d->uiFreqSpanHz = {1000, 2.5e6};
    d->uiTimeSpanSec = {1, 3725.5};
    d->status = "done";
    d->zlmHash = std::string(64, 'a');
    d->iqmHash = std::string(64, 'b');
    d->version = "2.3.0";
    d->uuid = "0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f";
    return d;
}

// Ways to bend a description buffer that the reader must cope with.
struct Shape {
    // When false, uuid, zlm_hash and description each leave their field out of the buffer.
    bool uuid = true;
    bool zlm_hash = true;
    bool description = true;
    int provider_byte = -1; // -1: the description's provider
    // When set, writes a raw 64-bit value into field slot 6 with AddElement, outside the generated
    // adders.
    bool retired_field = false;
    // Stored as given; the reader recomputes the basename and ignores this value.
    std::string basename = "ffffffffffffffffffffffffffffffff";
    // When not empty, this text replaces the description's uuid in the buffer.
    std::string uuid_text;
};

fb::Range range_of(const Range &r) {
    return fb::Range(r.min, r.max);
}

// FlatBuffers does not allow one object to be built while another is open. So every string, vector
// and nested table is created first, and only then is the root table started with
// ZLCMetadataBuilder.
std::vector<uint8_t> build(const ZLCMetadata &d, const Shape &shape = {}) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    std::vector<flatbuffers::Offset<fb::IQFile>> files;
    for (const auto &f : d.iqFiles)
        files.push_back(fb::CreateIQFileDirect(fbb, f.filename.c_str(), f.md5Sum.c_str()));
    const auto iq_files = fbb.CreateVector(files);
    std::vector<flatbuffers::Offset<fb::FrontEndSetting>> settings;
    for (const auto &s : d.frontEndSettings) {
        std::vector<fb::Range> channels;
        for (const auto &c : s.channelsHz)
            channels.push_back(range_of(c));
        const auto time = range_of(s.timeSec);
        const auto freq = range_of(s.freqHz);
        settings.push_back(fb::CreateFrontEndSettingDirect(fbb, &time, &freq, &channels));
    }
    const auto front_ends = fbb.CreateVector(settings);
    const auto image =
        fb::CreateDescriptionImageDirect(fbb, static_cast<fb::Provider>(d.descriptionImage.provider),
                                         d.descriptionImage.bucket.c_str(), d.descriptionImage.key.c_str());
    const auto basename = fbb.CreateString(shape.basename);
    const auto description = fbb.CreateString(d.description);
    const auto status = fbb.CreateString(d.status);
    const auto zlm = fbb.CreateString(d.zlmHash);
    const auto iqm = fbb.CreateString(d.iqmHash);
    const auto version = fbb.CreateString(d.version);
    const auto uuid = fbb.CreateString(shape.uuid_text.empty() ? d.uuid : shape.uuid_text);
    // Bounds, TileSize and Range are structs, stored inline through a pointer rather than as
    // offsets.
    const fb::Bounds bounds(range_of(d.bounds.time), range_of(d.bounds.freq), range_of(d.bounds.power));
    const fb::TileSize tile(d.tileSize.width, d.tileSize.height);
    const auto ui_freq = range_of(d.uiFreqSpanHz);
    const auto ui_time = range_of(d.uiTimeSpanSec);

    fb::ZLCMetadataBuilder b(fbb);
    b.add_provider(
        static_cast<fb::Provider>(shape.provider_byte >= 0 ? shape.provider_byte : static_cast<int>(d.provider)));
    if (shape.retired_field)
        fbb.AddElement<uint64_t>(6, 0xdeadbeef, 0);
    b.add_basename(basename);
    if (shape.description)
        b.add_description(description);
    b.add_descriptionImage(image);
    b.add_iqFiles(iq_files);
    b.add_enableIQ(d.enableIQ);
    b.add_swapIQ(d.swapIQ);
    b.add_invChanOrder(d.invChanOrder);
    b.add_nfft(d.nfft);
    b.add_overlap(d.overlap);
    b.add_timestamp(d.timestamp);
    b.add_bounds(&bounds);
    b.add_maxTimeZoom(d.maxTimeZoom);
    b.add_maxFreqZoom(d.maxFreqZoom);
    b.add_frontEndSettings(front_ends);
    b.add_tileSize(&tile);
    b.add_gridHz(d.gridHz);
    b.add_gridSec(d.gridSec);
    b.add_uiFreqSpanHz(&ui_freq);
    b.add_uiTimeSpanSec(&ui_time);
    b.add_status(status);
    if (shape.zlm_hash)
        b.add_zlmHash(zlm);
    b.add_iqmHash(iqm);
    b.add_version(version);
    if (shape.uuid)
        b.add_uuid(uuid);
    b.add_limitNumFFTs(d.limitNumFFTs);
    // Finish writes the root offset; the returned vector copies the finished bytes out of the
    // builder.
    fbb.Finish(b.Finish());
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

void write(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
    test::write_file_bytes(path, std::string(bytes.begin(), bytes.end()));
}

TEST(ZlcFile, PlainFileReadsBackEveryMember) {
    test::TempDir dir;
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const auto d = sample_description();
    write(dir / "c.zlc", build(*d));

    // A file loaded without a key and IV is read as plain bytes.
    const auto collection = load_zlc_file((dir / "c.zlc").string(), logger);
    ASSERT_TRUE(collection) << log.str();
    const ZLCMetadata &r = *collection->metadata;
    EXPECT_EQ(collection->uuid, d->uuid);
    EXPECT_EQ(collection->version, 2);
    EXPECT_EQ(r.basename, d->basename); // recomputed, the stored one is ignored
    EXPECT_EQ(r.provider, Provider::AWS);
    EXPECT_EQ(r.description, "Voyager 1");
    EXPECT_EQ(r.descriptionImage.provider, Provider::LOCAL);
    EXPECT_EQ(r.descriptionImage.key, "images/v1.png");
    ASSERT_EQ(r.iqFiles.size(), 2u);
    EXPECT_EQ(r.iqFiles[1].filename, "b.raw");
    EXPECT_EQ(r.iqFiles[1].md5Sum, d->iqFiles[1].md5Sum);
    EXPECT_TRUE(r.enableIQ);
    EXPECT_FALSE(r.swapIQ);
    EXPECT_TRUE(r.invChanOrder);
    EXPECT_EQ(r.limitNumFFTs, 5000u);
    EXPECT_EQ(r.nfft, 1024u);
    EXPECT_EQ(r.overlap, 512u);
    EXPECT_EQ(r.timestamp, 1700000000);
    EXPECT_TRUE(r.bounds.identical(d->bounds));
    // These are derived on load: the start text from timestamp in UTC, and the bandwidth text from
    // 8.4025e9 - 8.4e9 = 2.5e6 Hz.
    EXPECT_EQ(r.startDateTimeText, "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(r.bandwidthText, "2.500 MHz");
    EXPECT_EQ(r.maxTimeZoom, 5);
    EXPECT_EQ(r.maxFreqZoom, 3);
    ASSERT_EQ(r.frontEndSettings.size(), 2u);
    ASSERT_EQ(r.frontEndSettings[0].channelsHz.size(), 2u);
    EXPECT_EQ(r.frontEndSettings[0].channelsHz[1].max, 8.4025e9);
    // An empty channel list must come back empty.
    EXPECT_TRUE(r.frontEndSettings[1].channelsHz.empty());
    EXPECT_EQ(r.tileSize.width, 512);
    EXPECT_EQ(r.tileSize.height, 256);
    EXPECT_EQ(r.gridHz, 2929.6875);
    EXPECT_EQ(r.gridSec, 0.5);
    EXPECT_EQ(r.uiTimeSpanSec.max, 3725.5);
    EXPECT_EQ(r.status, "done");
    EXPECT_EQ(r.zlmHash, d->zlmHash);
    EXPECT_EQ(r.iqmHash, d->iqmHash);
    EXPECT_EQ(r.version, "2.3.0");
    EXPECT_EQ(r.encryption_key, CollectionKey{});
}

TEST(ZlcFile, EncryptedFileReadsOnlyWithItsKey) {
    test::TempDir dir;
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    // Fixed keys: a random wrong key gives valid padding about once in 256 runs, which logs another text.
    CollectionKey key;
    CollectionIV iv;
    key.fill(0x5a);
    iv.fill(0x3c);
    std::vector<uint8_t> sealed;
    // The plain buffer is sealed with the fixed key and IV, and the sealed bytes are written as
    // the file.
    ASSERT_TRUE(encrypt_buffer(build(*sample_description()), key.data(), iv.data(), sealed, logger));
    const auto path = (dir / "c.zlc").string();
    write(path, sealed);

    const auto opened = load_zlc_file(path, logger, key, iv);
    ASSERT_TRUE(opened) << log.str();
    EXPECT_EQ(opened->metadata->description, "Voyager 1");
    // The key and IV used to open the file are kept on the description.
    EXPECT_EQ(opened->metadata->encryption_key, key);
    EXPECT_EQ(opened->metadata->encryption_iv, iv);

    CollectionKey wrong = key;
    // Flipping one bit of the key is enough to make decryption fail.
    wrong[0] ^= 1;
    log.str("");
    EXPECT_EQ(load_zlc_file(path, logger, wrong, iv), nullptr);
    EXPECT_EQ(log.str(), "warning Failed to decrypt " + path + "\n");
    log.str("");
    // Without a key, the ciphertext is parsed as a plain buffer and fails FlatBuffers
    // verification, which logs two warnings.
    EXPECT_EQ(load_zlc_file(path, logger), nullptr); // read as plain
    EXPECT_EQ(log.str(),
              "warning Could not verify ZLCMetadata\nwarning Failed to parse ZLCMetadata from " + path + "\n");
}

TEST(ZlcFile, AbsentAndOddFields) {
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const auto d = sample_description();

    Shape unknown_provider;
    unknown_provider.provider_byte = 3;
    // Provider 3 has no known value and maps to UNKNOWN rather than failing the parse.
    EXPECT_EQ(parse_zlc_metadata(build(*d, unknown_provider), logger)->provider, Provider::UNKNOWN);
    Shape mock;
    mock.provider_byte = 0; // default, so not stored
    EXPECT_EQ(parse_zlc_metadata(build(*d, mock), logger)->provider, Provider::MOCK);

    Shape no_uuid;
    no_uuid.uuid = false;
    const auto bytes = build(*d, no_uuid);
    // A buffer without a uuid gets a fresh one on every parse, so two parses of the same bytes
    // differ.
    const auto first = parse_zlc_metadata(bytes, logger);
    const auto second = parse_zlc_metadata(bytes, logger);
    EXPECT_TRUE(is_uuid_text(first->uuid));
    EXPECT_NE(first->uuid, second->uuid);

    Shape no_hash;
    no_hash.zlm_hash = false;
    // An absent hash reads back as an empty string.
    EXPECT_EQ(parse_zlc_metadata(build(*d, no_hash), logger)->zlmHash, "");

    Shape retired;
    retired.retired_field = true;
    const auto with_retired = parse_zlc_metadata(build(*d, retired), logger);
    ASSERT_TRUE(with_retired);
    EXPECT_EQ(with_retired->description, d->description);
    // The extra field is passed over without any warning.
    EXPECT_TRUE(log.str().empty()) << log.str();

    // A description the reader cannot fill, and a uuid that could be used to walk a path, are refused.
    Shape no_description;
    no_description.description = false;
    EXPECT_EQ(parse_zlc_metadata(build(*d, no_description), logger), nullptr);
    Shape bad_uuid;
    bad_uuid.uuid_text = "../../../etc/passwd";
    // A missing description gives the plain verification warning, while a bad uuid adds its own
    // reason after the same prefix.
    EXPECT_EQ(parse_zlc_metadata(build(*d, bad_uuid), logger), nullptr);
    EXPECT_EQ(log.str(),
              "warning Could not verify ZLCMetadata\nwarning Could not verify ZLCMetadata: malformed uuid\n");
}

// A NaN never equals itself: a view of such an extent would be requested again and again. Such descriptions are
// refused by name, whichever number it is.
TEST(ZlcFile, ExtentsGridsAndSpansThatAreNotFiniteAreRefused) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::function<void(ZLCMetadata &)> bend;
        const char *field;
    };
    // Exactly one member is bent per case, so the first non-finite field is that member. Its name
    // gives the path down to it, with indices for front-end settings and channels.
    const Case cases[] = {
        {[](ZLCMetadata &d) { d.bounds.time.min = nan; }, "bounds.time.min"},
        {[](ZLCMetadata &d) { d.bounds.time.max = inf; }, "bounds.time.max"},
        {[](ZLCMetadata &d) { d.bounds.freq.min = -inf; }, "bounds.freq.min"},
        {[](ZLCMetadata &d) { d.bounds.freq.max = nan; }, "bounds.freq.max"},
        {[](ZLCMetadata &d) { d.bounds.power.min = nan; }, "bounds.power.min"},
        {[](ZLCMetadata &d) { d.bounds.power.max = inf; }, "bounds.power.max"},
        {[](ZLCMetadata &d) { d.uiFreqSpanHz.max = nan; }, "uiFreqSpanHz.max"},
        {[](ZLCMetadata &d) { d.uiTimeSpanSec.min = nan; }, "uiTimeSpanSec.min"},
        {[](ZLCMetadata &d) { d.gridHz = nan; }, "gridHz"},
        {[](ZLCMetadata &d) { d.gridSec = inf; }, "gridSec"},
        {[](ZLCMetadata &d) { d.frontEndSettings[0].timeSec.max = nan; }, "frontEndSettings[0].timeSec.max"},
        {[](ZLCMetadata &d) { d.frontEndSettings[1].freqHz.min = nan; }, "frontEndSettings[1].freqHz.min"},
        {[](ZLCMetadata &d) { d.frontEndSettings[0].channelsHz[1].max = inf; },
         "frontEndSettings[0].channelsHz[1].max"},
    };
    for (const auto &c : cases) {
        std::ostringstream log;
        const auto logger = capturing_logger(log);
        auto d = sample_description();
        c.bend(*d);
        // The name the helper returns is the one the warning must carry.
        EXPECT_EQ(c.field, first_non_finite_field(*d));
        EXPECT_EQ(parse_zlc_metadata(build(*d), logger), nullptr) << c.field;
        EXPECT_EQ(log.str(),
                  "warning Could not verify ZLCMetadata: " + std::string(c.field) + " is not a finite number\n");
    }
    // The unbent sample gives an empty name.
    EXPECT_EQ("", first_non_finite_field(*sample_description()));
}

TEST(ZlcFile, DamagedBuffersAreRefusedWithoutCrashing) {
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const std::vector<uint8_t> good = build(*sample_description());
    ASSERT_TRUE(parse_zlc_metadata(good, logger));

    EXPECT_EQ(parse_zlc_metadata(std::vector<uint8_t>(good.begin(), good.begin() + 11), logger), nullptr);
    std::vector<uint8_t> zero_root = good;
    // The first four bytes are the little-endian root table offset. Zero points the root at the
    // offset itself, and 0x7f in the top byte points over two billion bytes past the end.
    zero_root[0] = zero_root[1] = zero_root[2] = zero_root[3] = 0;
    EXPECT_EQ(parse_zlc_metadata(zero_root, logger), nullptr);
    std::vector<uint8_t> far_root = good;
    far_root[3] = 0x7f;
    EXPECT_EQ(parse_zlc_metadata(far_root, logger), nullptr);

    // Every truncation into the content is refused (the last bytes are alignment padding); every single-byte
    // corruption is survived (some still parse).
    for (size_t size = 0; size + 4 <= good.size(); ++size) {
        EXPECT_EQ(parse_zlc_metadata(std::vector<uint8_t>(good.begin(), good.begin() + size), logger), nullptr) << size;
    }
    for (size_t i = 0; i < good.size(); ++i) {
        // Each byte in turn is XORed with 0xa5; the result is not checked, only that parsing
        // returns.
        std::vector<uint8_t> bent = good;
        bent[i] ^= 0xa5;
        parse_zlc_metadata(bent, logger);
    }
}

TEST(ZlcFile, UnreadableFiles) {
    test::TempDir dir;
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    const auto missing = (dir / "missing.zlc").string();
    const auto empty = (dir / "empty.zlc").string();
    // Zero bytes are a separate case from a missing file, with a warning of their own.
    test::write_file_bytes(empty, "");
    EXPECT_EQ(load_zlc_file(missing, logger), nullptr);
    EXPECT_EQ(load_zlc_file(empty, logger), nullptr);
    EXPECT_EQ(log.str(), "warning Failed to open " + missing + " for reading\nwarning File " + empty + " is empty\n");

    // A folder opens for reading, and seeking to its end can report an absurd size.
    const auto folder = (dir / "folder.zlc").string();
    std::filesystem::create_directory(folder);
    log.str("");
    std::shared_ptr<ZelCollection> opened;
    // Whatever the size query gives for a folder, the load must return null without throwing and
    // name the size as the failure.
    ASSERT_NO_THROW(opened = load_zlc_file(folder, logger));
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(log.str(), "warning Failed to get size of " + folder + "\n");
}

// What can be no description is refused before a byte of it is read: a pipe (which would block the reader), a link
// (which could lead anywhere), a file far larger than a description.
TEST(ZlcFile, HostileFilesAreRefusedBeforeReading) {
    test::TempDir dir;
    std::ostringstream log;
    const auto logger = capturing_logger(log);
    test::NamedPipe pipe(dir / "pipe.zlc");
    std::filesystem::create_symlink("/dev/zero", dir / "device.zlc");
    test::write_file_bytes(dir / "huge.zlc", "");
    // resize_file extends the empty file to 6 << 30 = 6442450944 bytes without the test writing
    // them, so the refusal rests on the size alone.
    std::filesystem::resize_file(dir / "huge.zlc", 6ULL << 30);
    const std::string huge = (dir / "huge.zlc").string();
    const struct {
        const char *name;
        std::string line;
    } cases[] = {
        {"pipe.zlc", "warning Failed to get size of " + (dir / "pipe.zlc").string() + "\n"},
        {"device.zlc", "warning Failed to get size of " + (dir / "device.zlc").string() + "\n"},
        {"huge.zlc", "warning " + huge +
                         " holds 6442450944 bytes, more than the 16777216 bytes that such a file can "
                         "hold\n"},
    };
    for (const auto &c : cases) {
        log.str("");
        const std::string path = (dir / c.name).string();
        // The pipe and the link to /dev/zero both fail at the size step, before any byte is read.
        EXPECT_EQ(pipe.finish([&] { return load_zlc_file(path, logger); }), nullptr) << c.name;
        EXPECT_EQ(log.str(), c.line);
    }
}

} // namespace
} // namespace zelvane
