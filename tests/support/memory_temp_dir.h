// A temporary folder in memory where the system has one: tests that save many checkpoints and descriptions would
// otherwise wait for the disk at every flush.
#pragma once

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zelvane::test {

class MemoryTempDir {
public:
    const std::filesystem::path &path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string &name) const { return dir_ / name; }

private:
    static std::optional<std::string> memory_folder() {
        if (std::filesystem::is_directory("/dev/shm"))
            return "/dev/shm";
        const char *tmp = std::getenv("TMPDIR");
        return tmp ? std::optional<std::string>(tmp) : std::nullopt;
    }

    ScopedEnv env_{"TMPDIR", memory_folder()};
    TempDir dir_;
};

} // namespace zelvane::test
