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

void write_temporary(const std::filesystem::path &temporary, const std::filesystem::path &path,
                     const std::function<void(const ByteSink &)> &produce, FileAccess access) {
    const mode_t mode = access == FileAccess::OWNER_ONLY ? 0600 : 0644;
    // Never through a link: one left in the temporary file's place would carry the write to wherever it points.
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
        fail(path, "open", errno);
    }
    // A stale temporary file may have been created with wider permissions.
    if (::fchmod(fd.get(), mode) != 0) {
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

void write_file_atomically(const std::filesystem::path &path, std::string_view bytes, FileAccess access) {
    write_file_atomically(
        path, [bytes](const ByteSink &sink) { sink(bytes); }, access);
}

void write_file_atomically(const std::filesystem::path &path, const std::function<void(const ByteSink &)> &produce,
                           FileAccess access) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    try {
        write_temporary(temporary, path, produce, access);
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
                          const LinkFile &link) {
    const std::filesystem::path companion_temporary = side_name(companion, NEW_SIDE_TAG);
    const std::filesystem::path data_temporary = side_name(data, NEW_SIDE_TAG);
    const std::filesystem::path kept = side_name(companion, OLD_SIDE_TAG);
    const auto remove_temporaries = [&] {
        ::unlink(companion_temporary.c_str());
        ::unlink(data_temporary.c_str());
    };
    // A save interrupted between the companion's two renames, where it had to be moved aside, left the old companion
    // only under the side name: put back, it is kept or restored as any old companion. Otherwise a side file is stale.
    struct stat info {};
    if (::lstat(companion.c_str(), &info) != 0 && errno == ENOENT && ::lstat(kept.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
        ::rename(kept.c_str(), companion.c_str());
    }
    ::unlink(kept.c_str());
    KeptCompanion kept_how = KeptCompanion::NONE;
    try {
        write_temporary(
            companion_temporary, companion, [&](const ByteSink &sink) { sink(companion_bytes); }, access);
        write_temporary(
            data_temporary, data, [&](const ByteSink &sink) { sink(data_bytes); }, access);
        kept_how = keep_companion(companion, kept, link);
    } catch (...) {
        remove_temporaries();
        throw;
    }
    tell_replacing(companion_temporary, companion);
    if (::rename(companion_temporary.c_str(), companion.c_str()) != 0) {
        const int error_number = errno;
        if (kept_how == KeptCompanion::MOVED) {
            ::rename(kept.c_str(), companion.c_str());
        } else {
            ::unlink(kept.c_str());
        }
        remove_temporaries();
        sync_directory(companion);
        fail(companion, "rename", error_number);
    }
    tell_replacing(data_temporary, data);
    if (::rename(data_temporary.c_str(), data.c_str()) != 0) {
        const int error_number = errno;
        // The old pair, as it was: the old companion back, or none when there was none.
        if (kept_how != KeptCompanion::NONE) {
            ::rename(kept.c_str(), companion.c_str());
        } else {
            ::unlink(companion.c_str());
        }
        remove_temporaries();
        sync_directory(companion);
        fail(data, "rename", error_number);
    }
    ::unlink(kept.c_str());
    sync_directory(companion);
    if (companion.parent_path() != data.parent_path()) {
        sync_directory(data);
    }
}

} // namespace zelvane
