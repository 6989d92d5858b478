// mkfifo and a non-blocking writer that frees blocked readers.
#include "support/named_pipe.h"

#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvane::test {

NamedPipe::NamedPipe(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    if (::mkfifo(path_.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed for " + path_.string());
}

NamedPipe::~NamedPipe() {
    release();
}

void NamedPipe::release() const {
    // Succeeds only while a reader has the pipe open, which is exactly when one may be blocked.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

} // namespace zelvane::test
