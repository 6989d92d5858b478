// Checked reads of a byte range of an open file, shared by every tile reader and writer.
// A function of its arguments (pread leaves the file position alone): any thread may call it, on a shared descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvane {

// Reads up to `size` bytes from `offset` of the open file `fd` into `out`, retrying interrupted and partial reads;
// returns the bytes read, fewer only at the end of the file or on an error, which sets `*failed` when it is given. The
// file position is left alone.
size_t read_at(int fd, uint8_t *out, size_t size, uint64_t offset, bool *failed = nullptr);

// Size in bytes of the open file `fd`, or -1 when the system cannot tell.
int64_t open_file_size(int fd);

} // namespace zelvane
