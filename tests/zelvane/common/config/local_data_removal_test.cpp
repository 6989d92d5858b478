// Deleting a data directory's inventoried files: only the chosen kinds, only inside the directory, never a throw.
#include "zelvane/common/config/local_data_removal.h"

#include "zelvane/common/config/local_backend_config.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// RAW is a download name that starts with blc and ends in .raw. BASENAME names a collection, and
// TAG is a UUID-named tag file.
const std::string BASENAME = "0123456789abcdef0123456789abcdef";
const std::string RAW = "blc00_guppi_58132_51093_DIAG_PSR_J0332+5434_0001.0000.raw";
const std::string TAG = "01234567-89ab-cdef-0123-456789abcdef.zlt";

// The fixture holds one file of each kind: a download, a public file, a prep file at the top level
// and in fragmented, and a tag.
class LocalDataRemovalTest : public ::testing::Test {
protected:
    // SetUp is called again for each case to restore what the previous case deleted.
    // create_directories accepts folders that already exist.
    void SetUp() override {
        for (const fs::path &folder :
             {data / "downloads", data / "public", data / "prep" / "fragmented", data / BASENAME}) {
            fs::create_directories(folder);
        }
        test::write_file_bytes(data / "downloads" / RAW, "raw");
        test::write_file_bytes(data / "public" / (BASENAME + ".zlm"), "zlm");
        test::write_file_bytes(data / "prep" / (BASENAME + ".chk"), "chk");
        test::write_file_bytes(data / "prep" / "fragmented" / (BASENAME + ".zlc"), "zlc");
        test::write_file_bytes(data / BASENAME / TAG, "tag");
    }
    // The inventory is taken when the entry is built, so later changes on disk meet a list that is
    // out of date.
    LocalBackendConfig inventory() const { return LocalBackendConfig("data", data.string(), true); }

    test::TempDir dir;
    fs::path data = dir / "data";
    // The logger writes to a null sink, so reported failures do not clutter the test output.
    std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("removal", std::make_shared<spdlog::sinks::null_sink_mt>());
};

TEST_F(LocalDataRemovalTest, DeletesExactlyTheChosenKinds) {
    // DeleteChoices holds, in order, downloads, public, prep and tags. Each expected flag says
    // whether that kind's file survives.
    const struct {
        DeleteChoices choices;
        bool raw, pub, prep, tag;
    } cases[] = {
        {{true, false, false, false}, false, true, true, true},
        {{false, true, false, false}, true, false, true, true},
        {{false, false, true, false}, true, true, false, true},
        {{false, false, false, true}, true, true, true, false},
    };
    for (const auto &c : cases) {
        SetUp();
        const LocalBackendConfig entry = inventory();
        // An empty result means no file failed.
        EXPECT_TRUE(delete_local_data(entry, c.choices, logger).empty());
        EXPECT_EQ(fs::exists(data / "downloads" / RAW), c.raw);
        EXPECT_EQ(fs::exists(data / "public" / (BASENAME + ".zlm")), c.pub);
        EXPECT_EQ(fs::exists(data / "prep" / (BASENAME + ".chk")), c.prep);
        // The prep choice also covers files in the fragmented subfolder.
        EXPECT_EQ(fs::exists(data / "prep" / "fragmented" / (BASENAME + ".zlc")), c.prep);
        EXPECT_EQ(fs::exists(data / BASENAME / TAG), c.tag);
        EXPECT_TRUE(fs::is_directory(data / "public")); // folders stay
    }
}

// A listed file that has vanished since the inventory is not reported as a failure, and the other
// deletions go on.
TEST_F(LocalDataRemovalTest, AFileGoneSinceTheInventoryIsSkipped) {
    const LocalBackendConfig entry = inventory();
    fs::remove(data / "public" / (BASENAME + ".zlm"));
    const auto failures = delete_local_data(entry, {true, true, true, true}, logger);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_FALSE(fs::exists(data / "downloads" / RAW));
}

// public is replaced by a link to a folder outside the data directory that holds a file of the
// listed name. That deletion is refused and reported once by name, the outside file stays, and the
// downloads are still deleted.
TEST_F(LocalDataRemovalTest, AFolderSwappedForALinkOutsideIsRefused) {
    const LocalBackendConfig entry = inventory();
    const fs::path outside = dir / "elsewhere";
    fs::create_directories(outside);
    test::write_file_bytes(outside / (BASENAME + ".zlm"), "not ours");
    fs::remove_all(data / "public");
    fs::create_directory_symlink(outside, data / "public");
    const auto failures = delete_local_data(entry, {true, true, false, false}, logger);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(BASENAME + ".zlm"), std::string::npos);
    EXPECT_TRUE(fs::exists(outside / (BASENAME + ".zlm")));
    EXPECT_FALSE(fs::exists(data / "downloads" / RAW)); // the rest is still done
}

TEST_F(LocalDataRemovalTest, ANameThatIsNoLongerAFileIsReportedAndKept) {
    const LocalBackendConfig entry = inventory();
    // The listed name now names a folder with contents.
    fs::remove(data / "prep" / (BASENAME + ".chk"));
    fs::create_directories(data / "prep" / (BASENAME + ".chk") / "inner");
    std::vector<std::string> failures;
    // The failure comes back in the result instead of as an exception. The folder and its contents
    // remain, and the fragmented file is still deleted.
    EXPECT_NO_THROW(failures = delete_local_data(entry, {false, false, true, false}, logger));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(fs::is_directory(data / "prep" / (BASENAME + ".chk") / "inner"));
    EXPECT_FALSE(fs::exists(data / "prep" / "fragmented" / (BASENAME + ".zlc")));
}

TEST_F(LocalDataRemovalTest, AFileThatCannotBeDeletedIsReportedNotThrown) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root deletes from read-only folders";
    }
    const LocalBackendConfig entry = inventory();
    // Without write permission on prep, its entries cannot be unlinked. The fragmented subfolder
    // keeps its own permissions, so its file is still deleted.
    fs::permissions(data / "prep", fs::perms::owner_write, fs::perm_options::remove);
    std::vector<std::string> failures;
    EXPECT_NO_THROW(failures = delete_local_data(entry, {false, false, true, false}, logger));
    // Write permission is restored before the fatal assertion, so a failure cannot leave the
    // folder read-only for cleanup.
    fs::permissions(data / "prep", fs::perms::owner_write, fs::perm_options::add);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(fs::exists(data / "prep" / (BASENAME + ".chk")));
    EXPECT_FALSE(fs::exists(data / "prep" / "fragmented" / (BASENAME + ".zlc")));
}

} // namespace
} // namespace zelvane
