// BLAKE3, MD5 and AES-256-CBC helpers over the official BLAKE3 C code and OpenSSL.
#include "zelvane/common/base/hashing.h"

#include "zelvane/common/base/file_range.h"
#include "zelvane/common/base/regular_file.h"

#include <blake3.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace zelvane {
namespace {

// Each read of a file being hashed asks for 1 MiB.
constexpr size_t FILE_PIECE = 1048576;

std::string bytes_to_hex(const uint8_t *bytes, size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    // Each byte gives two characters, high half first: 0xa5 gives "a5".
    std::string text(count * 2, '0');
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

// Any character that is not a hex digit gives -1, and the caller reads that as the end of the
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads pairs of hex digits into `out`; a pair that is not hex leaves its byte as it was.
void hex_pairs_to_bytes(const std::string &text, uint8_t *out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high >= 0 && low >= 0) {
            // For example, "3f" gives 63.
            out[i] = static_cast<uint8_t>(high * 16 + low);
        } else if (high >= 0) {
            // For example, "3z" gives 3, and "z3" leaves the byte as it was.
            out[i] = static_cast<uint8_t>(high); // "%2hhx" stops at the first non-hex digit
        }
    }
}

// The context is freed on every return path; `ctx` is null when allocation fails, and each user
// checks for that.
struct CipherContext {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// BLAKE3 finds out the CPU's features on first use and keeps them in a plain global. That first use happens here,
// while the program starts on one thread, so that digests on worker threads only ever read it.
[[maybe_unused]] const bool blake3_features_known = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, "", 0);
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    return true;
}();

} // namespace

// The whole buffer is hashed in one pass and gives the 32-byte digest.
void blake3_digest(const void *data, const size_t &size, uint8_t *out) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, size);
    blake3_hasher_finalize(&hasher, out, DIGEST_SIZE);
}

// The parts are fed in order to one hasher, so the digest equals that of their joined bytes.
void blake3_digest(const std::vector<std::span<const uint8_t>> &parts, uint8_t *out) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (const auto &part : parts) {
        blake3_hasher_update(&hasher, part.data(), part.size());
    }
    blake3_hasher_finalize(&hasher, out, DIGEST_SIZE);
}

// The result is 0 when all 32 bytes match and 1 at the first byte that differs.
int digest_differs(const uint8_t *a, const uint8_t *b) {
    for (size_t i = 0; i < DIGEST_SIZE; ++i) {
        if (a[i] != b[i])
            return 1;
    }
    return 0;
}

std::string digest_to_hex(const uint8_t *digest) {
    return bytes_to_hex(digest, DIGEST_SIZE);
}

// The 16 bytes give 32 lowercase characters.
std::string bytes16_to_hex(const uint8_t *bytes) {
    return bytes_to_hex(bytes, AES_IV_SIZE);
}

std::string blake3_hex(const void *data, const size_t &size) {
    uint8_t digest[DIGEST_SIZE];
    blake3_digest(data, size, digest);
    return digest_to_hex(digest);
}

namespace {

// Feeds the open file, or its first `limit` bytes, to `update` in 1 MiB pieces through one buffer; false when it
// cannot be read, or `stop` asks to end early.
template <typename Update>
bool hash_open_file(const RegularFile &file, double *progress, const uint64_t &limit, Update update,
                    const std::function<bool()> &stop = {}) {
    // A file that is not open gives false, which the callers turn into an empty result.
    if (!file.is_open()) {
        return false;
    }
    // One buffer is reused for every piece.
    std::vector<uint8_t> buffer(FILE_PIECE, 0);
    uint64_t total = 0;
    do {
        // `stop` is asked before every read, including the last one that finds the end of the
        // file, so a stop raised then still gives false.
        if (stop && stop()) {
            return false;
        }
        size_t wanted = FILE_PIECE;
        // With limit 2.5 MiB the reads ask for 1 MiB, 1 MiB and then 0.5 MiB, and `total` reaches
        // the limit. When the limit is larger than the file, a read of 0 ends the loop instead.
        if (limit != 0 && limit - total <= FILE_PIECE) {
            wanted = static_cast<size_t>(limit - total);
        }
        bool failed = false;
        // The read uses `total` as its offset; read_at retries partial reads, so `got` falls short
        // of `wanted` only at the end of the file.
        const size_t got = read_at(file.fd(), buffer.data(), wanted, total, &failed);
        if (failed) {
            // The bytes read so far are not the file's.
            return false;
        }
        // An empty file ends here at once and succeeds, giving the digest of no bytes.
        if (got == 0)
            break;
        // The size test keeps the division away from zero. Progress is measured against the whole
        // file's size, so a read cut off by `limit` ends below 100.
        if (progress != nullptr && file.size() > 0) {
            *progress = static_cast<double>(total + got) * 100.0 / static_cast<double>(file.size());
        }
        update(buffer.data(), got);
        total += got;
    } while (limit == 0 || total < limit);
    return true;
}

} // namespace

std::string blake3_file_hex(const std::string &path, double *progress, const uint64_t &limit) {
    // The RegularFile made here lives only for this call.
    return blake3_file_hex(RegularFile(path), progress, limit);
}

std::string blake3_file_hex(const RegularFile &file, double *progress, const uint64_t &limit) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    // On failure the partly fed hasher is dropped and an empty text is returned.
    if (!hash_open_file(file, progress, limit,
                        [&](const uint8_t *data, size_t size) { blake3_hasher_update(&hasher, data, size); })) {
        return {};
    }
    uint8_t digest[DIGEST_SIZE];
    blake3_hasher_finalize(&hasher, digest, DIGEST_SIZE);
    return digest_to_hex(digest);
}

std::string md5_file_hex(const std::string &path, double *progress, const uint64_t &limit,
                         const std::function<bool()> &stop) {
    // The unique_ptr frees the context on every return.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return {};
    }
    // The temporary RegularFile lives until the end of the whole expression, which covers all the
    // reading.
    if (!hash_open_file(
            RegularFile(path), progress, limit,
            [&](const uint8_t *data, size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }, stop)) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For MD5, `length` comes back as 16, which gives 32 hex characters.
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    // This is set to 100 even for an empty file, where the reading loop never reported progress.
    if (progress != nullptr) {
        *progress = 100.0;
    }
    return bytes_to_hex(digest, length);
}

uint8_t *hex_to_digest(const std::string &text, uint8_t *out) {
    // The length test keeps `text[2 * i + 1]` in range.
    if (text.size() == 2 * DIGEST_SIZE)
        hex_pairs_to_bytes(text, out, DIGEST_SIZE);
    return out;
}

// Unlike hex_to_digest, the output buffer comes first here.
uint8_t *hex_to_iv(uint8_t *out, const std::string &text) {
    if (text.size() == 2 * AES_IV_SIZE)
        hex_pairs_to_bytes(text, out, AES_IV_SIZE);
    return out;
}

std::string md5_hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The MD5 of the text's bytes is computed in one pass; its 16 bytes give 32 hex characters.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, text.data(), text.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return bytes_to_hex(digest, length);
}

std::string openssl_error_text() {
    std::string text;
    char line[256];
    // ERR_get_error takes the oldest queued error, and the loop runs until it returns 0. The texts
    // are joined with no separator, and each is cut to fit the 256-byte line.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        text += line;
    }
    return text;
}

bool aes256cbc_decrypt(const std::vector<uint8_t> &ciphertext, const uint8_t *key, const uint8_t *iv,
                       std::vector<uint8_t> &out, std::shared_ptr<spdlog::logger> logger) {
    // With padding, the plain text is never longer than the cipher text, so this size is enough;
    // the final resize trims it.
    out.resize(ciphertext.size());
    CipherContext cipher;
    if (cipher.ctx == nullptr) {
        logger->debug("Error creating encryption context: {}", openssl_error_text());
        return false;
    }
    int rc = EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    if (rc != 1) {
        logger->debug("Error initializing decryption: {}: {}", rc, openssl_error_text());
        return false;
    }
    int update_length = 0;
    // The update holds back the last block. For 32 bytes of cipher text it writes 16 here, and the
    // final step writes the rest.
    rc = EVP_DecryptUpdate(cipher.ctx, out.data(), &update_length, ciphertext.data(),
                           static_cast<int>(ciphertext.size()));
    if (rc != 1) {
        logger->debug("Error during decryption: {} - {}", rc, openssl_error_text());
        return false;
    }
    int final_length = 0;
    // The padding is checked here; when it does not check out, the decryption fails at this point.
    rc = EVP_DecryptFinal_ex(cipher.ctx, out.data() + update_length, &final_length);
    if (rc != 1) {
        logger->debug("Error finalizing decryption: {} - {}", rc, openssl_error_text());
        return false;
    }
    // For a 20-byte plain text, update writes 16 and final writes 4, so `out` ends at 20.
    out.resize(static_cast<size_t>(update_length + final_length));
    return true;
}

bool encrypt_buffer(const std::vector<uint8_t> &plain, const uint8_t *key, const uint8_t *iv, std::vector<uint8_t> &out,
                    std::shared_ptr<spdlog::logger> logger) {
    // The single vector is passed on as one part.
    return encrypt_buffer({std::span<const uint8_t>(plain)}, key, iv, out, std::move(logger));
}

bool encrypt_buffer(const std::vector<std::span<const uint8_t>> &parts, const uint8_t *key, const uint8_t *iv,
                    std::vector<uint8_t> &out, std::shared_ptr<spdlog::logger> logger) {
    size_t size = 0;
    for (const auto &part : parts) {
        size += part.size();
    }
    out.clear();
    // Padding adds 1 to 16 bytes, so a 20-byte plain text becomes 32 bytes and fits within the
    // reserve.
    out.reserve(size + AES_IV_SIZE);
    return encrypt_pieces(
        parts, key, iv, [&out](std::span<const uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); },
        std::move(logger));
}

bool encrypt_pieces(const std::vector<std::span<const uint8_t>> &parts, const uint8_t *key, const uint8_t *iv,
                    const std::function<void(std::span<const uint8_t>)> &sink, std::shared_ptr<spdlog::logger> logger) {
    CipherContext cipher;
    if (cipher.ctx == nullptr) {
        logger->error("Error creating encryption context");
        return false;
    }
    int rc = EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    if (rc != 1) {
        logger->error("Error initializing encryption: {}", rc);
        return false;
    }
    // The cipher text is handed on in pieces of up to PIECE bytes, gathered from the parts however small they are
    // (a checkpoint has many small ones), so that the sink sees few large pieces. An update gives at most its input
    // and one block more.
    constexpr size_t PIECE = size_t{4} << 20;
    size_t total = 0;
    for (const auto &part : parts) {
        total += part.size();
    }
    // The extra 16 bytes (one AES block, the same size as the IV) leave room for the block that an
    // update or the final step may add. A 100-byte text gets a 116-byte buffer, and 10 MiB gets 4
    // MiB + 16.
    std::vector<uint8_t> buffer(std::min(total, PIECE) + AES_IV_SIZE);
    size_t filled = 0;
    const auto flush = [&] {
        if (filled > 0) {
            sink(std::span<const uint8_t>(buffer.data(), filled));
            filled = 0;
        }
    };
    for (const auto &part : parts) {
        for (size_t from = 0; from < part.size();) {
            // A chunk is never larger than the buffer without its spare block, so after a flush
            // any chunk fits.
            const size_t chunk = std::min({part.size() - from, PIECE, buffer.size() - AES_IV_SIZE});
            // A flush happens when this update might overrun. With a 4 MiB + 16 buffer, 3 MiB
            // filled and a 2 MiB chunk, the sum passes the size, so the buffer is flushed first.
            if (filled + chunk + AES_IV_SIZE > buffer.size()) {
                flush();
            }
            int update_length = 0;
            rc = EVP_EncryptUpdate(cipher.ctx, buffer.data() + filled, &update_length, part.data() + from,
                                   static_cast<int>(chunk));
            if (rc != 1) {
                logger->error("Error during encryption: {}", rc);
                return false;
            }
            // CBC may hold back a partial block, so an update can write fewer bytes than it read;
            // only the bytes written are counted.
            filled += static_cast<size_t>(update_length);
            from += chunk;
        }
    }
    // The final step writes at most one block, so at most that much room is kept.
    if (filled + AES_IV_SIZE > buffer.size()) {
        flush();
    }
    int final_length = 0;
    rc = EVP_EncryptFinal_ex(cipher.ctx, buffer.data() + filled, &final_length);
    if (rc != 1) {
        logger->error("Error finalizing encryption: {}", rc);
        return false;
    }
    filled += static_cast<size_t>(final_length);
    // On an earlier failure, the pieces already handed to `sink` stay with it.
    flush();
    return true;
}

bool generate_key_iv(uint8_t *key, uint8_t *iv) {
    // The key is filled first and then the IV; each failure writes one line to standard error.
    if (RAND_bytes(key, static_cast<int>(AES_KEY_SIZE)) != 1) {
        std::cerr << "Error generating key" << std::endl;
        return false;
    }
    if (RAND_bytes(iv, static_cast<int>(AES_IV_SIZE)) != 1) {
        std::cerr << "Error generating IV" << std::endl;
        return false;
    }
    return true;
}

} // namespace zelvane
