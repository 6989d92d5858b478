// A transfer body kept within its limit and digested on the way in.
#include "zelvane/common/base/bounded_buffer.h"

#include "zelvane/common/base/hashing.h"

#include <blake3.h>

#include <algorithm>

namespace zelvane {

struct BoundedBuffer::Hasher {
    blake3_hasher state;
    Hasher() { blake3_hasher_init(&state); }
};

BoundedBuffer::BoundedBuffer(uint64_t limit, bool digest)
    : max_bytes(limit), hasher(digest ? std::make_unique<Hasher>() : nullptr) {}

BoundedBuffer::~BoundedBuffer() = default;
BoundedBuffer::BoundedBuffer(BoundedBuffer &&) noexcept = default;
BoundedBuffer &BoundedBuffer::operator=(BoundedBuffer &&) noexcept = default;

bool BoundedBuffer::append(const void *data, size_t size) {
    // The subtraction cannot wrap, because `received` never passes `max_bytes`; it also avoids
    // computing `received + size`, which could overflow. With limit 100 and 90 received, a piece
    // of 11 is refused (11 > 10) and a piece of 10 is kept, reaching exactly 100. Once `refused`
    // is set, every later call fails at its first test.
    if (refused || size > max_bytes - received) {
        refused = true;
        return false;
    }
    // Neither take() nor wipe() resets this count, so the limit covers everything ever appended.
    received += size;
    const auto *bytes = static_cast<const uint8_t *>(data);
    kept.insert(kept.end(), bytes, bytes + size);
    if (hasher)
        blake3_hasher_update(&hasher->state, bytes, size);
    return true;
}

std::vector<uint8_t> BoundedBuffer::take() {
    std::vector<uint8_t> out;
    // The swap hands over the bytes without copying them and leaves `kept` empty but still usable
    // for further appends.
    out.swap(kept);
    return out;
}

void BoundedBuffer::wipe() {
    // clear() alone only drops the elements and leaves their bytes in the kept capacity, so they
    // are zeroed first.
    std::fill(kept.begin(), kept.end(), 0);
    kept.clear();
}

std::string BoundedBuffer::digest_hex() const {
    if (!hasher)
        return "";
    uint8_t digest[DIGEST_SIZE];
    // Finalizing reads the hasher state without changing it, so this may be called more than once.
    blake3_hasher_finalize(&hasher->state, digest, DIGEST_SIZE);
    return digest_to_hex(digest);
}

} // namespace zelvane
