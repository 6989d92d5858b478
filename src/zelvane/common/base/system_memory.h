// How much physical memory the system can still hand out, for the memory limits of the Engine's jobs, and large
// buffers made ready in one go. Functions of their arguments (and of /proc/meminfo): any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zelvane {

// Available physical memory now, in GB of 1e9 bytes; 0 when the system does not say.
double available_ram_gb();

// The bytes a /proc/meminfo text reports as available (MemAvailable, or on kernels without it MemFree + Buffers +
// Cached); none when the text holds neither.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo);

// Bytes of the huge pages that advise_huge_pages asks for.
inline constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// Asks the system to back the whole HUGE_PAGE_BYTES blocks inside [data, data + bytes) with huge pages (Linux with
// transparent huge pages allowed on request): a large new buffer is then mapped one block per fault instead of one
// 4 KiB page per fault, which on virtual machines above all takes far less time. The rest of the buffer, and so the
// memory next to it, is left alone. Contents are left as they are. False when the range holds no whole block or the
// system refused.
bool advise_huge_pages(void *data, size_t bytes);

// Has the system map the pages wholly inside [data, data + bytes) now, in one call, where it can (Linux 5.14 on),
// after advise_huge_pages: the first writes to a large new buffer then take no fault per page, which on some machines
// (virtual ones above all) costs far more than the writes. Contents are left as they are. False when the system did
// not map them (the pages are then mapped as they are first written, as ever).
bool populate_pages(void *data, size_t bytes);

// Resizes `buffer` to `size` elements for overwriting: a buffer that must grow is made anew, its old elements
// dropped, and its pages populated before the new elements are set.
template <typename T, typename Allocator> void resize_for_overwrite(std::vector<T, Allocator> &buffer, size_t size) {
    if (buffer.capacity() < size) {
        std::vector<T, Allocator>().swap(buffer);
        buffer.reserve(size);
        populate_pages(buffer.data(), size * sizeof(T));
    }
    buffer.resize(size);
}

} // namespace zelvane
