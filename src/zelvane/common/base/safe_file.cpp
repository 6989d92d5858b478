// Temporary file, checked writes, fsync, rename.
#include "zelvane/common/base/safe_file.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvane {
namespace {

std::atomic<int64_t> sync_nanoseconds{0};

// Adds the time of one sync to the process's total.
class SyncTimer {
public:
    SyncTimer() : start_(std::chrono::steady_clock::now()) {}
    ~SyncTimer() {
        sync_nanoseconds.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count(),
            std::memory_order_relaxed);
    }
    SyncTimer(const SyncTimer &) = delete;
    SyncTimer &operator=(const SyncTimer &) = delete;

private:
    std::chrono::steady_clock::time_point start_;
};

SyncSystemCalls &system_calls() {
    static SyncSystemCalls calls;
    return calls;
}

int system_fdatasync(int fd) {
    return system_calls().fdatasync ? system_calls().fdatasync(fd) : ::fdatasync(fd);
}

int system_fsync(int fd) {
    return system_calls().fsync ? system_calls().fsync(fd) : ::fsync(fd);
}

FileReplaceHook &replace_hook() {
    static FileReplaceHook hook;
    return hook;
}

// Told before the rename, so that the hook sees the files as they are when the new version takes the old one's place.
void tell_replacing(const std::filesystem::path &from, const std::filesystem::path &path) {
    if (replace_hook())
        replace_hook()(from, path);
}

[[noreturn]] void fail(const std::filesystem::path &path, const std::string &step, int error_number) {
    throw std::runtime_error(
        fmt::format("Unable to write {}: {} failed: {}", path.string(), step, std::strerror(error_number)));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Close reports late write errors (NFS, quotas), so its result counts.
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view bytes, const std::filesystem::path &path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(path, "write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Removes a temporary file that an interrupted write left, so that the new one is made afresh: a drive that ignores
// O_TRUNC (a FUSE FAT driver) would keep the old file's tail behind the new bytes. Only a regular file: a link or a
// folder in its place was not left by a write, and the exclusive creation refuses it.
void remove_stale_temporary(const std::filesystem::path &temporary) {
    struct stat info {};
    if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        ::unlink(temporary.c_str());
    }
}

// How a drive that keeps no permissions (FUSE FAT mounts) refuses to change them.
bool refuses_permissions(int error_number) {
    return error_number == ENOSYS || error_number == EOPNOTSUPP || error_number == EPERM;
}

void write_temporary(const std::filesystem::path &temporary, const std::filesystem::path &path,
                     const std::function<void(const ByteSink &)> &produce, FileAccess access,
                     const ChangeMode &change_mode) {
    const mode_t mode = access == FileAccess::OWNER_ONLY ? 0600 : 0644;
    remove_stale_temporary(temporary);
    // Never through a link, never an old file again: one left in the place makes the open fail.
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
        fail(path, "open", errno);
    }
    // The umask may have narrowed the mode the file was made with. A drive that refuses the change keeps that mode.
    if ((change_mode ? change_mode(fd.get(), mode) : ::fchmod(fd.get(), mode)) != 0 && !refuses_permissions(errno)) {
        fail(path, "chmod", errno);
    }
    produce([&](std::string_view bytes) { write_all(fd.get(), bytes, path); });
    const SyncTimer timer;
    if (system_fsync(fd.get()) != 0) {
        fail(path, "fsync", errno);
    }
    if (fd.close() != 0) {
        fail(path, "close", errno);
    }
}

void sync_directory(const std::filesystem::path &path) {
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    sync_folder(directory);
}

// write_files_together's files beside the pair: hidden names of its own, so that it never replaces or removes a file
// of the user's (a "<name>.old" or "<name>.tmp" of theirs), and knows one an interrupted save left for its own.
const char *const NEW_SIDE_TAG = ".zl-new"; // a new version being written
const char *const OLD_SIDE_TAG = ".zl-old"; // the old companion, kept while the new one takes its place

// ".<name><tag>" in the folder of `path`.
std::filesystem::path side_name(const std::filesystem::path &path, const char *tag) {
    return path.parent_path() / ("." + path.filename().string() + tag);
}

enum class KeptCompanion {
    NONE,   // there was no old companion
    LINKED, // a second name of it: the companion stays in its place until the new one replaces it
    MOVED   // renamed aside: its place stays empty until the new one is renamed in
};

// Keeps the old companion under `kept` while the new one takes its place. A hard link leaves the companion where it
// is; drives without them (FAT and exFAT refuse with EPERM, some network shares with EOPNOTSUPP or EMLINK) get a
// rename, which the caller undoes when the pair cannot be completed.
KeptCompanion keep_companion(const std::filesystem::path &companion, const std::filesystem::path &kept,
                             const LinkFile &link) {
    struct stat info {};
    if (::lstat(companion.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return KeptCompanion::NONE;
        }
        fail(companion, "backup", errno);
    }
    // A folder in the companion's place would be moved aside with all it holds; the new companion cannot replace it.
    if (S_ISDIR(info.st_mode)) {
        fail(companion, "backup", EISDIR);
    }
    if ((link ? link(companion, kept) : ::link(companion.c_str(), kept.c_str())) == 0) {
        return KeptCompanion::LINKED;
    }
    if (::rename(companion.c_str(), kept.c_str()) == 0) {
        return KeptCompanion::MOVED;
    }
    fail(companion, "backup", errno);
}

// The files of a pair's save.
struct PairFiles {
    std::filesystem::path companion;
    std::filesystem::path data;
    std::filesystem::path companion_temporary;
    std::filesystem::path data_temporary;
    std::filesystem::path kept; // the old companion while the new one takes its place
};

PairFiles pair_files(const std::filesystem::path &companion, const std::filesystem::path &data) {
    return {companion, data, side_name(companion, NEW_SIDE_TAG), side_name(data, NEW_SIDE_TAG),
            side_name(companion, OLD_SIDE_TAG)};
}

bool present(const std::filesystem::path &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool regular_file(const std::filesystem::path &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool same_file(const std::filesystem::path &a, const std::filesystem::path &b) {
    struct stat a_info {};
    struct stat b_info {};
    return ::lstat(a.c_str(), &a_info) == 0 && ::lstat(b.c_str(), &b_info) == 0 && a_info.st_dev == b_info.st_dev &&
           a_info.st_ino == b_info.st_ino;
}

// Whether either was there. The data's first: a data temporary file without the companion's beside it is one that
// a rename of the companion left, complete, for the next save to finish the pair with.
bool remove_temporaries(const PairFiles &files) {
    const bool data_removed = ::unlink(files.data_temporary.c_str()) == 0;
    const bool companion_removed = ::unlink(files.companion_temporary.c_str()) == 0;
    return companion_removed || data_removed;
}

// The new companion is in place and the data's temporary file, synced whole before that, is not. A folder or a link
// in the companion's place is no companion a save renamed there: the data must not follow it.
bool companion_replaced_alone(const PairFiles &files) {
    return regular_file(files.companion) && !present(files.companion_temporary) && present(files.data_temporary);
}

void sync_pair_folders(const PairFiles &files) {
    sync_directory(files.companion);
    if (files.companion.parent_path() != files.data.parent_path()) {
        sync_directory(files.data);
    }
}

std::string failed_step(const std::string &step, int error_number) {
    return fmt::format("{} failed: {}", step, std::strerror(error_number));
}

// Puts the kept old companion back in its place. Where it cannot be, nothing the pair needs may be removed after it:
// the side files stay for the next save to resolve, and the save fails saying so. `cause`: what failed before, if
// anything.
void put_back(const PairFiles &files, const std::filesystem::path &path, const std::string &cause) {
    if (::rename(files.kept.c_str(), files.companion.c_str()) != 0) {
        const std::string restore = failed_step("restore", errno);
        throw std::runtime_error(
            fmt::format("Unable to write {}: {}; the side files are left for the next save to resolve", path.string(),
                        cause.empty() ? restore : cause + ", then " + restore));
    }
}

// A save interrupted between its renames, whose new companion is in place: its data's temporary file was synced
// whole before that, so finishing keeps the user's latest save, where undoing would lose it. Where the data cannot
// follow, the kept old companion (when there is one) is put back, or the files stay for the next save. Whether it
// changed the pair.
bool finish_data(const PairFiles &files, bool kept) {
    if (!companion_replaced_alone(files)) {
        return false;
    }
    if (::rename(files.data_temporary.c_str(), files.data.c_str()) != 0) {
        if (!kept) {
            fail(files.data, "rename", errno);
        }
        put_back(files, files.data, failed_step("rename", errno));
    }
    return true;
}

// A save's steps: both temporary files written and synced, the old companion kept, the companion renamed, the data
// renamed, the kept companion removed. One interrupted after keeping the companion left it, and the temporary files
// still there tell how far it came. The kept companion itself is the caller's to remove, once this has returned.
// Whether it changed the pair.
bool resolve_kept_companion(const PairFiles &files) {
    if (!regular_file(files.companion) || present(files.companion_temporary)) {
        // The companion was not replaced yet (or what stands in its place is none): undo. A linked one is still in
        // its place, under both names.
        if (same_file(files.kept, files.companion)) {
            return false;
        }
        put_back(files, files.companion, "");
        return true;
    }
    return finish_data(files, true);
}

// Finishes or undoes a save of the pair that was interrupted between its renames, before this save writes anything,
// so that the pair matches whether or not this one succeeds; other side files are stale.
void resolve_interrupted_save(const PairFiles &files) {
    const bool kept = regular_file(files.kept);
    // The pair as resolved is on the disk before the kept companion, which could still resolve it, goes.
    if (kept ? resolve_kept_companion(files) : finish_data(files, false)) {
        sync_pair_folders(files);
    }
    // What is left of it, or anything else under its name, and temporary files that no rename will take.
    const bool kept_removed = ::unlink(files.kept.c_str()) == 0;
    const bool temporaries_removed = remove_temporaries(files);
    if (kept_removed || temporaries_removed) {
        sync_pair_folders(files);
    }
}

// A rename of the save failed: the old pair as it was (the old companion back, or none when there was none), the
// temporary files removed, and the error.
[[noreturn]] void restore_old_pair(const PairFiles &files, KeptCompanion kept_how, bool companion_replaced,
                                   const std::filesystem::path &path, int error_number) {
    if (kept_how == KeptCompanion::MOVED || (kept_how == KeptCompanion::LINKED && companion_replaced)) {
        put_back(files, path, failed_step("rename", error_number));
    } else if (kept_how == KeptCompanion::LINKED) {
        ::unlink(files.kept.c_str()); // the old companion is still in its place
    } else if (companion_replaced) {
        ::unlink(files.companion.c_str());
    }
    remove_temporaries(files);
    sync_directory(files.companion);
    fail(path, "rename", error_number);
}

} // namespace

void sync_file_data(int fd, const std::string &what) {
    const SyncTimer timer;
    int result = 0;
    do {
        result = system_fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw std::runtime_error(fmt::format("Unable to sync {}: {}", what, std::strerror(errno)));
    }
}

void sync_file_data(const std::filesystem::path &path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw std::runtime_error(fmt::format("Unable to sync {}: {}", path.string(), std::strerror(errno)));
    }
    Descriptor descriptor(fd);
    sync_file_data(descriptor.get(), path.string());
}

void sync_folder(const std::filesystem::path &folder) {
    Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        // Best effort: some file systems refuse fsync on directories.
        const SyncTimer timer;
        system_fsync(fd.get());
    }
}

void make_folders(const std::filesystem::path &folder) {
    // The missing folders, the deepest first.
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (std::filesystem::path at = folder.lexically_normal(); !at.empty() && !std::filesystem::is_directory(at, error);
         at = at.parent_path()) {
        if (!at.has_filename()) {
            if (at == at.parent_path())
                break; // the root
            continue;  // a trailing separator
        }
        missing.push_back(at);
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        const bool made = std::filesystem::create_directory(*at, error);
        if (error)
            throw std::filesystem::filesystem_error("create_directories", *at, error);
        if (made)
            sync_folder(at->parent_path());
    }
}

void set_sync_system_calls(SyncSystemCalls calls) {
    system_calls() = std::move(calls);
}

void set_file_replace_hook(FileReplaceHook hook) {
    replace_hook() = std::move(hook);
}

std::chrono::nanoseconds time_in_syncs() {
    return std::chrono::nanoseconds(sync_nanoseconds.load(std::memory_order_relaxed));
}

void write_file_atomically(const std::filesystem::path &path, std::string_view bytes, FileAccess access,
                           const ChangeMode &change_mode) {
    write_file_atomically(
        path, [bytes](const ByteSink &sink) { sink(bytes); }, access, change_mode);
}

void write_file_atomically(const std::filesystem::path &path, const std::function<void(const ByteSink &)> &produce,
                           FileAccess access, const ChangeMode &change_mode) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    try {
        write_temporary(temporary, path, produce, access, change_mode);
        tell_replacing(temporary, path);
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            fail(path, "rename", errno);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    sync_directory(path);
}

void write_files_together(const std::filesystem::path &companion, std::string_view companion_bytes,
                          const std::filesystem::path &data, std::string_view data_bytes, FileAccess access,
                          const LinkFile &link, const ChangeMode &change_mode) {
    const PairFiles files = pair_files(companion, data);
    resolve_interrupted_save(files);
    KeptCompanion kept_how = KeptCompanion::NONE;
    try {
        write_temporary(
            files.companion_temporary, companion, [&](const ByteSink &sink) { sink(companion_bytes); }, access,
            change_mode);
        write_temporary(
            files.data_temporary, data, [&](const ByteSink &sink) { sink(data_bytes); }, access, change_mode);
        kept_how = keep_companion(companion, files.kept, link);
    } catch (...) {
        remove_temporaries(files);
        throw;
    }
    tell_replacing(files.companion_temporary, companion);
    if (::rename(files.companion_temporary.c_str(), companion.c_str()) != 0) {
        restore_old_pair(files, kept_how, false, companion, errno);
    }
    tell_replacing(files.data_temporary, data);
    if (::rename(files.data_temporary.c_str(), data.c_str()) != 0) {
        restore_old_pair(files, kept_how, true, data, errno);
    }
    sync_pair_folders(files);
    // Only now: until the new pair is on the disk, a crash finds the old companion here to resolve the pair with.
    ::unlink(files.kept.c_str());
}

} // namespace zelvane
