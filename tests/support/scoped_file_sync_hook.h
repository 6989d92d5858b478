// What a test hears of the syncs and replacements of files, set for one test and unset however the test ends: a hook
// left behind would reach into the test's objects, gone by then, at the next sync of a later test. The syncs are
// heard at the system calls themselves, so a sync that is only said to happen is not heard.
#pragma once

#include "zelvane/common/base/safe_file.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace zelvane::test {

enum class FileSyncEvent {
    DATA_SYNCED,   // the bytes of the file `path` up to `size` are on the disk
    FOLDER_SYNCED, // the entries of the folder `path` are on the disk
    REPLACING      // the synced temporary file `from` is about to be renamed onto `path`
};

struct FileSyncNote {
    FileSyncEvent event = FileSyncEvent::DATA_SYNCED;
    std::filesystem::path path; // the file's path as the system tells it (REPLACING: as the caller named it)
    std::filesystem::path from; // REPLACING only
    int64_t size = -1;          // DATA_SYNCED: the file's size as its sync began
    // FOLDER_SYNCED: the names the folder held as its sync began, which it certainly covers, and those it held once
    // the sync was done: a name gone by then is certainly gone from the disk.
    std::set<std::string> entries_before;
    std::set<std::string> entries_after;
};

// The names a folder holds now; none when it cannot be read.
std::set<std::string> folder_names(const std::filesystem::path &folder);

class ScopedFileSyncHook {
public:
    // `hook` runs on the thread that syncs or replaces, after each successful sync and before each replacement.
    explicit ScopedFileSyncHook(std::function<void(const FileSyncNote &)> hook);
    ~ScopedFileSyncHook();
    ScopedFileSyncHook(const ScopedFileSyncHook &) = delete;
    ScopedFileSyncHook &operator=(const ScopedFileSyncHook &) = delete;
};

} // namespace zelvane::test
