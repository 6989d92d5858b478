// The ".zlc" buffer and its writing, in clear and encrypted, including writes that fail.
#include "zelvane/server/engine/collection_description_writer.h"

#include "support/capture_logger.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/engine_file_names.h"
#include "zelvane/zlc_metadata_generated.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<ZLCMetadata> keyed_collection() {
    // Positional flags give enableIQ and invChanOrder true and swapIQ false, as the buffer test
    // checks.
    auto c = make_zlc_metadata({{"guppi_0001.raw", "00112233445566778899aabbccddeeff"}}, true, false, true, 0, 1024,
                               512, TileSize{256, 128}, 3000.0, 1.5);
    EXPECT_TRUE(generate_key_iv(c->encryption_key.data(), c->encryption_iv.data()));
    return c;
}

// Every member is set to a non-default value so that each one must show up in the buffer or the
// map.
std::shared_ptr<ZLCMetadata> full_collection() {
    auto c = keyed_collection();
    c->provider = Provider::AWS;
    c->description = "Voyager 1 carrier";
    // The image is set here, but build_zlc_flatbuffer leaves it out.
    c->descriptionImage = {Provider::AWS, "bucket", "image.png"};
    c->timestamp = 1700000000;
    c->bounds = zelvane_plugins::PortalBounds(10.0, 20.0, 8.4e9, 8.5e9, -30.0, 12.5);
    c->maxTimeZoom = 4;
    c->maxFreqZoom = 7;
    c->frontEndSettings = {{{10.0, 20.0}, {8.4e9, 8.5e9}, {{8.40e9, 8.45e9}, {8.45e9, 8.5e9}}},
                           {{20.0, 30.0}, {1.0, 2.0}, {}}};
    c->uiFreqSpanHz = {100.0, 1e6};
    c->uiTimeSpanSec = {0.5, 60.0};
    c->status = "prepared";
    c->zlmHash = std::string(64, 'a');
    c->iqmHash = std::string(64, 'b');
    // The member's version differs from the one the buffer writes, so the test can tell which one
    // is used.
    c->version = "0.9.0";
    c->uuid = "01234567-89ab-cdef-0123-456789abcdef";
    c->limitNumFFTs = 5000;
    return c;
}

// Generated tables hide their base; the stored layout is what the test is about.
bool stored(const void *table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table *>(table)->CheckField(field);
}

const fb::ZLCMetadata *parse(const std::vector<uint8_t> &buffer) {
    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    // EXPECT rather than ASSERT so a verification failure is reported, while the function still
    // returns the root.
    EXPECT_TRUE(fb::VerifyZLCMetadataBuffer(verifier));
    return fb::GetZLCMetadata(buffer.data());
}

TEST(CollectionDescriptionWriterTest, BufferCarriesEveryFieldWithProviderLocalAndOurVersion) {
    const auto c = full_collection();
    const std::vector<uint8_t> buffer = build_zlc_flatbuffer(*c);
    const fb::ZLCMetadata *z = parse(buffer);
    // AWS as the member's provider is written as LOCAL in the buffer.
    EXPECT_EQ(z->provider(), fb::Provider::LOCAL);
    EXPECT_EQ(z->basename()->str(), c->basename);
    EXPECT_EQ(z->description()->str(), "Voyager 1 carrier");
    EXPECT_EQ(z->descriptionImage(), nullptr);
    ASSERT_EQ(z->iqFiles()->size(), 1u);
    EXPECT_EQ(z->iqFiles()->Get(0)->filename()->str(), "guppi_0001.raw");
    EXPECT_EQ(z->iqFiles()->Get(0)->md5Sum()->str(), "00112233445566778899aabbccddeeff");
    EXPECT_TRUE(z->enableIQ());
    EXPECT_FALSE(z->swapIQ());
    EXPECT_TRUE(z->invChanOrder());
    EXPECT_EQ(z->nfft(), 1024u);
    EXPECT_EQ(z->overlap(), 512u);
    EXPECT_EQ(z->timestamp(), 1700000000);
    // The bounds arguments are time min and max, frequency min and max, then power min and max.
    EXPECT_EQ(z->bounds()->time().min(), 10.0);
    EXPECT_EQ(z->bounds()->freq().max(), 8.5e9);
    EXPECT_EQ(z->bounds()->power().min(), -30.0);
    EXPECT_EQ(z->bounds()->power().max(), 12.5);
    EXPECT_EQ(z->maxTimeZoom(), 4);
    EXPECT_EQ(z->maxFreqZoom(), 7);
    ASSERT_EQ(z->frontEndSettings()->size(), 2u);
    const auto *fes = z->frontEndSettings()->Get(0);
    EXPECT_EQ(fes->timeSec()->max(), 20.0);
    EXPECT_EQ(fes->freqHz()->min(), 8.4e9);
    ASSERT_EQ(fes->channelsHz()->size(), 2u);
    EXPECT_EQ(fes->channelsHz()->Get(1)->min(), 8.45e9);
    ASSERT_NE(z->frontEndSettings()->Get(1)->channelsHz(), nullptr) << "an empty channel list is still stored";
    EXPECT_EQ(z->frontEndSettings()->Get(1)->channelsHz()->size(), 0u);
    EXPECT_EQ(z->tileSize()->width(), 256);
    EXPECT_EQ(z->tileSize()->height(), 128);
    EXPECT_EQ(z->gridHz(), 3000.0);
    EXPECT_EQ(z->gridSec(), 1.5);
    EXPECT_EQ(z->uiFreqSpanHz()->max(), 1e6);
    EXPECT_EQ(z->uiTimeSpanSec()->min(), 0.5);
    EXPECT_EQ(z->status()->str(), "prepared");
    EXPECT_EQ(z->zlmHash()->str(), c->zlmHash);
    EXPECT_EQ(z->iqmHash()->str(), c->iqmHash);
    EXPECT_EQ(z->version()->str(), "2.3.0") << "the member's own version is not written";
    EXPECT_EQ(z->uuid()->str(), c->uuid);
    EXPECT_EQ(z->limitNumFFTs(), 5000u);
}

TEST(CollectionDescriptionWriterTest, DefaultValuesAreLeftOutButStructsAndListsAreAlwaysThere) {
    // Everything zero, false or empty, so every scalar sits at its flatbuffer default.
    auto c = make_zlc_metadata({}, false, false, false, 0, 0, 0, TileSize{}, 0.0, 0.0);
    c->provider = Provider::UNKNOWN;
    const std::vector<uint8_t> buffer = build_zlc_flatbuffer(*c);
    const fb::ZLCMetadata *z = parse(buffer);
    for (const auto field :
         {fb::ZLCMetadata::VT_ENABLEIQ, fb::ZLCMetadata::VT_SWAPIQ, fb::ZLCMetadata::VT_INVCHANORDER,
          fb::ZLCMetadata::VT_NFFT, fb::ZLCMetadata::VT_OVERLAP, fb::ZLCMetadata::VT_TIMESTAMP,
          fb::ZLCMetadata::VT_MAXTIMEZOOM, fb::ZLCMetadata::VT_MAXFREQZOOM, fb::ZLCMetadata::VT_GRIDHZ,
          fb::ZLCMetadata::VT_GRIDSEC, fb::ZLCMetadata::VT_LIMITNUMFFTS, fb::ZLCMetadata::VT_DESCRIPTIONIMAGE}) {
        // Scalars equal to their defaults get no vtable entry, and an absent image is not written
        // at all.
        EXPECT_FALSE(stored(z, field)) << "field at vtable offset " << field;
    }
    EXPECT_EQ(z->provider(), fb::Provider::LOCAL) << "an unknown provider is written as LOCAL";
    EXPECT_EQ(z->nfft(), 0u);
    // The file list is written even when empty, so readers get an empty vector rather than null.
    ASSERT_NE(z->iqFiles(), nullptr);
    EXPECT_EQ(z->iqFiles()->size(), 0u);
    ASSERT_NE(z->frontEndSettings(), nullptr);
    EXPECT_EQ(z->frontEndSettings()->size(), 0u);
    for (const auto field :
         {fb::ZLCMetadata::VT_BOUNDS, fb::ZLCMetadata::VT_TILESIZE, fb::ZLCMetadata::VT_UIFREQSPANHZ,
          fb::ZLCMetadata::VT_UITIMESPANSEC, fb::ZLCMetadata::VT_DESCRIPTION, fb::ZLCMetadata::VT_STATUS,
          fb::ZLCMetadata::VT_ZLMHASH, fb::ZLCMetadata::VT_IQMHASH, fb::ZLCMetadata::VT_UUID}) {
        // Structs and strings are always written, even when zero or empty.
        EXPECT_TRUE(stored(z, field)) << "field at vtable offset " << field;
    }
}

TEST(CollectionDescriptionWriterTest, SameDescriptionGivesByteIdenticalFiles) {
    test::TempDir tmp;
    test::CaptureLogger log;
    const auto c = full_collection();
    const std::string dir = (tmp / "new" / "prep").string(); // made on the way
    // Written in clear, so the stored file must be the built buffer itself.
    ASSERT_TRUE(write_collection_details(dir, c, log.logger(), false));
    const std::string first = test::read_file_bytes(zlc_path(dir, c->basename));
    ASSERT_TRUE(write_collection_details(dir, c, log.logger(), false));
    const std::string second = test::read_file_bytes(zlc_path(dir, c->basename));
    const std::vector<uint8_t> buffer = build_zlc_flatbuffer(*c);
    EXPECT_EQ(first, second);
    // Two writes of the same description give identical files, and both equal the clear buffer.
    EXPECT_EQ(first, std::string(buffer.begin(), buffer.end()));
    EXPECT_TRUE(log.contains("[info] Writing collection details to " + zlc_path(dir, c->basename)));
    EXPECT_FALSE(fs::exists(zlc_path(dir, c->basename) + ".tmp"));
}

TEST(CollectionDescriptionWriterTest, EncryptedFileReadsBackOnlyWithItsKey) {
    test::TempDir tmp;
    test::CaptureLogger log;
    const auto c = full_collection();
    ASSERT_TRUE(write_collection_details(tmp.path().string(), c, log.logger(), true));
    const std::string stored = test::read_file_bytes(zlc_path(tmp.path().string(), c->basename));
    const std::vector<uint8_t> clear = build_zlc_flatbuffer(*c);
    EXPECT_EQ(stored.size() % 16, 0u);
    // The padding adds 1 to 16 bytes to the clear size: a 1000-byte buffer stores as 1008 bytes,
    // and a 1008-byte buffer stores as 1024.
    EXPECT_GE(stored.size(), clear.size() + 1);
    EXPECT_LE(stored.size(), clear.size() + 16);

    const std::vector<uint8_t> cipher(stored.begin(), stored.end());
    std::vector<uint8_t> plain;
    ASSERT_TRUE(aes256cbc_decrypt(cipher, c->encryption_key.data(), c->encryption_iv.data(), plain, log.logger()));
    EXPECT_EQ(plain, clear);

    auto other = keyed_collection();
    std::vector<uint8_t> wrong;
    const bool decrypted =
        aes256cbc_decrypt(cipher, other->encryption_key.data(), other->encryption_iv.data(), wrong, log.logger());
    // With a wrong key, decryption may fail on the padding or succeed with different bytes; both
    // are accepted.
    EXPECT_TRUE(!decrypted || wrong != clear);
}

TEST(CollectionDescriptionWriterTest, FailedWriteKeepsThePreviousFileAndSaysSo) {
    test::TempDir tmp;
    const std::string dir = tmp.path().string();
    const auto c = full_collection();
    test::CaptureLogger setup;
    ASSERT_TRUE(write_collection_details(dir, c, setup.logger(), true));
    const std::string path = zlc_path(dir, c->basename);
    const std::string before = test::read_file_bytes(path);
    // Changing the status means any write that got through would differ from `before`.
    c->status = "changed after the first write";

    const struct {
        const char *what;
        std::function<bool(const std::shared_ptr<spdlog::logger> &)> write;
        std::string line;
    } cases[] = {
        {"disk full",
         [&](const auto &logger) {
             test::FileSizeLimit full(64); // a few blocks of the new file fit, the rest does not
             return write_collection_details(dir, c, logger, true);
         },
         "[error] Failed to write " + path + ".tmp"},
        {"temporary file cannot be made",
         [&](const auto &logger) {
             fs::create_directory(path + ".tmp");
             const bool ok = write_collection_details(dir, c, logger, true);
             // The test's folder is removed before returning, so the ".tmp" check below tests what
             // the writer left.
             fs::remove(path + ".tmp");
             return ok;
         },
         "[error] Failed to open " + path + ".tmp for writing"},
    };
    for (const auto &k : cases) {
        test::CaptureLogger log;
        // A failed write returns false and logs an error rather than throwing.
        EXPECT_FALSE(k.write(log.logger())) << k.what;
        EXPECT_TRUE(log.contains(k.line)) << k.what << ": " << log.text();
        // The earlier encrypted file survives both failures because only a rename replaces it.
        EXPECT_EQ(test::read_file_bytes(path), before) << k.what;
        EXPECT_FALSE(fs::exists(path + ".tmp")) << k.what;
    }
}

TEST(CollectionDescriptionWriterTest, FailedRenameIsReported) {
    test::TempDir tmp;
    test::CaptureLogger log;
    const auto c = full_collection();
    const std::string path = zlc_path(tmp.path().string(), c->basename);
    fs::create_directories(fs::path(path) / "occupied"); // a non-empty folder cannot be replaced by a file
    EXPECT_FALSE(write_collection_details(tmp.path().string(), c, log.logger(), false));
    // The message names both paths and ends with ": " before the system's reason.
    EXPECT_TRUE(log.contains("[error] Failed to rename " + path + ".tmp to " + path + ": ")) << log.text();
}

TEST(CollectionDescriptionWriterTest, AttributeMapCarriesTheKeyAndTheMembersAsGiven) {
    auto c = full_collection();
    // In the map an unknown provider keeps its own name, unlike the buffer, which writes LOCAL.
    c->provider = Provider::UNKNOWN;
    // The largest double checks that a fixed-point number keeps all its digits.
    c->bounds.power = {-1.5, std::numeric_limits<double>::max()};
    AttributeMap map;
    zlc_metadata_to_attribute_map(*c, map);

    const auto text = [&](const std::string &key) { return map.at(key).as_string(); };
    const auto number = [&](const AttributeValue &v) { return v.as_number(); };
    EXPECT_EQ(text("provider"), "UNKNOWN");
    EXPECT_EQ(text("basename"), c->basename);
    EXPECT_EQ(text("version"), "0.9.0") << "the member's text, unlike the file";
    EXPECT_EQ(text("encryption_key"), digest_to_hex(c->encryption_key.data()));
    EXPECT_EQ(text("encryption_iv"), bytes16_to_hex(c->encryption_iv.data()));
    // Sixteen IV bytes give 32 hex characters.
    EXPECT_EQ(text("encryption_iv").size(), 32u);
    EXPECT_EQ(map.at("descriptionImage").as_map().at("provider").as_string(), "AWS");
    EXPECT_EQ(map.at("descriptionImage").as_map().at("key").as_string(), "image.png");
    EXPECT_TRUE(map.at("enableIQ").as_bool());
    EXPECT_FALSE(map.at("swapIQ").as_bool());
    EXPECT_EQ(map.at("enableIQ").type(), AttributeValue::Type::BOOL);
    // Numbers are stored as text: integers plain, doubles with six decimals, so 3000.0 becomes
    // "3000.000000".
    EXPECT_EQ(number(map.at("limitNumFFTs")), "5000");
    EXPECT_EQ(number(map.at("nfft")), "1024");
    EXPECT_EQ(number(map.at("timestamp")), "1700000000");
    EXPECT_EQ(number(map.at("gridHz")), "3000.000000");
    EXPECT_EQ(number(map.at("gridSec")), "1.500000");
    EXPECT_EQ(number(map.at("tileSize").as_map().at("width")), "256");
    EXPECT_EQ(number(map.at("tileSize").as_map().at("height")), "128");
    // The tile size is a nested map with width and height, not flat keys.
    EXPECT_EQ(map.count("tileWidth"), 0u);
    const AttributeMap &power = map.at("bounds").as_map().at("power").as_map();
    EXPECT_EQ(number(power.at("min")), "-1.500000");
    // The largest double has 309 digits before the point; with the point and six decimals that is
    // 316 characters.
    EXPECT_EQ(number(power.at("max")).size(), 309u + 7u) << "the largest double in fixed point";
    EXPECT_EQ(number(map.at("uiTimeSpanSec").as_map().at("max")), "60.000000");
    const AttributeList &files = map.at("iqFiles").as_list();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].as_map().at("md5Sum").as_string(), "00112233445566778899aabbccddeeff");
    const AttributeList &settings = map.at("frontEndSettings").as_list();
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].as_map().at("channelsHz").as_list().size(), 2u);
    EXPECT_EQ(number(settings[0].as_map().at("freqHz").as_map().at("min")), "8400000000.000000");
    // An empty channel list keeps the list type rather than being dropped or changed.
    EXPECT_EQ(settings[1].as_map().at("channelsHz").type(), AttributeValue::Type::L);
    EXPECT_TRUE(settings[1].as_map().at("channelsHz").as_list().empty());
    // Each member becomes exactly one top-level key, with nested values inside maps and lists.
    EXPECT_EQ(map.size(), 28u);
}

TEST(CollectionDescriptionWriterTest, AttributeMapOfAnEmptyDescriptionHasEmptyLists) {
    auto c = make_zlc_metadata({}, false, false, false, 0, 0, 0, TileSize{}, 0.0, 0.0);
    c->maxTimeZoom = -3;
    AttributeMap map;
    zlc_metadata_to_attribute_map(*c, map);
    EXPECT_TRUE(map.at("iqFiles").as_list().empty());
    EXPECT_EQ(map.at("iqFiles").type(), AttributeValue::Type::L);
    EXPECT_TRUE(map.at("frontEndSettings").as_list().empty());
    // A negative zoom keeps its sign in the text.
    EXPECT_EQ(map.at("maxTimeZoom").as_number(), "-3");
    EXPECT_EQ(map.at("encryption_key").as_string(), std::string(64, '0'));
}

} // namespace
} // namespace zelvane
