// Which links the opener accepts, and that it starts its program without a shell.
#include "zelvane/common/gui/link_opener.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace zelvane {
namespace {

// Accepted: http and https in any letter case with a host, and mailto with an address after the
// colon. Refused: other schemes, bare paths or hosts, a leading "-" or space, and addresses
// containing spaces or control characters.
TEST(LinkOpener, AcceptsOnlyWebAndMailAddresses) {
    struct Case {
        const char *address;
        bool openable;
    };
    const Case cases[] = {
        {"https://example.org/path?q=1#top", true},
        {"http://example.org", true},
        {"HTTPS://Example.org", true},
        {"mailto:someone@example.org", true},
        {"MailTo:someone@example.org?subject=Hi", true},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"mailto:", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org/file", false},
        {"/usr/bin/xterm", false},
        {"--help", false},
        {"example.org", false},
        {"", false},
        {"https://example.org/a b", false},
        {"https://example.org/\n--version", false},
        {"https://example.org/\x1b[31m", false},
        {" https://example.org", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_openable_link(c.address), c.openable) << c.address;
    }
}

class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake opener writes each argument it got on a line of its own.
        script_ = dir_ / "fake-opener";
        // The script writes to a temporary name and then renames it, so recorded() never reads a
        // half-written file.
        test::write_file_bytes(script_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out.tmp\"\n"
                                        "mv \"$0.out.tmp\" \"$0.out\"\n");
        chmod(script_.c_str(), 0700);
        // The previous program is kept for TearDown to restore.
        previous_ = set_link_opener_program(script_.string());
    }
    void TearDown() override { set_link_opener_program(previous_); }

    // What the fake opener recorded, waiting for it since the opener is not waited for.
    std::string recorded() {
        std::filesystem::path out = script_.string() + ".out";
        // Polls for up to 500 * 10 ms = 5 seconds.
        for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return test::read_file_bytes(out);
    }

    test::TempDir dir_;
    std::filesystem::path script_;
    std::string previous_;
};

TEST_F(FakeOpener, PassesTheAddressAsOneArgumentWithoutAShell) {
    // Full of shell syntax. Run through a shell, $(...) would create "pwned" in the working
    // directory and the backticks would run id. Receiving it byte for byte as one argument, with
    // no such file, shows no shell was involved.
    const std::string address = "https://example.org/?a=1&b=$(touch${IFS}pwned);`id`|x";
    ASSERT_TRUE(open_link(address));
    EXPECT_EQ(recorded(), address + "\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

// Refused addresses make open_link return false. After 100 ms there is still no .out file, so the
// program was never started.
TEST_F(FakeOpener, RefusedAddressesNeverReachTheProgram) {
    EXPECT_FALSE(open_link("file:///etc/passwd"));
    EXPECT_FALSE(open_link("-e /bin/sh"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(script_.string() + ".out"));
}

// A program that cannot be started makes open_link return false, and the test process carries on.
TEST(LinkOpener, AMissingProgramIsReportedNotFatal) {
    std::string previous = set_link_opener_program("/nonexistent/zelvane-opener");
    EXPECT_FALSE(open_link("https://example.org"));
    set_link_opener_program(previous);
}

} // namespace
} // namespace zelvane
