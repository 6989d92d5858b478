// A fresh folder per test, removed again when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace zelvane::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whole file as bytes; empty when it cannot be read.
std::string read_file_bytes(const std::filesystem::path &path);
void write_file_bytes(const std::filesystem::path &path, const std::string &bytes);
// Every regular file under `dir` (path relative to it, to bytes), for comparing two runs byte for byte; empty when
// `dir` does not exist.
std::map<std::string, std::string> folder_bytes(const std::filesystem::path &dir);
// The total size of the regular files under `dir`; 0 when it does not exist.
uint64_t folder_size(const std::filesystem::path &dir);

} // namespace zelvane::test
