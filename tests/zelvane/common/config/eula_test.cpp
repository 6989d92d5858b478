/*
 * Tests the Eula store, which keeps the Explorer's and the engine's agreement acceptance in two
 * YAML files under one directory, each holding an "accepted" key with a timestamp or null. Each
 * test builds an Eula over a fresh temporary directory after the fixture has set up the loggers,
 * which the constructor needs or it throws. The tests check that reading creates nothing, that
 * writes go through a .tmp file, that any set rereads both files, and that after a failed write
 * the file on disk decides the answer.
 */
#include "zelvane/common/config/eula.h"

#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>

namespace zelvane {
namespace {

class EulaTest : public ::testing::Test {
protected:
    // Loggers are rebuilt with the Explorer's names before each test so every Eula finds its
    // logger; NeedsItsLogger clears them again to see the throw.
    void SetUp() override {
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
    }
    void TearDown() override { clear_loggers(); }

    std::string file_text(const char *name) const { return test::read_file_bytes(dir / name); }

    test::TempDir dir;
};

// Wall-clock seconds since the epoch, the unit the stored "accepted" stamp is checked against.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(EulaTest, NoFileIsNotAcceptedAndReadingCreatesNothing) {
    Eula eula(dir.path());
    EXPECT_FALSE(eula.explorer_accepted());
    EXPECT_FALSE(eula.is_accepted());
    // Reading an absent agreement must not create any file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(EulaTest, AcceptingRecordsTheTimeAndSurvivesARestart) {
    const long long before = now_seconds();
    {
        Eula eula(dir.path());
        ASSERT_TRUE(eula.set_explorer_accepted(true));
        EXPECT_TRUE(eula.explorer_accepted());
        EXPECT_FALSE(eula.is_accepted());
    }
    YAML::Node node = YAML::Load(file_text(Eula::EXPLORER_FILE));
    const long long stamp = node["accepted"].as<long long>();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, now_seconds());
    // Accepting one agreement leaves the other program's file unwritten, and no .tmp file is left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir / Eula::ENGINE_FILE));
    EXPECT_FALSE(std::filesystem::exists(dir / "explorer_eula.yml.tmp"));

    Eula restarted(dir.path());
    EXPECT_TRUE(restarted.explorer_accepted());
}

TEST_F(EulaTest, DecliningWritesNull) {
    Eula eula(dir.path());
    ASSERT_TRUE(eula.set_engine_accepted(true));
    EXPECT_TRUE(eula.is_accepted());
    ASSERT_TRUE(eula.set_engine_accepted(false));
    EXPECT_FALSE(eula.is_accepted());
    YAML::Node node = YAML::Load(file_text(Eula::ENGINE_FILE));
    ASSERT_TRUE(node["accepted"]);
    EXPECT_TRUE(node["accepted"].IsNull());
}

TEST_F(EulaTest, HandWrittenFiles) {
    const struct {
        const char *text;
        bool accepted;
    } cases[] = {
        {"accepted: 1700000000\n", true},
        {"accepted: false\n", true}, // any value but null counts
        {"accepted: [1, 2]\n", true},
        {"accepted: ~\n", false},
        {"accepted:\n", false},
        {"", false},
        {"other: 1\n", false},
        {"just a scalar\n", false},
        {"accepted: [unclosed\n", false}, // malformed: logged, not accepted, no crash
        {"\x01\x02\xff", false},
    };
    // Each case overwrites the engine file and builds a new Eula, so no state carries over between
    // cases.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file_bytes(dir / Eula::ENGINE_FILE, c.text);
        Eula eula(dir.path());
        EXPECT_EQ(eula.is_accepted(), c.accepted);
    }
}

TEST_F(EulaTest, SettingOneProgramRereadsBothFiles) {
    Eula eula(dir.path());
    EXPECT_FALSE(eula.explorer_accepted());
    // Another process accepts the Explorer's agreement; this store sees it only after its next write.
    test::write_file_bytes(dir / Eula::EXPLORER_FILE, "accepted: 5\n");
    // The store reads at construction, so another process's write is not seen here until this
    // store itself writes.
    EXPECT_FALSE(eula.explorer_accepted());
    ASSERT_TRUE(eula.set_engine_accepted(true));
    // Setting the engine agreement rereads the Explorer file but does not rewrite it.
    EXPECT_EQ(file_text(Eula::EXPLORER_FILE), "accepted: 5\n");
    EXPECT_TRUE(eula.explorer_accepted());
    EXPECT_TRUE(eula.is_accepted());
}

TEST_F(EulaTest, FailedWriteIsReportedAndTheFileDecides) {
    test::write_file_bytes(dir / Eula::EXPLORER_FILE, "accepted: ~\n");
    // A directory at the temporary path makes the write fail before the real file is touched.
    std::filesystem::create_directory(dir / "explorer_eula.yml.tmp");
    Eula eula(dir.path());
    EXPECT_FALSE(eula.set_explorer_accepted(true));
    // After the failed write the store reports what the file says, null, not the value it tried to
    // set.
    EXPECT_FALSE(eula.explorer_accepted());
    EXPECT_EQ(file_text(Eula::EXPLORER_FILE), "accepted: ~\n");

    // Over a missing directory the write fails and the agreement stays not accepted.
    Eula nowhere(dir / "missing");
    EXPECT_FALSE(nowhere.set_engine_accepted(true));
    EXPECT_FALSE(nowhere.is_accepted());
}

TEST_F(EulaTest, AgreementPathThatIsADirectoryCountsAsNotAccepted) {
    // A directory where the agreement file should be reads as not accepted rather than failing.
    std::filesystem::create_directory(dir / Eula::EXPLORER_FILE);
    Eula eula(dir.path());
    EXPECT_FALSE(eula.explorer_accepted());
}

TEST_F(EulaTest, NeedsItsLogger) {
    clear_loggers();
    EXPECT_THROW(Eula eula(dir.path()), std::runtime_error);
}

} // namespace
} // namespace zelvane
