// What reaches the kernel of the syncs this process makes: this program's own fsync, fdatasync and rename stand in
// for the C library's and make each call by its system call number, so a sync that the code only says it makes is not
// heard. A rename can be refused, as a failing drive refuses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zelvane::test {

struct SyncCall {
    std::string name;           // "fsync" or "fdatasync"
    std::filesystem::path path; // the file or folder the descriptor is open on
    int64_t size = -1;          // a file's size as the call began; -1 for a folder
};

// Notes the syncs of every thread while it lives, and refuses the renames it is told to; one at a time.
class SystemCallLog {
public:
    SystemCallLog();
    ~SystemCallLog();
    SystemCallLog(const SystemCallLog &) = delete;
    SystemCallLog &operator=(const SystemCallLog &) = delete;

    std::vector<SyncCall> syncs() const;
    // Renames onto these paths fail with `error_number` from now on (none: every rename is made again).
    void refuse_renames_onto(std::set<std::filesystem::path> targets, int error_number);
};

} // namespace zelvane::test
