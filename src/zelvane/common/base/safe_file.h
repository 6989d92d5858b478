// Writing whole files so that a reader never meets a half-written one.
// Any thread may call it, but one writer at a time per path: writers of the same path would share "<path>.tmp" (or
// the side files of a pair).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace zelvane {

enum class FileAccess {
    SHARED,    // rw-r--r--
    OWNER_ONLY // rw-------, for files that hold keys
};

// Changes an open file's permissions as ::fchmod does: 0, or -1 with errno set. Replaceable, so that a drive that
// keeps no permissions can be played.
using ChangeMode = std::function<int(int fd, mode_t mode)>;

// Writes the bytes to "<path>.tmp", flushes them to the disk and renames the temporary file onto `path`, so `path`
// holds either its old content or all of the new bytes. Throws std::runtime_error "Unable to write {path}: {reason}"
// when any step fails; the temporary file is removed then and `path` is left as it was. A temporary file left by an
// interrupted write is removed and made afresh, never opened again. A drive that refuses to change permissions
// (ENOSYS, EOPNOTSUPP, EPERM: FUSE FAT mounts) is still written: the fresh file has its mode from its creation.
// `change_mode` replaces ::fchmod.
void write_file_atomically(const std::filesystem::path &path, std::string_view bytes,
                           FileAccess access = FileAccess::SHARED, const ChangeMode &change_mode = {});

// Takes a file's bytes piece by piece, in order.
using ByteSink = std::function<void(std::string_view)>;

// As above, with the bytes handed to the sink by `produce`, so that a large file need not be held whole in memory.
// What `produce` throws removes the temporary file and is passed on.
void write_file_atomically(const std::filesystem::path &path, const std::function<void(const ByteSink &)> &produce,
                           FileAccess access = FileAccess::SHARED, const ChangeMode &change_mode = {});

// Makes `new_name` a second name of `existing` as ::link does: 0, or -1 with errno set.
using LinkFile = std::function<int(const std::filesystem::path &existing, const std::filesystem::path &new_name)>;

// Replaces two files of one folder as a pair, `data` and the `companion` that describes it, so that `data` never
// holds new bytes beside an old or missing companion, whatever step fails or is interrupted:
// - both are written to ".<name>.zl-new" and flushed; the old companion is kept as ".<companion name>.zl-old"
//   (linked, or moved where the drive has no hard links); the companion is renamed into place, then the data; the
//   kept companion is removed only once the new pair is on the disk.
// - when a rename fails the old pair is restored (the old companion put back, or the new one removed when there was
//   none) and the temporary files are removed. Where the old companion cannot be put back, nothing the pair needs is
//   removed: the error says that the side files are left for the next save to resolve.
// - a save interrupted between its renames is finished (the companion in place, the data's temporary file complete)
//   or undone (the companion not yet replaced) at the start of the next save of the pair, before it writes anything,
//   so no mismatched pair is left even when that save fails; stale temporary files are removed.
// Throws std::runtime_error as above. The side names are hidden and the writer's own, so a user's file beside the
// pair is never touched. `link` replaces ::link, so that a drive without hard links can be played; `change_mode` as
// above.
void write_files_together(const std::filesystem::path &companion, std::string_view companion_bytes,
                          const std::filesystem::path &data, std::string_view data_bytes,
                          FileAccess access = FileAccess::SHARED, const LinkFile &link = {},
                          const ChangeMode &change_mode = {});

// Puts a file's written bytes (and the size that reaches them) on the disk, so that they outlive a power loss:
// fdatasync. Throws std::runtime_error "Unable to sync {what}: {reason}" when the system refuses; `what` is the
// file's path.
void sync_file_data(int fd, const std::string &what);
void sync_file_data(const std::filesystem::path &path);

// Puts a folder's entries (files made, renamed into it or removed) on the disk. Best effort: some file systems refuse
// to sync a folder, and what was renamed already stands.
void sync_folder(const std::filesystem::path &folder);

// Makes the folder and every missing parent, each new folder's entry synced into its parent as it is made: files
// synced in a folder whose own entry never reached the disk are lost with it. Throws std::filesystem::filesystem_error
// "create_directories" with the path when a folder cannot be made (a file in its place among them).
void make_folders(const std::filesystem::path &folder);

// Steady-clock time this process has spent in the syncs above and in those of write_file_atomically.
std::chrono::nanoseconds time_in_syncs();

// The system calls that every sync here makes: fdatasync for a file's bytes, fsync for a file written whole and for a
// folder's entries. A test puts its own in their place, which call the system's in turn, to see each sync at the very
// call that makes it; an empty member is the system's own. Set them while no file is written.
struct SyncSystemCalls {
    std::function<int(int fd)> fdatasync;
    std::function<int(int fd)> fsync;
};
void set_sync_system_calls(SyncSystemCalls calls);

// Runs, while set (empty by default), just before write_file_atomically and write_files_together rename a synced
// temporary file `from` onto `path`, on the thread that does it: a test can see whether what a checkpoint names was on
// the disk before the checkpoint took the place of the last. Set it while no file is written.
using FileReplaceHook = std::function<void(const std::filesystem::path &from, const std::filesystem::path &path)>;
void set_file_replace_hook(FileReplaceHook hook);

} // namespace zelvane
