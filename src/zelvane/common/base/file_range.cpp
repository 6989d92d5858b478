// Positioned reads that survive interruptions and partial results.
#include "zelvane/common/base/file_range.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace zelvane {

size_t read_at(int fd, uint8_t *out, size_t size, uint64_t offset, bool *failed) {
    if (failed != nullptr)
        *failed = false;
    size_t done = 0;
    while (done < size) {
        // Each retry reads at `offset + done`, so a partial read continues where it stopped.
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && failed != nullptr)
            *failed = true;
        // A result of 0 means end of file and a negative one means an error; either way the bytes
        // read so far are returned.
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

int64_t open_file_size(int fd) {
    struct stat info {};
    // When fstat fails, the size is reported as -1.
    if (::fstat(fd, &info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

} // namespace zelvane
