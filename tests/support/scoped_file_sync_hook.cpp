// Syncs heard at the system calls: each one's file or folder told from its descriptor.
#include "support/scoped_file_sync_hook.h"

#include <climits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace zelvane::test {
namespace {

namespace fs = std::filesystem;

using Hook = std::function<void(const FileSyncNote &)>;

// Reads the /proc/self/fd link to name the open file. readlink writes no terminating zero, so its
// returned length bounds the string. An empty path means the link could not be read.
fs::path descriptor_path(int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? fs::path(std::string(target, static_cast<size_t>(length))) : fs::path();
}

// Makes the system's sync and tells the hook what it covered.
int heard_sync(int fd, int (*system_call)(int), const Hook &hook) {
    struct stat status {};
    // When fstat fails, the descriptor is treated as a file with size -1.
    const bool known = ::fstat(fd, &status) == 0;
    FileSyncNote note;
    note.path = descriptor_path(fd);
    const bool folder = known && S_ISDIR(status.st_mode);
    if (folder) {
        note.event = FileSyncEvent::FOLDER_SYNCED;
        // The names are taken before the call, so entries_before holds what the sync certainly
        // covers.
        note.entries_before = folder_names(note.path);
    } else {
        note.event = FileSyncEvent::DATA_SYNCED;
        note.size = known ? static_cast<int64_t>(status.st_size) : -1;
    }
    const int result = system_call(fd);
    // A failed sync returns its result to the caller without reaching the hook; the hook hears
    // only successful syncs.
    if (result != 0)
        return result;
    if (folder)
        note.entries_after = folder_names(note.path);
    hook(note);
    return 0;
}

} // namespace

std::set<std::string> folder_names(const fs::path &folder) {
    std::set<std::string> names;
    std::error_code error;
    // An error ends the loop quietly: an unreadable folder yields the names read so far, or none
    // when opening failed.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        names.insert(entry->path().filename().string());
    return names;
}

ScopedFileSyncHook::ScopedFileSyncHook(std::function<void(const FileSyncNote &)> hook) {
    // One shared copy of the hook is held by all three lambdas and lives as long as any of them
    // stays installed.
    auto shared = std::make_shared<Hook>(std::move(hook));
    // The first wrapper makes the fdatasync call and the second the fsync call, each through
    // heard_sync.
    set_sync_system_calls({[shared](int fd) { return heard_sync(fd, ::fdatasync, *shared); },
                           [shared](int fd) { return heard_sync(fd, ::fsync, *shared); }});
    set_file_replace_hook([shared](const fs::path &from, const fs::path &path) {
        FileSyncNote note;
        note.event = FileSyncEvent::REPLACING;
        note.path = path;
        note.from = from;
        (*shared)(note);
    });
}

// Installs empty callables in place of both, so no later sync or replacement calls into this hook.
ScopedFileSyncHook::~ScopedFileSyncHook() {
    set_sync_system_calls({});
    set_file_replace_hook({});
}

} // namespace zelvane::test
