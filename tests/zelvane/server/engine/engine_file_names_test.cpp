// Prep-folder file names, folder creation and the per-pass index loaders.
#include "zelvane/server/engine/engine_file_names.h"

#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// 32 lowercase hex characters, a shape the builders accept. Uppercase, short, empty or path-like
// ids are refused below.
const std::string ID = "0123456789abcdef0123456789abcdef";

// The _with_dir builders create the prep folder, plus a 'fragmented' subfolder when asked, but
// never the file itself. Calling one again returns the same path.
TEST(EngineFileNamesTest, BuildersNameTheFileAndCreateItsFolderOnce) {
    test::TempDir tmp;
    const std::string dir = (tmp / "prep").string(); // does not exist yet
    const struct {
        std::function<std::string()> build;
        fs::path expected;
    } cases[] = {
        {[&] { return chk_path_with_dir(dir, ID); }, fs::path(dir) / (ID + ".chk")},
        {[&] { return zlc_path_with_dir(dir, ID); }, fs::path(dir) / (ID + ".zlc")},
        {[&] { return zlm_path_with_dir(dir, ID, false); }, fs::path(dir) / (ID + ".zlm")},
        {[&] { return zlm_path_with_dir(dir, ID, true); }, fs::path(dir) / "fragmented" / (ID + ".zlm")},
        {[&] { return zls_path_with_dir(dir, ID, 12, true); }, fs::path(dir) / "fragmented" / (ID + "-12.zls")},
        {[&] { return zls_path_with_dir(dir, ID, 0, false); }, fs::path(dir) / (ID + "-0.zls")},
        {[&] { return iqm_path_with_dir(dir, ID, true); }, fs::path(dir) / "fragmented" / (ID + ".iqm")},
        {[&] { return iqs_path_with_dir(dir, ID, 3, false); }, fs::path(dir) / (ID + "-3.iqs")},
    };
    for (const auto &c : cases) {
        const std::string path = c.build();
        EXPECT_EQ(path, c.expected.string());
        EXPECT_TRUE(fs::is_directory(c.expected.parent_path())) << path;
        EXPECT_FALSE(fs::exists(path)) << "only the folder is made";
        EXPECT_EQ(c.build(), path) << "a second call changes nothing";
    }
    EXPECT_EQ(chk_path(dir, ID), (fs::path(dir) / (ID + ".chk")).string());
    EXPECT_EQ(zlc_path(dir, ID), (fs::path(dir) / (ID + ".zlc")).string());
}

// chk_path and zlc_path only build the string, so the missing folder stays missing, and bad ids
// throw std::invalid_argument before anything is made.
TEST(EngineFileNamesTest, PlainBuildersTouchNothingAndRefuseForeignIds) {
    test::TempDir tmp;
    const std::string dir = (tmp / "missing").string();
    chk_path(dir, ID);
    zlc_path(dir, ID);
    EXPECT_FALSE(fs::exists(dir));
    for (const std::string bad : {"../../etc/passwd", "ab", "0123456789ABCDEF0123456789ABCDEF", ""}) {
        EXPECT_THROW(chk_path(dir, bad), std::invalid_argument) << bad;
        EXPECT_THROW(zlc_path(dir, bad), std::invalid_argument) << bad;
        EXPECT_THROW(chk_path_with_dir(dir, bad), std::invalid_argument) << bad;
    }
    EXPECT_FALSE(fs::exists(dir));
}

// A plain file sits where the folder should be, so making its 'fragmented' subfolder throws
// std::filesystem::filesystem_error.
TEST(EngineFileNamesTest, FolderThatCannotBeMadeRaisesFileSystemError) {
    test::TempDir tmp;
    test::write_file_bytes(tmp / "blocker", "a file where a folder should be");
    EXPECT_THROW(zlm_path_with_dir((tmp / "blocker").string(), ID, true), fs::filesystem_error);
}

// Concatenates each record's raw bytes in the form the index files hold them.
std::string records_of(const std::vector<ZelMetadatum> &records) {
    std::string bytes;
    for (const auto &r : records) {
        const MetadatumRecord rec = metadatum_copy(r);
        bytes.append(reinterpret_cast<const char *>(rec.data()), rec.size());
    }
    return bytes;
}

// A 10-byte tile in file 0 whose start also becomes the first digest byte, so tiles with equal
// keys still differ.
ZelMetadatum tile(int64_t ti, int64_t fi, int64_t tz, int64_t fz, uint64_t start) {
    const TileDigest digest{static_cast<uint8_t>(start)};
    return ZelMetadatum(ti, fi, tz, fz, start, 10, 0, digest.data());
}

TEST(EngineFileNamesTest, FragmentedIndexKeepsEqualKeysInFileOrderAndIgnoresATrailingPart) {
    test::TempDir tmp;
    const std::string path = (tmp / "f.zlm").string();
    // The key (1, 2, 0, 0) three times, told apart by their start bytes, around a smaller key.
    std::string bytes =
        records_of({tile(1, 2, 0, 0, 300), tile(0, 0, 0, 0, 50), tile(1, 2, 0, 0, 100), tile(1, 2, 0, 0, 200)});
    // These forty trailing bytes are the part the loader must leave out.
    bytes += std::string(40, '\x7f');
    test::write_file_bytes(path, bytes);

    const auto loaded = loadFragmentedZLM(path, "");
    ASSERT_EQ(loaded->size(), 4u);
    std::vector<uint64_t> starts;
    for (const auto &m : *loaded) {
        starts.push_back(m->startByte);
    }
    // Key (0, 0, 0, 0) at start 50 sorts first. The three equal keys keep their file order: 300,
    // 100, 200.
    EXPECT_EQ(starts, (std::vector<uint64_t>{50, 300, 100, 200}));
    // The last record ends at its start plus size: 200 + 10 = 210.
    EXPECT_EQ((*loaded->rbegin())->stopByte, 210u);
}

// An empty hash skips the check. A wrong one throws, and the message names the computed hash and
// then the expected one.
TEST(EngineFileNamesTest, FragmentedIndexHashIsCheckedBeforeReading) {
    test::TempDir tmp;
    const std::string path = (tmp / "f.zlm").string();
    test::write_file_bytes(path, records_of({tile(0, 0, 0, 0, 0)}));
    const std::string good = blake3_file_hex(path);
    const std::string bad(64, '0');

    EXPECT_EQ(loadFragmentedZLM(path, good)->size(), 1u);
    try {
        loadFragmentedZLM(path, bad);
        FAIL() << "no hash mismatch";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "hash mismatch for " + path + " during loadFragmentedZLM. " + good + " vs " + bad);
    }
}

TEST(EngineFileNamesTest, FragmentedIndexFailures) {
    test::TempDir tmp;
    const std::string missing = (tmp / "missing.iqm").string();
    const std::string empty = (tmp / "empty.iqm").string();
    test::write_file_bytes(empty, "");
    const std::string hash(64, 'a');
    const struct {
        std::function<void()> load;
        std::string message;
    } cases[] = {
        // A missing file fails the digest first: its computed hash is empty.
        {[&] { loadFragmentedIQM(missing, hash); },
         "Hash mismatch for " + missing + " during loadFragmentedIQM.  vs " + hash},
        {[&] { loadFragmentedIQM(missing, ""); }, "Unable to open " + missing},
        {[&] { loadFragmentedZLM(missing, ""); }, "Unable to open " + missing},
        // A folder opens but cannot be read.
        {[&] { loadFragmentedZLM(tmp.path().string(), ""); }, "Failed to read " + tmp.path().string()},
    };
    for (const auto &c : cases) {
        try {
            c.load();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // An empty file loads as an empty set rather than an error.
    EXPECT_TRUE(loadFragmentedIQM(empty, "")->empty());
}

TEST(EngineFileNamesTest, FragmentedIqIndexOrdersBySettingChannelTimeFrequency) {
    test::TempDir tmp;
    const std::string path = (tmp / "f.iqm").string();
    const TileDigest digest{};
    std::string bytes;
    for (const IQMetadatum &m :
         {IQMetadatum(5, 0, 1, 0, 0, 8, 0, digest.data()), IQMetadatum(9, 9, 0, 2, 8, 8, 0, digest.data()),
          IQMetadatum(5, 0, 1, 0, 16, 8, 1, digest.data())}) {
        const MetadatumRecord rec = metadatum_copy(m);
        bytes.append(reinterpret_cast<const char *>(rec.data()), rec.size());
    }
    test::write_file_bytes(path, bytes);
    const auto loaded = loadFragmentedIQM(path, blake3_file_hex(path));
    std::vector<uint64_t> starts;
    for (const auto &m : *loaded) {
        starts.push_back(m->startByte);
    }
    // The record written second, starting at byte 8, loads first; the other two keep 0 before 16.
    EXPECT_EQ(starts, (std::vector<uint64_t>{8, 0, 16}));
}

} // namespace
} // namespace zelvane
