// A full disk on demand: while one of these lives, no file of this process can grow past the given size, so writes
// come up short and then fail (EFBIG) as they would on a full volume. Works for root too.
#pragma once

#include <cstdint>

#include <sys/resource.h>

namespace zelvane::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t max_bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

} // namespace zelvane::test
