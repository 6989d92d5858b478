// Safe writes as the kernel sees them: each kind of sync reaches it on the file or folder it is for, with nothing put
// in place of the system calls by the code itself; and a save that meets an interrupted one whose old companion
// cannot be put back keeps that companion for a later save.
#include "zelvane/common/base/safe_file.h"

#include "system_call_log.h"
#include "zelvane/common/base/safe_file_fixtures.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using test::Files;

// A sync as a test expects it: the call, the file or folder relative to the test's folder ("." for that folder),
// and a file's size (-1 for a folder).
struct Sync {
    std::string call;
    std::string path;
    int64_t size;
    bool operator==(const Sync &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Sync &sync) {
    return out << sync.call << " " << sync.path << " (" << sync.size << ")";
}

// The syncs heard, each named relative to `dir`.
std::vector<Sync> syncs_heard(const test::SystemCallLog &log, const fs::path &dir) {
    const fs::path root = fs::canonical(dir);
    std::vector<Sync> syncs;
    for (const test::SyncCall &call : log.syncs()) {
        syncs.push_back({call.name, call.path.lexically_relative(root).string(), call.size});
    }
    return syncs;
}

// With no system call replaced by safe_file's seam, every kind of sync reaches the kernel, on the file it covers
// (while it still has the name it was written under) and on the folder whose entries it puts on the disk.
TEST(SafeFileSystemCalls, EachKindOfSyncReachesTheKernelOnItsFileOrFolder) {
    const struct {
        const char *what;
        std::function<void(const test::TempDir &)> prepare;
        std::function<void(const test::TempDir &)> act;
        std::vector<Sync> expected;
    } cases[] = {
        {"a file replaced",
         [](const test::TempDir &dir) { test::write_file_bytes(dir / "a.yml", "old"); },
         [](const test::TempDir &dir) { write_file_atomically(dir / "a.yml", "abcde"); },
         {{"fsync", "a.yml.tmp", 5}, {"fsync", ".", -1}}},
        {"a data sync",
         [](const test::TempDir &dir) { test::write_file_bytes(dir / "b.data", "1234567"); },
         [](const test::TempDir &dir) { sync_file_data(dir / "b.data"); },
         {{"fdatasync", "b.data", 7}}},
        {"a folder sync",
         [](const test::TempDir &dir) { fs::create_directory(dir / "sub"); },
         [](const test::TempDir &dir) { sync_folder(dir / "sub"); },
         {{"fsync", "sub", -1}}},
        {"a pair saved",
         [](const test::TempDir &dir) {
             test::write_file_bytes(dir / "x.meta", "old meta");
             test::write_file_bytes(dir / "x.data", "old data");
         },
         [](const test::TempDir &dir) { write_files_together(dir / "x.meta", "mm", dir / "x.data", "ddd"); },
         {{"fsync", ".x.meta.zl-new", 2}, {"fsync", ".x.data.zl-new", 3}, {"fsync", ".", -1}}},
        {"new folders made",
         [](const test::TempDir &) {},
         [](const test::TempDir &dir) { make_folders(dir / "p" / "q"); },
         {{"fsync", ".", -1}, {"fsync", "p", -1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        c.prepare(dir);
        const test::SystemCallLog log;
        c.act(dir);
        EXPECT_EQ(syncs_heard(log, dir.path()), c.expected);
    }
}

// An interrupted save kept the old companion aside; the next save, which resolves it first, finds that the companion
// cannot be put back (a folder in its place, or a drive refusing the renames). It fails saying so and leaves every
// side file as it was, the kept companion above all; once the obstacle is gone, a later save resolves the pair
// whether it succeeds or fails while writing.
TEST(SafeFileSystemCalls, AKeptCompanionThatCannotBePutBackWhileResolvingIsKept) {
    const Files undo = {
        {".x.meta.zl-old", "meta 1"}, {".x.meta.zl-new", "meta 2"}, {".x.data.zl-new", "data 2"}, {"x.data", "data 1"}};
    const Files finish = {{".x.meta.zl-old", "meta 1"}, {".x.data.zl-new", "data 2"}, {"x.data", "data 1"}};
    const struct {
        const char *what;
        Files before; // besides the folder in x.meta's place, if any
        bool folder_in_companions_place;
        std::set<std::string> refused; // renames onto these fail, as a failing drive fails them
        Files after_failed_save;
    } cases[] = {
        {"the companion moved aside, a folder in its place",
         undo,
         true,
         {},
         {{"x.meta", "meta 1"}, {"x.data", "data 1"}}},
        {"the companion moved aside, its put-back refused",
         undo,
         false,
         {"x.meta"},
         {{"x.meta", "meta 1"}, {"x.data", "data 1"}}},
        // What stands in the companion's place is no new companion: the data must not follow it.
        {"the companion replaced, a folder in its place since",
         finish,
         true,
         {},
         {{"x.meta", "meta 1"}, {"x.data", "data 1"}}},
        {"the companion replaced, the data's rename and the put-back refused",
         [&] {
             Files files = finish;
             files["x.meta"] = "meta 2";
             return files;
         }(),
         false,
         {"x.meta", "x.data"},
         {{"x.meta", "meta 2"}, {"x.data", "data 2"}}},
    };
    for (const auto &c : cases) {
        for (const bool next_fails : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (next_fails ? ", the next save fails" : ", the next save succeeds"));
            test::TempDir dir;
            test::write_files(dir, c.before);
            if (c.folder_in_companions_place) {
                fs::create_directories(dir / "x.meta" / "inside");
            }
            {
                test::SystemCallLog log;
                std::set<fs::path> refused;
                for (const auto &name : c.refused) {
                    refused.insert(dir / name);
                }
                log.refuse_renames_onto(refused, EIO);
                try {
                    write_files_together(dir / "x.meta", "third meta", dir / "x.data", "third data");
                    ADD_FAILURE() << "no error";
                } catch (const std::runtime_error &e) {
                    EXPECT_NE(std::string(e.what()).find("restore failed"), std::string::npos) << e.what();
                    EXPECT_NE(std::string(e.what()).find("the side files are left for the next save to resolve"),
                              std::string::npos)
                        << e.what();
                }
            }
            EXPECT_EQ(test::folder_bytes(dir.path()), c.before);
            if (c.folder_in_companions_place) {
                fs::remove_all(dir / "x.meta");
            }
            test::expect_the_next_save_to_resolve(dir, next_fails, c.after_failed_save);
        }
    }
}

} // namespace
} // namespace zelvane
