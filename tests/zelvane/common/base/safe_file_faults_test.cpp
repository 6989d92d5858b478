// Failures in the middle of a safe write: the disk refusing bytes after the temporary file was opened, a drive
// without hard links.
#include "zelvane/common/base/safe_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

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

// ::link as a drive without hard links answers it (FAT and exFAT refuse with EPERM, some network shares with
// EOPNOTSUPP or EMLINK): the names are looked up first, then the link is refused. Counts its calls.
LinkFile refusing_links(int refusal, int &calls) {
    return [refusal, &calls](const std::filesystem::path &existing, const std::filesystem::path &new_name) {
        ++calls;
        struct stat info {};
        if (::lstat(existing.c_str(), &info) != 0) {
            return -1;
        }
        errno = ::lstat(new_name.c_str(), &info) == 0 ? EEXIST : refusal;
        return -1;
    };
}

// Where no hard link can keep the old companion aside, a pair saved again under its name is still replaced as a
// pair: both new, or the old companion back when the data cannot follow; no side file is left either way, and a
// user's file named like one is not taken for one.
TEST(SafeFileFaults, APairIsReplacedOnADriveWithoutHardLinks) {
    const struct {
        const char *what;
        int refusal;
        bool data_blocked; // a non-empty folder takes the data's place after the first save: the second fails
        bool interrupted;  // side files of an interrupted save lie in the folder before the second
    } cases[] = {
        {"FAT", EPERM, false, false},
        {"a share without links", EOPNOTSUPP, false, false},
        {"a share refusing more links", EMLINK, false, false},
        {"FAT, after an interrupted save", EPERM, false, true},
        {"FAT, the data cannot follow", EPERM, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        int calls = 0;
        const LinkFile link = refusing_links(c.refusal, calls);
        test::write_file_bytes(dir / "x.meta.old", "user's notes");
        write_files_together(dir / "x.meta", "first meta", dir / "x.data", "first data", FileAccess::SHARED, link);
        if (c.interrupted) {
            test::write_file_bytes(dir / ".x.meta.zl-old", "older meta");
            test::write_file_bytes(dir / ".x.data.zl-new", "half data");
        }
        if (c.data_blocked) {
            std::filesystem::remove(dir / "x.data");
            std::filesystem::create_directories(dir / "x.data" / "inside");
            EXPECT_THROW(write_files_together(dir / "x.meta", "second meta", dir / "x.data", "second data",
                                              FileAccess::SHARED, link),
                         std::runtime_error);
            EXPECT_EQ(test::read_file_bytes(dir / "x.meta"), "first meta");
            EXPECT_TRUE(std::filesystem::is_directory(dir / "x.data" / "inside"));
        } else {
            write_files_together(dir / "x.meta", "second meta", dir / "x.data", "second data", FileAccess::SHARED,
                                 link);
            EXPECT_EQ(test::read_file_bytes(dir / "x.meta"), "second meta");
            EXPECT_EQ(test::read_file_bytes(dir / "x.data"), "second data");
        }
        EXPECT_GT(calls, 0);
        EXPECT_EQ(test::read_file_bytes(dir / "x.meta.old"), "user's notes");
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"x.data", "x.meta", "x.meta.old"}));
    }
}

} // namespace
} // namespace zelvane
