// Failures in the middle of a safe write: the disk refusing bytes after the temporary file was opened, a drive
// without hard links or permissions, a save of a pair interrupted or unable to put its old companion back.
#include "zelvane/common/base/safe_file.h"

#include "safe_file_fixtures.h"

#include "support/scoped_file_sync_hook.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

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

using test::Files;
using test::save_failing_while_writing;

// A save interrupted between its renames left side files behind. The next save finishes or undoes it before it
// writes anything, so that the pair matches even when that save fails; one that succeeds leaves only its new pair.
TEST(SafeFileFaults, ASaveInterruptedBetweenItsRenamesIsResolvedByTheNext) {
    const struct {
        const char *what;
        Files before;
        bool kept_linked; // the kept companion is a second name of x.meta rather than a file of its own
        Files after_failed_save;
    } cases[] = {
        {"only the temporary files were written",
         {{"x.meta", "meta 1"}, {"x.data", "data 1"}, {".x.meta.zl-new", "meta 2"}, {".x.data.zl-new", "data 2"}},
         false,
         {{"x.meta", "meta 1"}, {"x.data", "data 1"}}},
        {"the companion was moved aside",
         {{".x.meta.zl-old", "meta 1"},
          {"x.data", "data 1"},
          {".x.meta.zl-new", "meta 2"},
          {".x.data.zl-new", "data 2"}},
         false,
         {{"x.meta", "meta 1"}, {"x.data", "data 1"}}},
        {"the companion was linked aside",
         {{"x.meta", "meta 1"}, {"x.data", "data 1"}, {".x.meta.zl-new", "meta 2"}, {".x.data.zl-new", "data 2"}},
         true,
         {{"x.meta", "meta 1"}, {"x.data", "data 1"}}},
        {"the companion was replaced, the data not",
         {{"x.meta", "meta 2"}, {".x.meta.zl-old", "meta 1"}, {"x.data", "data 1"}, {".x.data.zl-new", "data 2"}},
         false,
         {{"x.meta", "meta 2"}, {"x.data", "data 2"}}},
        {"both were replaced",
         {{"x.meta", "meta 2"}, {".x.meta.zl-old", "meta 1"}, {"x.data", "data 2"}},
         false,
         {{"x.meta", "meta 2"}, {"x.data", "data 2"}}},
        {"a first companion was put in place, the data not",
         {{"x.meta", "meta 2"}, {"x.data", "data 1"}, {".x.data.zl-new", "data 2"}},
         false,
         {{"x.meta", "meta 2"}, {"x.data", "data 2"}}},
    };
    for (const auto &c : cases) {
        for (const bool next_fails : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (next_fails ? ", the next save fails" : ", the next save succeeds"));
            test::TempDir dir;
            test::write_files(dir, c.before);
            if (c.kept_linked) {
                std::filesystem::create_hard_link(dir / "x.meta", dir / ".x.meta.zl-old");
            }
            test::expect_the_next_save_to_resolve(dir, next_fails, c.after_failed_save);
        }
    }
}

// Where the old companion cannot be put back after a failed rename, nothing the pair needs is removed: the kept
// companion (and the new data when the new companion is in place) stay for the next save, which resolves them once
// the drive answers again, and the error says so.
TEST(SafeFileFaults, AnOldCompanionThatCannotBePutBackIsLeftForTheNextSave) {
    const struct {
        const char *what;
        int link_refusal;        // 0: hard links work; else the drive refuses them so, and the companion is moved
        const char *blocked_at;  // the rename before which x.meta and x.data stop taking renames
        Files left;              // the side files left by the failed save
        Files after_failed_save; // the folder after the next save, which fails while writing
    } cases[] = {
        {"the data cannot follow the new companion",
         0,
         "x.data",
         {{".x.meta.zl-old", "old meta"}, {".x.data.zl-new", "new data"}},
         {{"x.meta", "new meta"}, {"x.data", "new data"}}},
        {"the companion moved aside cannot be replaced",
         EPERM,
         "x.meta",
         {{".x.meta.zl-old", "old meta"}, {".x.meta.zl-new", "new meta"}, {".x.data.zl-new", "new data"}},
         {{"x.meta", "old meta"}, {"x.data", "old data"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::write_file_bytes(dir / "x.meta", "old meta");
        test::write_file_bytes(dir / "x.data", "old data");
        std::filesystem::create_directory(dir / "aside");
        // The pair's names taken by folders that cannot be replaced, their files moved out of the way meanwhile.
        std::vector<std::string> blocked;
        const auto block = [&](const std::string &name) {
            if (std::filesystem::exists(dir / name)) {
                std::filesystem::rename(dir / name, dir / "aside" / name);
            }
            std::filesystem::create_directories(dir / name / "inside");
            blocked.push_back(name);
        };
        int calls = 0;
        const LinkFile link = c.link_refusal != 0 ? refusing_links(c.link_refusal, calls) : LinkFile{};
        {
            const test::ScopedFileSyncHook hook([&](const test::FileSyncNote &note) {
                if (note.event == test::FileSyncEvent::REPLACING && note.path.filename() == c.blocked_at) {
                    block("x.meta");
                    block("x.data");
                }
            });
            try {
                write_files_together(dir / "x.meta", "new meta", dir / "x.data", "new data", FileAccess::SHARED, link);
                FAIL() << "no error";
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find("left for the next save"), std::string::npos) << e.what();
            }
        }
        for (const auto &name : blocked) {
            std::filesystem::remove_all(dir / name);
            if (std::filesystem::exists(dir / "aside" / name)) {
                std::filesystem::rename(dir / "aside" / name, dir / name);
            }
        }
        std::filesystem::remove(dir / "aside");
        Files left = test::folder_bytes(dir.path());
        left.erase("x.meta");
        left.erase("x.data");
        EXPECT_EQ(left, c.left);
        save_failing_while_writing(dir);
        EXPECT_EQ(test::folder_bytes(dir.path()), c.after_failed_save);
    }
}

// fchmod as a drive that keeps no permissions answers it (FUSE FAT mounts refuse with ENOSYS, EOPNOTSUPP or EPERM).
ChangeMode refusing_mode_changes(int refusal) {
    return [refusal](int, mode_t) {
        errno = refusal;
        return -1;
    };
}

// A file made afresh has its mode from its creation, so a drive that refuses to change it still takes the save;
// other failures of the change still fail it and leave the old files.
TEST(SafeFileFaults, ADriveThatRefusesPermissionChangesStillSaves) {
    const struct {
        const char *what;
        int refusal;
        const char *error; // empty: the save succeeds
    } cases[] = {
        {"not implemented", ENOSYS, ""},
        {"not supported", EOPNOTSUPP, ""},
        {"not permitted", EPERM, ""},
        {"an input/output error", EIO, "chmod failed: Input/output error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::write_file_bytes(dir / "a.yml", "old");
        test::write_file_bytes(dir / "x.meta", "old meta");
        test::write_file_bytes(dir / "x.data", "old data");
        const ChangeMode change_mode = refusing_mode_changes(c.refusal);
        const std::function<void()> saves[] = {
            [&] { write_file_atomically(dir / "a.yml", "new", FileAccess::SHARED, change_mode); },
            [&] {
                write_file_atomically(
                    dir / "a.yml", [](const ByteSink &sink) { sink("new"); }, FileAccess::SHARED, change_mode);
            },
            [&] {
                write_files_together(dir / "x.meta", "new meta", dir / "x.data", "new data", FileAccess::SHARED, {},
                                     change_mode);
            },
        };
        for (const auto &save : saves) {
            if (std::string(c.error).empty()) {
                save();
                continue;
            }
            try {
                save();
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
        const bool saved = std::string(c.error).empty();
        EXPECT_EQ(test::folder_bytes(dir.path()),
                  saved ? (Files{{"a.yml", "new"}, {"x.meta", "new meta"}, {"x.data", "new data"}})
                        : (Files{{"a.yml", "old"}, {"x.meta", "old meta"}, {"x.data", "old data"}}));
    }
}

} // namespace
} // namespace zelvane
