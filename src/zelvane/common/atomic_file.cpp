// Writing a whole file so that readers see either the old file or the new one, never a part.
#include "zelvane/common/atomic_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace zelvane {
namespace {

[[noreturn]] void fail(const std::filesystem::path &path, const std::filesystem::path &temp, const std::string &why) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw std::runtime_error(fmt::format("Unable to write {}: {}", path.string(), why));
}

std::string errno_text() {
    return std::strerror(errno);
}

} // namespace

void write_file_atomically(const std::filesystem::path &path, std::string_view bytes) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Nothing was created, so there is nothing to remove; but a stale temporary file may be in the way.
        fail(path, temp, errno_text());
    }
    const char *data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::string why = errno_text();
            ::close(fd);
            fail(path, temp, why);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Without the sync a crash soon after the rename could leave an empty file under the final name.
    if (::fsync(fd) != 0) {
        const std::string why = errno_text();
        ::close(fd);
        fail(path, temp, why);
    }
    if (::close(fd) != 0) {
        fail(path, temp, errno_text());
    }
    std::error_code error;
    std::filesystem::rename(temp, path, error);
    if (error) {
        fail(path, temp, error.message());
    }
}

} // namespace zelvane
