// Local backend entries: reading, writing and the inventory of a data directory.
#include "zelvane/common/config/local_backend_config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

const std::string HEX = "0123456789abcdef0123456789abcdef";
const std::string HEX2 = "fedcba9876543210fedcba9876543210";
const std::string TAG = "01234567-89ab-cdef-0123-456789abcdef.zlt";

// Parent folders are made first, so any nested layout needs one call. The content is size copies
// of 'x', so every file has exactly the byte count the test chose.
void put(const fs::path &path, std::size_t size) {
    fs::create_directories(path.parent_path());
    test::write_file_bytes(path, std::string(size, 'x'));
}

// Comparing as sets makes the checks independent of the order in which directories are listed.
std::set<std::string> as_set(const std::vector<std::string> &names) {
    return {names.begin(), names.end()};
}

// Every counted file has a size of its own, so the totals show exactly which files were counted.
class Inventory : public ::testing::Test {
protected:
    // Every file that must not be counted is 1000 bytes, so one miscounted file moves a total by a
    // thousand. The counted sizes differ within each group (1 and 2; 10, 20, 40, 80; 100, 200,
    // 400, 800; 5 and 6), so each sum identifies which files were taken.
    void SetUp() override {
        const fs::path d = dir.path();
        put(d / "downloads/blc00_guppi_59000_A.raw", 1);
        put(d / "downloads/blc07_guppi_59000_B.raw.partial", 2);
        put(d / "downloads/guppi_59000_C.raw", 1000);           // no blc start
        put(d / "downloads/blc00_guppi_59000_D.raw.bak", 1000); // something after .raw
        // A suffix after .partial disqualifies the name, just as one after .raw does.
        put(d / "downloads/blc00_guppi_59000_E.raw.partial.1", 1000);

        put(d / "public" / (HEX + ".zlc"), 10);
        put(d / "public" / (HEX + ".zlm"), 20);
        // Segment files carry a numeric index after the dash, so -0 and -17 are counted. The -x
        // segment in prep is not.
        put(d / "public" / (HEX + "-0.zls"), 40);
        put(d / "public" / (HEX + "-17.zls"), 80);
        put(d / "public" / (HEX + ".chk"), 1000); // checkpoints only count in prep
        // .iqm and .iqs files are not among the public kinds, even with a valid basename.
        put(d / "public" / (HEX + ".iqm"), 1000);
        put(d / "public" / (HEX + "-0.iqs"), 1000);
        put(d / "public/0123456789ABCDEF0123456789ABCDEF.zlc", 1000);

        put(d / "prep" / (HEX2 + ".chk"), 100);
        put(d / "prep" / (HEX2 + ".zlc"), 200);
        put(d / "prep" / (HEX2 + "-x.zls"), 1000);
        // Prep also has a fragmented subfolder whose .zlm and segment files count toward prep.
        put(d / "prep/fragmented" / (HEX2 + ".zlm"), 400);
        put(d / "prep/fragmented" / (HEX2 + "-3.zls"), 800);

        // Tag files are counted only inside a folder named by a basename directly under the data
        // directory. A name that is not a UUID, a folder that is not a basename, and a tag at the
        // top level are all skipped.
        put(d / HEX / TAG, 5);
        put(d / HEX2 / TAG, 6);
        put(d / HEX / "not-a-uuid.zlt", 1000);
        put(d / "other_folder" / TAG, 1000);
        put(d / TAG, 1000);
    }

    // The constructor inventories the directory at once, so tests read the totals without calling
    // populate().
    LocalBackendConfig entry() const { return LocalBackendConfig("local", dir.path().string(), true); }

    test::TempDir dir;
};

// Expected totals: downloads 1+2=3, public 10+20+40+80=150, prep 100+200+400+800=1500, tags
// 5+6=11.
TEST_F(Inventory, CountsExactlyTheFilesTheNamePatternsName) {
    const LocalBackendConfig e = entry();
    EXPECT_TRUE(e.enable);
    EXPECT_EQ(as_set(e.download_files),
              (std::set<std::string>{"blc00_guppi_59000_A.raw", "blc07_guppi_59000_B.raw.partial"}));
    EXPECT_EQ(e.download_bytes, 3u);
    EXPECT_EQ(as_set(e.public_files),
              (std::set<std::string>{HEX + ".zlc", HEX + ".zlm", HEX + "-0.zls", HEX + "-17.zls"}));
    EXPECT_EQ(e.public_bytes, 150u);
    // Prep files are listed in two groups: the top-level ones first, then the fragmented ones. The
    // order within each pair is open, so each pair is compared as a set.
    ASSERT_EQ(e.prep_files.size(), 4u);
    EXPECT_EQ(as_set({e.prep_files.begin(), e.prep_files.begin() + 2}),
              (std::set<std::string>{HEX2 + ".chk", HEX2 + ".zlc"}));
    EXPECT_EQ(as_set({e.prep_files.begin() + 2, e.prep_files.end()}),
              (std::set<std::string>{HEX2 + ".zlm", HEX2 + "-3.zls"})); // fragmented ones come last
    EXPECT_EQ(e.prep_bytes, 1500u);
    // Only bare names are kept, so the same TAG appears once for each of the two collection
    // folders.
    EXPECT_EQ(e.tag_files, (std::vector<std::string>{TAG, TAG}));
    EXPECT_EQ(e.tag_bytes, 11u);
    EXPECT_EQ(e.used_bytes, 3u + 150u + 1500u + 11u);
    EXPECT_GT(e.free_space, 0u);
}

// populate() on a switched-off entry clears every list and every count, free_space included. All
// of them are unsigned, so a zero sum proves each one is zero.
TEST_F(Inventory, ASwitchedOffEntryIsZeroed) {
    LocalBackendConfig e = entry();
    ASSERT_GT(e.used_bytes, 0u);
    e.enable = false;
    e.populate();
    EXPECT_EQ(e.used_bytes + e.download_bytes + e.public_bytes + e.prep_bytes + e.tag_bytes + e.free_space, 0u);
    EXPECT_TRUE(e.download_files.empty() && e.public_files.empty() && e.prep_files.empty() && e.tag_files.empty());
}

// A regular file with a basename-shaped name differs from HEX in its last digit. It stops the tag
// listing at that point, so zero to two tags are listed depending on iteration order. Public and
// prep totals and enable are unaffected.
TEST_F(Inventory, ARegularFileNamedLikeACollectionFolderEndsOnlyTheTagListing) {
    put(dir / HEX.substr(0, 31).append("9"), 3);
    const LocalBackendConfig e = entry();
    EXPECT_TRUE(e.enable);
    EXPECT_LE(e.tag_files.size(), 2u);
    EXPECT_EQ(e.public_bytes, 150u);
    EXPECT_EQ(e.prep_bytes, 1500u);
}

// A ${...} reference in data_directory is expanded from the environment, both by the path
// accessors and by the inventory.
TEST_F(Inventory, ReferencesInTheDataDirectoryAreExpanded) {
    test::ScopedEnv env("ZV_DATA_ROOT", dir.path().string());
    const LocalBackendConfig e("local", "${ZV_DATA_ROOT}", true);
    EXPECT_EQ(e.data_directory_path(), dir.path());
    EXPECT_EQ(e.public_path(), dir.path() / "public");
    EXPECT_EQ(e.prep_path(), dir.path() / "prep");
    EXPECT_EQ(e.public_bytes, 150u);
    EXPECT_TRUE(e.enable);
    EXPECT_GT(e.free_space, 0u);
}

// Creation runs in the order data, downloads, public, prep. The blocker is a regular file put
// where one of these folders belongs.
TEST(LocalBackendFolders, AreMadeBelowTheExpandedDataDirectoryUntilTheFirstThatCannotBe) {
    // A regular file where a folder should go stops the creation there; the folders after it are not attempted.
    struct Case {
        const char *blocker; // relative to the data directory; empty: none
        const char *failed;  // the folder named by the error; empty: no error
        std::vector<std::string> made;
    };
    const Case cases[] = {
        {"", "", {"data", "data/downloads", "data/public", "data/prep"}},
        {"data", "data", {}},
        {"data/downloads", "data/downloads", {"data"}},
        {"data/public", "data/public", {"data", "data/downloads"}},
        {"data/prep", "data/prep", {"data", "data/downloads", "data/public"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocker);
        test::TempDir root;
        test::ScopedEnv env("ZV_FOLDERS_ROOT", root.path().string());
        LocalBackendConfig e;
        e.data_directory = "${ZV_FOLDERS_ROOT}/data";
        // The path accessors expand the reference even before any folder exists.
        EXPECT_EQ(e.downloads_dir(), root / "data" / "downloads");
        if (*c.blocker != '\0') {
            put(root / c.blocker, 1);
        }
        if (*c.failed == '\0') {
            e.create_directories();
        } else {
            try {
                e.create_directories();
                ADD_FAILURE() << "no error";
            } catch (const fs::filesystem_error &error) {
                // The error names the failing call in its message, and path1 is exactly the
                // blocked folder.
                EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
                EXPECT_EQ(error.path1(), root / c.failed);
            }
        }
        for (const char *folder : {"data", "data/downloads", "data/public", "data/prep"}) {
            const bool expected = std::find(c.made.begin(), c.made.end(), folder) != c.made.end();
            EXPECT_EQ(fs::is_directory(root / folder), expected) << folder;
        }
        // No folder is ever made under the literal, unexpanded name.
        EXPECT_FALSE(fs::exists(root.path() / "${ZV_FOLDERS_ROOT}"));
    }
}

// The space query of a missing directory fails. The entry is then switched off and its counts stay
// zero.
TEST(InventoryFailures, AFailedSpaceQuerySwitchesTheEntryOff) {
    test::TempDir dir;
    const LocalBackendConfig e("gone", (dir / "does-not-exist").string(), true);
    EXPECT_FALSE(e.enable);
    EXPECT_EQ(e.free_space, 0u);
    EXPECT_EQ(e.used_bytes, 0u);
}

TEST(InventoryFailures, AnUnreadableFolderIsSkippedWithoutThrowing) {
    test::TempDir dir;
    put(dir / "public" / (HEX + ".zlc"), 10);
    put(dir / "prep/fragmented" / (HEX + ".zlm"), 30);
    // Removing every permission from prep hides its contents. If the fragmented folder is still
    // visible, permissions are not enforced for this user, so the test restores access and skips.
    fs::permissions(dir / "prep", fs::perms::none);
    if (fs::exists(dir / "prep" / "fragmented")) {
        fs::permissions(dir / "prep", fs::perms::owner_all);
        GTEST_SKIP() << "permissions are not enforced for this user";
    }
    LocalBackendConfig e;
    e.name = "locked";
    e.data_directory = dir.path().string();
    EXPECT_NO_THROW(e.populate());
    EXPECT_EQ(e.public_bytes, 10u);
    EXPECT_EQ(e.prep_bytes, 0u);
    // Access is restored after the non-fatal checks, so the temporary folder can still be removed.
    fs::permissions(dir / "prep", fs::perms::owner_all);
}

// Reading does not depend on key order. An authentication method given as the number 7 is kept as
// the string "7".
TEST(LocalBackendConfigYaml, OptionalFlagsDefaultToTrueAndKeysAreWrittenInFileOrder) {
    test::TempDir dir;
    const YAML::Node node =
        YAML::Load("{authentication: {method: 7}, data_directory: '" + dir.path().string() + "', name: mine}");
    const LocalBackendConfig e = LocalBackendConfig::from_yaml(node);
    EXPECT_EQ(e.authentication_method, "7");
    EXPECT_EQ(e.name, "mine");
    EXPECT_TRUE(e.enable);
    EXPECT_TRUE(e.check_data_hash);

    // The third argument shows up as check_data_hash. enable is written false because the space
    // query of the missing folder failed.
    const LocalBackendConfig added("added", "/data/dir", false);
    std::ostringstream out;
    out << added.to_yaml();
    EXPECT_EQ(out.str(), "authentication:\n"
                         "  method: \"\"\n"
                         "data_directory: /data/dir\n"
                         "name: added\n"
                         "enable: false\n" // /data/dir does not exist: its space cannot be read
                         "check_data_hash: false");
    // A node without data_directory is rejected with YAML::Exception.
    EXPECT_THROW(LocalBackendConfig::from_yaml(YAML::Load("{authentication: {method: x}, name: n}")), YAML::Exception);
}

// The default entry points at engine_data below the share directory. Building it does not create
// that folder, so its space query fails and it starts switched off.
TEST(DefaultLocalBackendConfig, PointsToEngineDataOfTheShareDirectory) {
    test::TempDir share;
    test::ScopedEnv env("ZELVANE_SHARE", share.path().string());
    LocalBackendConfig e = default_local_backend_config();
    EXPECT_EQ(e.name, "default");
    EXPECT_EQ(e.data_directory, (share / "engine_data").string());
    EXPECT_TRUE(e.authentication_method.empty());
    EXPECT_TRUE(e.check_data_hash);
    EXPECT_FALSE(e.enable); // the folder does not exist yet
    EXPECT_FALSE(fs::exists(share / "engine_data"));
}

} // namespace
} // namespace zelvane
