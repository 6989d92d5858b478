// What reaches the kernel of the syncs and renames this process makes: this program's own fsync, fdatasync and rename
// stand in for the C library's, note each call, and make it by its system call number, so a sync that the code only
// says it makes is not heard. A rename can be refused, as a failing drive refuses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zelvane::test {

struct SystemCall {
    std::string name;           // "fsync", "fdatasync" or "rename"
    std::filesystem::path path; // the file or folder the descriptor is open on; rename: the target
    std::filesystem::path from; // rename only
    bool folder = false;
    int64_t size = -1; // a file's size as the call began
};

// Notes the calls of every thread while it lives; one at a time.
class SystemCallLog {
public:
    SystemCallLog();
    ~SystemCallLog();
    SystemCallLog(const SystemCallLog &) = delete;
    SystemCallLog &operator=(const SystemCallLog &) = delete;

    std::vector<SystemCall> calls() const;
    // Renames onto these paths fail with `error_number` from now on (none: every rename is made again).
    void refuse_renames_onto(std::set<std::filesystem::path> targets, int error_number);
};

} // namespace zelvane::test
