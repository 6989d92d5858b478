// Digests, hexadecimal forms and AES-256-CBC for collection files and tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class RegularFile;

inline constexpr size_t DIGEST_SIZE = 32;
inline constexpr size_t AES_KEY_SIZE = 32;
inline constexpr size_t AES_IV_SIZE = 16;

void blake3_digest(const void *data, const size_t &size, uint8_t *out);
// The digest of the parts one after the other, as of one buffer holding them.
void blake3_digest(const std::vector<std::span<const uint8_t>> &parts, uint8_t *out);
int digest_differs(const uint8_t *a, const uint8_t *b);
std::string digest_to_hex(const uint8_t *digest);
std::string blake3_hex(const void *data, const size_t &size);

// Hex digest of the file, or of its first `limit` bytes (0 = whole file); empty when it cannot be opened or read, or
// is no regular file (a pipe or a device is never opened). `progress`, when given, receives the percentage read after
// each 1 MiB piece.
std::string blake3_file_hex(const std::string &path, double *progress = nullptr, const uint64_t &limit = 0);
// The same for a file that the caller opened (and checked) itself; empty when it is not open.
std::string blake3_file_hex(const RegularFile &file, double *progress = nullptr, const uint64_t &limit = 0);

// Exactly 64 hex characters (either case) fill `out`; any other length leaves it unchanged.
uint8_t *hex_to_digest(const std::string &text, uint8_t *out);
// Exactly 32 hex characters fill the 16-byte `out`; any other length leaves it unchanged.
uint8_t *hex_to_iv(uint8_t *out, const std::string &text);
std::string bytes16_to_hex(const uint8_t *bytes);

std::string md5_hex(const std::string &text);

// 64-bit FNV-1a: a quick, stable hash for identifiers, not for integrity. `hash` continues an earlier hash.
inline constexpr uint64_t FNV1A_64_OFFSET_BASIS = 14695981039346656037ull;
inline uint64_t fnv1a_64(std::string_view bytes, uint64_t hash = FNV1A_64_OFFSET_BASIS) {
    for (const char c : bytes) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}
// The same reading as blake3_file_hex with MD5: 32 lowercase hex characters, empty when the file cannot be opened or
// read or is no regular file; `progress` ends at 100. `stop`, when given, is asked before each piece and ends the
// reading early (the result is then empty).
std::string md5_file_hex(const std::string &path, double *progress = nullptr, const uint64_t &limit = 0,
                         const std::function<bool()> &stop = {});

// The texts of every error queued in OpenSSL for this thread, joined; empties the queue.
std::string openssl_error_text();

// AES-256-CBC with PKCS#7 padding. Failures are logged (never with key or IV) and give false.
bool aes256cbc_decrypt(const std::vector<uint8_t> &ciphertext, const uint8_t *key, const uint8_t *iv,
                       std::vector<uint8_t> &out, std::shared_ptr<spdlog::logger> logger);
bool encrypt_buffer(const std::vector<uint8_t> &plain, const uint8_t *key, const uint8_t *iv, std::vector<uint8_t> &out,
                    std::shared_ptr<spdlog::logger> logger);
// The cipher text of the parts one after the other, as of one buffer holding them: large plain texts need not be
// gathered into one copy first.
bool encrypt_buffer(const std::vector<std::span<const uint8_t>> &parts, const uint8_t *key, const uint8_t *iv,
                    std::vector<uint8_t> &out, std::shared_ptr<spdlog::logger> logger);
// The same cipher text handed to `sink` piece by piece, in order, through one buffer of a few MB instead of gathered:
// a large plain text then needs no second copy in memory. False (logged) when the cipher fails; what `sink` throws
// is passed on.
bool encrypt_pieces(const std::vector<std::span<const uint8_t>> &parts, const uint8_t *key, const uint8_t *iv,
                    const std::function<void(std::span<const uint8_t>)> &sink, std::shared_ptr<spdlog::logger> logger);

// 32 random key bytes and 16 random IV bytes from the cryptographic generator; false when it fails.
bool generate_key_iv(uint8_t *key, uint8_t *iv);

} // namespace zelvane
