#include "zelvane/common/base/safe_file.h"

#include "support/scoped_file_sync_hook.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvane {
namespace {

TEST(SafeFile, ReplacesWholeFileAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto path = dir / "a.yml";
    test::write_file_bytes(path, "old content that is longer than the new one");
    write_file_atomically(path, "new");
    EXPECT_EQ(test::read_file_bytes(path), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.yml.tmp"));
}

TEST(SafeFile, BytesHandedOverInPiecesAndAFailingProducer) {
    test::TempDir dir;
    const auto path = dir / "a.chk";
    test::write_file_bytes(path, "old");
    write_file_atomically(path, [](const ByteSink &sink) {
        sink("first ");
        sink("");
        sink("second");
    });
    EXPECT_EQ(test::read_file_bytes(path), "first second");
    // A producer that fails half-way leaves the file as it was and no temporary file.
    EXPECT_THROW(write_file_atomically(path,
                                       [](const ByteSink &sink) {
                                           sink("half");
                                           throw std::runtime_error("producer failed");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(test::read_file_bytes(path), "first second");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.chk.tmp"));
}

TEST(SafeFile, Permissions) {
    test::TempDir dir;
    const struct {
        FileAccess access;
        mode_t mode;
    } cases[] = {{FileAccess::SHARED, 0644}, {FileAccess::OWNER_ONLY, 0600}};
    for (const auto &c : cases) {
        const auto path = dir / "key.bin";
        // A stale temporary with wide permissions must not leak them into the result.
        test::write_file_bytes(dir / "key.bin.tmp", "stale");
        ::chmod((dir / "key.bin.tmp").c_str(), 0666);
        write_file_atomically(path, "secret", c.access);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.mode);
    }
}

TEST(SafeFile, FailedWriteThrowsAndLeavesTheOldFile) {
    test::TempDir dir;
    const auto path = dir / "a.yml";
    test::write_file_bytes(path, "old");
    // A directory where the temporary file should go makes the open fail, also for root.
    std::filesystem::create_directory(dir / "a.yml.tmp");
    try {
        write_file_atomically(path, "new");
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to write " + path.string() + ": open failed", 0), 0u) << e.what();
    }
    EXPECT_EQ(test::read_file_bytes(path), "old");

    EXPECT_THROW(write_file_atomically(dir / "missing" / "b.yml", "x"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A link left in the temporary file's place (a stale one, or one planted in a shared folder) is never written
// through: the write fails and the file the link leads to keeps its bytes.
TEST(SafeFile, ALinkInTheTemporaryPlaceIsNotWrittenThrough) {
    test::TempDir dir;
    const auto path = dir / "a.zlt";
    test::write_file_bytes(dir / "target", "someone's file");
    std::filesystem::create_symlink(dir / "target", dir / "a.zlt.tmp");
    EXPECT_THROW(write_file_atomically(path, "new"), std::runtime_error);
    EXPECT_EQ(test::read_file_bytes(dir / "target"), "someone's file");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A temporary file a crashed save left is removed and made afresh, never opened again: a drive that ignores O_TRUNC
// (a FUSE FAT driver) would keep the stale file's tail behind the new bytes. A second name held to the stale file
// shows that its bytes were not touched.
TEST(SafeFile, AStaleTemporaryIsReplacedByAFreshFile) {
    const struct {
        const char *what;
        const char *temporary; // where the stale file lies
        const char *result;    // the file that takes the new bytes
        std::function<void(const test::TempDir &)> save;
    } cases[] = {
        {"a file", "a.yml.tmp", "a.yml",
         [](const test::TempDir &dir) { write_file_atomically(dir / "a.yml", "DATA-FOUR"); }},
        {"a pair's companion", ".x.meta.zl-new", "x.meta",
         [](const test::TempDir &dir) { write_files_together(dir / "x.meta", "DATA-FOUR", dir / "x.data", "data"); }},
        {"a pair's data", ".x.data.zl-new", "x.data",
         [](const test::TempDir &dir) { write_files_together(dir / "x.meta", "meta", dir / "x.data", "DATA-FOUR"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::write_file_bytes(dir / c.temporary, "DATA-FOURTEEN, STALE");
        std::filesystem::create_hard_link(dir / c.temporary, dir / "held");
        c.save(dir);
        EXPECT_EQ(test::read_file_bytes(dir / c.result), "DATA-FOUR");
        EXPECT_EQ(test::read_file_bytes(dir / "held"), "DATA-FOURTEEN, STALE");
        EXPECT_FALSE(std::filesystem::exists(dir / c.temporary));
        struct stat result {};
        struct stat held {};
        ASSERT_EQ(::stat((dir / c.result).c_str(), &result), 0);
        ASSERT_EQ(::stat((dir / "held").c_str(), &held), 0);
        EXPECT_NE(result.st_ino, held.st_ino);
        EXPECT_EQ(held.st_nlink, 1u);
    }
}

// The old companion stays under its side name until the new pair is on the disk: a crash before that leaves it there
// for the next save to resolve the pair with.
TEST(SafeFileTogether, TheOldCompanionIsKeptUntilTheNewPairIsOnTheDisk) {
    test::TempDir dir;
    test::write_file_bytes(dir / "x.meta", "old meta");
    test::write_file_bytes(dir / "x.data", "old data");
    const auto kept = dir / ".x.meta.zl-old";
    std::vector<std::string> heard;
    {
        const test::ScopedFileSyncHook hook([&](const test::FileSyncNote &note) {
            const std::string holding = std::filesystem::exists(kept) ? test::read_file_bytes(kept) : "-";
            switch (note.event) {
            case test::FileSyncEvent::DATA_SYNCED:
                break;
            case test::FileSyncEvent::FOLDER_SYNCED:
                heard.push_back("folder synced, kept " + holding);
                break;
            case test::FileSyncEvent::REPLACING:
                heard.push_back("replacing " + note.path.filename().string() + ", kept " + holding);
                break;
            }
        });
        write_files_together(dir / "x.meta", "new meta", dir / "x.data", "new data");
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"replacing x.meta, kept old meta", "replacing x.data, kept old meta",
                                               "folder synced, kept old meta"}));
    EXPECT_EQ(test::folder_bytes(dir.path()),
              (std::map<std::string, std::string>{{"x.meta", "new meta"}, {"x.data", "new data"}}));
}

// Two files replaced as a pair: both new, or the old pair as it was (an old companion put back, a new one taken away
// when there was none before), and never a temporary or backup file left behind.
TEST(SafeFileTogether, BothAreReplacedOrTheOldPairStays) {
    const struct {
        const char *what;
        bool old_companion;
        const char *blocked; // the path a non-empty folder takes, so that renaming onto it fails; none: nothing fails
    } cases[] = {
        {"both written", true, nullptr},
        {"both written where neither was", false, nullptr},
        {"data cannot be renamed", true, "x.data"},
        {"data cannot be renamed, no companion before", false, "x.data"},
        {"companion cannot be renamed", false, "x.meta"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        if (c.old_companion) {
            test::write_file_bytes(dir / "x.meta", "old meta");
        }
        if (c.blocked != nullptr) {
            std::filesystem::create_directories(dir / c.blocked / "inside");
        }
        if (c.blocked == nullptr || std::string(c.blocked) != "x.data") {
            test::write_file_bytes(dir / "x.data", "old data");
        }
        const bool fails = c.blocked != nullptr;
        if (fails) {
            EXPECT_THROW(write_files_together(dir / "x.meta", "new meta", dir / "x.data", "new data"),
                         std::runtime_error);
        } else {
            write_files_together(dir / "x.meta", "new meta", dir / "x.data", "new data");
        }
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
            names.insert(entry.path().filename().string());
        }
        if (!fails) {
            EXPECT_EQ(test::read_file_bytes(dir / "x.meta"), "new meta");
            EXPECT_EQ(test::read_file_bytes(dir / "x.data"), "new data");
            EXPECT_EQ(names, (std::set<std::string>{"x.data", "x.meta"}));
            continue;
        }
        EXPECT_TRUE(std::filesystem::is_directory(dir / c.blocked / "inside"));
        if (std::string(c.blocked) == "x.data") {
            if (c.old_companion) {
                EXPECT_EQ(test::read_file_bytes(dir / "x.meta"), "old meta");
            }
            EXPECT_EQ(names, c.old_companion ? (std::set<std::string>{"x.data", "x.meta"})
                                             : (std::set<std::string>{"x.data"}));
        } else {
            EXPECT_EQ(test::read_file_bytes(dir / "x.data"), "old data");
            EXPECT_EQ(names, (std::set<std::string>{"x.data", "x.meta"}));
        }
    }
}

// The pair's temporary files and the old companion kept aside while it is replaced go under hidden names of the
// program's own: a user's files with plain names beside the pair are never touched, and side files that an
// interrupted save left behind are cleared by the next save (the old companion put back first when the
// interruption took it from its place).
TEST(SafeFileTogether, SideFilesAreTheProgramsOwn) {
    const struct {
        const char *what;
        std::map<std::string, std::string> before; // files in the folder before the save
        bool data_blocked;                         // a non-empty folder where the data goes: the save fails
        std::map<std::string, std::string> after;  // regular files in the folder after it
    } cases[] = {
        {"a user's files with plain names beside the pair",
         {{"x.meta", "old meta"},
          {"x.data", "old data"},
          {"x.meta.old", "user's notes"},
          {"x.meta.tmp", "user's draft"},
          {"x.data.tmp", "user's samples"}},
         false,
         {{"x.meta", "new meta"},
          {"x.data", "new data"},
          {"x.meta.old", "user's notes"},
          {"x.meta.tmp", "user's draft"},
          {"x.data.tmp", "user's samples"}}},
        {"side files of an interrupted save",
         {{"x.meta", "old meta"},
          {"x.data", "old data"},
          {".x.meta.zl-old", "older meta"},
          {".x.meta.zl-new", "half meta"},
          {".x.data.zl-new", "half data"}},
         false,
         {{"x.meta", "new meta"}, {"x.data", "new data"}}},
        {"a save interrupted between its renames, then one whose data cannot follow",
         {{".x.meta.zl-old", "old meta"}, {".x.meta.zl-new", "half meta"}},
         true,
         {{"x.meta", "old meta"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        for (const auto &[name, bytes] : c.before) {
            test::write_file_bytes(dir / name, bytes);
        }
        if (c.data_blocked) {
            std::filesystem::create_directories(dir / "x.data" / "inside");
            EXPECT_THROW(write_files_together(dir / "x.meta", "new meta", dir / "x.data", "new data"),
                         std::runtime_error);
        } else {
            write_files_together(dir / "x.meta", "new meta", dir / "x.data", "new data");
        }
        std::map<std::string, std::string> after;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.is_regular_file()) {
                after[entry.path().filename().string()] = test::read_file_bytes(entry.path());
            }
        }
        EXPECT_EQ(after, c.after);
    }
}

TEST(SafeFileSyncHook, HearsEachSyncWithTheSizeItCoversAndEachReplacementBeforeItsRename) {
    test::TempDir dir;
    std::vector<std::string> heard;
    const auto name = [&](const std::filesystem::path &path) {
        return std::filesystem::equivalent(path, dir.path()) ? std::string(".") : path.filename().string();
    };
    std::optional<test::ScopedFileSyncHook> hook;
    hook.emplace([&](const test::FileSyncNote &note) {
        switch (note.event) {
        case test::FileSyncEvent::DATA_SYNCED:
            heard.push_back("synced " + name(note.path) + " " + std::to_string(note.size));
            break;
        case test::FileSyncEvent::FOLDER_SYNCED:
            heard.push_back("folder " + name(note.path));
            break;
        case test::FileSyncEvent::REPLACING:
            heard.push_back("replacing " + name(note.from) + " onto " + name(note.path) + " holding " +
                            (std::filesystem::exists(note.path) ? test::read_file_bytes(note.path) : "-"));
            break;
        }
    });
    const struct {
        const char *what;
        std::function<void()> act;
        std::vector<std::string> heard;
    } cases[] = {
        {"a file replaced",
         [&] { write_file_atomically(dir / "a.txt", "12345"); },
         {"synced a.txt.tmp 5", "replacing a.txt.tmp onto a.txt holding old", "folder ."}},
        {"an open file's data",
         [&] {
             const std::string path = (dir / "b.bin").string();
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "defgh", 5), 5);
             sync_file_data(fd, path);
             ::close(fd);
         },
         {"synced b.bin 8"}},
        {"a file's data by its path", [&] { sync_file_data(dir / "b.bin"); }, {"synced b.bin 8"}},
        {"a folder", [&] { sync_folder(dir.path()); }, {"folder ."}},
        {"a pair",
         [&] { write_files_together(dir / "x.meta", "meta", dir / "x.data", "data!"); },
         {"synced .x.meta.zl-new 4", "synced .x.data.zl-new 5", "replacing .x.meta.zl-new onto x.meta holding -",
          "replacing .x.data.zl-new onto x.data holding -", "folder ."}},
    };
    test::write_file_bytes(dir / "a.txt", "old");
    test::write_file_bytes(dir / "b.bin", "abc");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        heard.clear();
        c.act();
        EXPECT_EQ(heard, c.heard);
    }
    // Unset, it hears nothing.
    hook.reset();
    heard.clear();
    write_file_atomically(dir / "a.txt", "again");
    sync_folder(dir.path());
    EXPECT_TRUE(heard.empty());
}

// Every sync goes through the system calls a test can replace: one that fails is a failure of the sync, and what was
// being replaced stays as it was.
TEST(SafeFileSyncHook, EverySyncIsTheSystemCallsOwn) {
    test::TempDir dir;
    test::write_file_bytes(dir / "a.txt", "old");
    int calls = 0;
    const auto refuse = [&calls](int) {
        ++calls;
        errno = EIO;
        return -1;
    };
    set_sync_system_calls({refuse, refuse});
    struct Restore {
        ~Restore() { set_sync_system_calls({}); }
    } restore;
    EXPECT_THROW(sync_file_data(dir / "a.txt"), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(write_file_atomically(dir / "a.txt", "new"), std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(test::read_file_bytes(dir / "a.txt"), "old");
    EXPECT_THROW(write_files_together(dir / "x.meta", "meta", dir / "x.data", "data"), std::runtime_error);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.data"));
    sync_folder(dir.path()); // best effort: refused without a word
    EXPECT_EQ(calls, 4);
}

// Each folder made is synced into its parent, from the outermost down; one that exists is left alone.
TEST(SafeFileFolders, EachNewFolderIsSyncedIntoItsParent) {
    test::TempDir dir;
    std::vector<std::string> synced;
    {
        const test::ScopedFileSyncHook hook([&](const test::FileSyncNote &note) {
            if (note.event == test::FileSyncEvent::FOLDER_SYNCED)
                synced.push_back(std::filesystem::relative(note.path, std::filesystem::canonical(dir.path())).string() +
                                 " holding " + (note.entries_before.empty() ? "-" : *note.entries_before.rbegin()));
        });
        make_folders(dir / "a" / "b" / "c" / "");
        make_folders(dir / "a" / "b");
        make_folders(dir / "a" / "d");
    }
    EXPECT_EQ(synced, (std::vector<std::string>{". holding a", "a holding b", "a/b holding c", "a holding d"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));
    test::write_file_bytes(dir / "file", "x");
    try {
        make_folders(dir / "file" / "sub");
        FAIL() << "a file in a folder's place was taken for one";
    } catch (const std::filesystem::filesystem_error &error) {
        EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace zelvane
