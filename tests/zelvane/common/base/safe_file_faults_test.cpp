// Failures in the middle of a safe write: the disk refusing bytes after the temporary file was opened.
#include "zelvane/common/base/safe_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <sys/resource.h>

namespace zelvane {
namespace {

// Caps the size of files this process may write (also for root), as a full disk would; restores it on exit.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN); // get EFBIG back instead of being killed
        rlimit cap = saved_;
        cap.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeCap() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST(SafeFileFaults, ShortWriteKeepsTheOldFileAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto path = dir / "collection.zlc";
    test::write_file_bytes(path, "old content");
    const std::string large(64 * 1024, 'n');
    {
        FileSizeCap cap(4096);
        try {
            write_file_atomically(path, large);
            FAIL() << "a short write was reported as success";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("write failed"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(test::read_file_bytes(path), "old content");
    EXPECT_FALSE(std::filesystem::exists(dir / "collection.zlc.tmp"));

    write_file_atomically(path, large); // without the cap the same write goes through
    EXPECT_EQ(test::read_file_bytes(path), large);
}

TEST(SafeFileFaults, FailedRenameKeepsTheOldTarget) {
    test::TempDir dir;
    // A non-empty folder cannot be replaced by a file.
    std::filesystem::create_directories(dir / "target" / "inside");
    EXPECT_THROW(write_file_atomically(dir / "target", "bytes"), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
    EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));
}

} // namespace
} // namespace zelvane
