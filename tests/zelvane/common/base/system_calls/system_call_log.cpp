// The process's fsync, fdatasync and rename: the syncs noted, a rename refused when told, each then made by the
// system call itself.
#include "system_call_log.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelvane::test {
namespace {

// State shared by every SystemCallLog, always read and written under `mutex`. Syncs are noted and
// renames refused only while `listening` is set, from a log's construction to its destruction.
struct Active {
    std::mutex mutex;
    bool listening = false;
    std::vector<SyncCall> syncs;
    std::set<std::filesystem::path> refused;
    int refusal = 0;
};

// A function-local static is built on first use, so it exists even if fsync runs before any log
// does.
Active &active() {
    static Active state;
    return state;
}

void note(const char *name, int fd) {
    SyncCall call;
    call.name = name;
    std::error_code error;
    // The path comes from the descriptor's /proc link. If reading the link fails, the error is
    // dropped and the path stays empty.
    call.path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    struct stat info {};
    // Only regular files get a size; anything else keeps -1.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        call.size = info.st_size;
    // The path and size are gathered before locking, so the lock covers only the check and the
    // push.
    std::lock_guard lock(active().mutex);
    if (active().listening)
        active().syncs.push_back(std::move(call));
}

// The error a rename onto `to` is refused with; 0: it is made.
int rename_refusal(const char *to) {
    std::lock_guard lock(active().mutex);
    return active().listening && active().refused.count(to) != 0 ? active().refusal : 0;
}

} // namespace

SystemCallLog::SystemCallLog() {
    std::lock_guard lock(active().mutex);
    active().listening = true;
}

// Every field is reset, so the next log starts with no syncs and no refused renames.
SystemCallLog::~SystemCallLog() {
    std::lock_guard lock(active().mutex);
    active().listening = false;
    active().syncs.clear();
    active().refused.clear();
    active().refusal = 0;
}

std::vector<SyncCall> SystemCallLog::syncs() const {
    std::lock_guard lock(active().mutex);
    return active().syncs;
}

void SystemCallLog::refuse_renames_onto(std::set<std::filesystem::path> targets, int error_number) {
    std::lock_guard lock(active().mutex);
    active().refused = std::move(targets);
    active().refusal = error_number;
}

} // namespace zelvane::test

extern "C" int fsync(int fd) {
    zelvane::test::note("fsync", fd);
    // Calling by system call number skips any library wrapper. A failure returns -1 with errno
    // set.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    zelvane::test::note("fdatasync", fd);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int rename(const char *from, const char *to) noexcept {
    if (const int refusal = zelvane::test::rename_refusal(to); refusal != 0) {
        errno = refusal;
        return -1;
    }
    // AT_FDCWD on both sides resolves relative paths against the working directory, as rename
    // does.
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}
