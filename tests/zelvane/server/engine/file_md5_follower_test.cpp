/*
 * Tests FileMd5Follower, which keeps an MD5 of a file while bytes are appended to it. It is built
 * with the count already present, and advance is told the new length after each append. finish
 * returns a future that gives the whole file's hex sum, or an empty string when the file is
 * missing or shorter than announced. Destroying one that was never finished must not block.
 */
#include "zelvane/server/engine/file_md5_follower.h"

#include "download_test_host.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

void append(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

TEST(FileMd5Follower, SumOfAFileThatGrewInPiecesEqualsTheWholeFilesSum) {
    test::TempDir dir;
    // 3 MiB plus 123 bytes, so neither piece size divides the file evenly.
    const std::string bytes = test::raw_bytes(3 * (1 << 20) + 123, 31);
    struct Case {
        const char *name;
        size_t present; // bytes in the file before the follower starts
        size_t piece;
    } cases[] = {{"fresh file, small pieces", 0, 4099}, {"resumed file, large pieces", 700000, 1 << 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        test::write_file_bytes(path, bytes.substr(0, c.present));
        FileMd5Follower follower(path.string(), static_cast<int64_t>(c.present));
        for (size_t at = c.present; at < bytes.size(); at += c.piece) {
            append(path, bytes.substr(at, c.piece));
            // The last piece is short, so the announced length is clamped to the file size.
            follower.advance(static_cast<int64_t>(std::min(bytes.size(), at + c.piece)));
        }
        auto sum = follower.finish(static_cast<int64_t>(bytes.size()));
        ASSERT_EQ(sum.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(sum.get(), md5_hex(bytes));
        EXPECT_EQ(md5_file_hex(path.string()), md5_hex(bytes));
    }
}

TEST(FileMd5Follower, AFileShorterThanAnnouncedGivesNoSum) {
    test::TempDir dir;
    test::write_file_bytes(dir / "short", "12345");
    FileMd5Follower follower((dir / "short").string(), 5);
    // Five bytes are present but nine are announced, which gives an empty sum.
    EXPECT_EQ(follower.finish(9).get(), "");
    FileMd5Follower missing((dir / "missing").string(), 0);
    EXPECT_EQ(missing.finish(0).get(), "");
}

TEST(FileMd5Follower, AnUnfinishedFollowerIsCancelledAtOnce) {
    test::TempDir dir;
    test::write_file_bytes(dir / "part", "abc");
    const auto start = std::chrono::steady_clock::now();
    {
        FileMd5Follower follower((dir / "part").string(), 3);
        follower.advance(3);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
} // namespace zelvane
