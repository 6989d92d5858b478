/*
 * Drives DownloadTransfer the way curl would. curl_xferinfo_cb stores the total and received
 * counts and stamps last_update, and update_rates turns them into elapsed seconds, rate, time left
 * and percent. curl_write_cb appends body bytes to the open file while feeding the MD5 follower,
 * and release closes the file.
 */
#include "zelvane/server/engine/download_transfer.h"

#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zelvane {
namespace {

TEST(DownloadTransfer, RatesFollowTheBytesOfThisTransfer) {
    using std::chrono::milliseconds;
    struct Case {
        const char *name;
        int64_t total;
        int64_t received;
        milliseconds elapsed;
        double rate;
        double eta;
        double percent;
    } cases[] = {
        {"half way", 1000, 500, milliseconds(2000), 250.0, 2.0, 50.0},
        {"size unknown", 0, 300, milliseconds(1000), 300.0, -1.0, 0.0},
        {"nothing yet", 1000, 0, milliseconds(500), 0.0, -1.0, 0.0},
        {"no time passed", 100, 100, milliseconds(0), 1e8, 0.0, 100.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DownloadTransfer transfer(DownloadRequest{"http://h/f.raw", "/tmp/f.raw", 5000, "md5", 3});
        // A return of 0 tells curl to go on.
        EXPECT_EQ(curl_xferinfo_cb(&transfer, c.total, c.received, 0, 0), 0);
        // Sets the elapsed time by hand instead of waiting.
        transfer.last_update = transfer.start_time + c.elapsed;
        transfer.update_rates();
        EXPECT_NEAR(transfer.elapsed, std::max(c.elapsed.count() / 1000.0, 1e-6), 1e-9);
        EXPECT_NEAR(transfer.rate, c.rate, 1e-6 * c.rate + 1e-9);
        EXPECT_NEAR(transfer.eta, c.eta, 1e-9);
        EXPECT_NEAR(transfer.percent, c.percent, 1e-9);
    }
}

TEST(DownloadTransfer, CallbacksRecordProgressAndWriteTheFile) {
    test::TempDir dir;
    DownloadTransfer transfer(DownloadRequest{"http://h/f.raw", (dir / "f.raw").string(), 10, "", 1});
    const auto before = transfer.last_update;
    curl_xferinfo_cb(&transfer, 10, 4, 0, 0);
    EXPECT_EQ(transfer.total, 10);
    EXPECT_EQ(transfer.received, 4);
    EXPECT_GE(transfer.last_update, before);

    // The file already holds '01', so file_bytes and the follower start at 2, as for a resumed
    // download.
    test::write_file_bytes(transfer.path, "01");
    transfer.file = std::fopen(transfer.path.c_str(), "ab");
    ASSERT_NE(transfer.file, nullptr);
    transfer.file_bytes = 2;
    transfer.md5_follower = std::make_unique<FileMd5Follower>(transfer.path, 2);
    char data[] = "abcd";
    EXPECT_EQ(curl_write_cb(data, 1, 4, &transfer), 4u);
    // The write callback reports every byte it takes. After 4 and then 2 more bytes, the file
    // holds 8.
    EXPECT_EQ(curl_write_cb(data, 1, 2, &transfer), 2u);
    EXPECT_EQ(transfer.file_bytes, 8);
    EXPECT_EQ(transfer.md5_follower->finish(8).get(), md5_hex("01abcdab")) << "the follower saw every byte written";
    transfer.release(nullptr);
    EXPECT_EQ(transfer.file, nullptr);
    // The second release finds the file pointer already null and changes nothing.
    transfer.release(nullptr);
    EXPECT_EQ(test::read_file_bytes(dir / "f.raw"), "01abcdab");
}

} // namespace
} // namespace zelvane
