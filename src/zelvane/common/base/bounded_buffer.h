// Bytes that arrive piece by piece (the body of a transfer), kept up to a limit and digested as they come, so that an
// answer from outside is checked without a second pass and one larger than it may be is refused before it fills
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvane {

// Used by one thread at a time.
class BoundedBuffer {
public:
    // With `digest`, every byte kept also goes through a blake3 hasher.
    BoundedBuffer(uint64_t limit, bool digest);
    ~BoundedBuffer();
    BoundedBuffer(BoundedBuffer &&) noexcept;
    BoundedBuffer &operator=(BoundedBuffer &&) noexcept;

    // Keeps the piece; false, keeping nothing of it, when the bytes received would pass the limit (bytes handed over
    // or wiped still count). Once refused the buffer refuses every further piece.
    bool append(const void *data, size_t size);
    bool over_limit() const { return refused; }
    uint64_t limit() const { return max_bytes; }

    const std::vector<uint8_t> &bytes() const { return kept; }
    // Hands the bytes over, leaving the buffer empty.
    std::vector<uint8_t> take();
    // Fills the bytes with zeros and empties the buffer (what an answer that failed its check leaves behind).
    void wipe();
    // The blake3 of every byte kept, as 64 lowercase hexadecimal characters; empty for a buffer made without digest.
    std::string digest_hex() const;

private:
    struct Hasher;

    uint64_t max_bytes;
    uint64_t received = 0;
    bool refused = false;
    std::vector<uint8_t> kept;
    std::unique_ptr<Hasher> hasher;
};

} // namespace zelvane
