// Temporary folders and small file helpers for the tests.
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelvane::test {

// mkdtemp replaces the trailing XXXXXX in `pattern` in place and creates the folder with
// owner-only access, so each TempDir gets a fresh folder under the system temp directory; when it
// fails the constructor throws and no TempDir exists.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvane_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first so remove_all can enter and delete folders a test
    // left without them; the error_code overloads keep the destructor from throwing when removal
    // fails.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file_bytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file_bytes(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::string> folder_bytes(const std::filesystem::path &dir) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(dir)) {
        return files;
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            // Keys are paths relative to `dir`, so two folders with the same layout give equal
            // maps wherever they lie.
            files[std::filesystem::relative(entry.path(), dir).string()] = read_file_bytes(entry.path());
        }
    }
    return files;
}

uint64_t folder_size(const std::filesystem::path &dir) {
    uint64_t bytes = 0;
    if (!std::filesystem::exists(dir)) {
        return bytes;
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

} // namespace zelvane::test
