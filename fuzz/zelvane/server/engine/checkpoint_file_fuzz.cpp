// Checkpoint files from any bytes: taken as the stored file, and as the plain buffer encrypted under the
// collection's key, so that the checks after decryption see arbitrary content.
#include <stdexcept>

#include "support/fuzz_support.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/checkpoint_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto collection = zelvane::fuzz::fixed_collection();
    const auto log = zelvane::fuzz::silent_logger();
    const std::string dir = zelvane::fuzz::scratch_dir().string();
    const auto path = zelvane::fuzz::scratch_dir() / (collection->basename + ".chk");
    std::vector<uint8_t> buffer;
    const std::vector<uint8_t> plain(data, data + size);
    std::vector<uint8_t> encrypted;
    // Refused files are the expected outcome for most inputs: nothing, or std::runtime_error ("Failed to decrypt
    // checkpoint file", a damaged file whose content does not match its digest).
    try {
        if (zelvane::encrypt_buffer(plain, collection->encryption_key.data(), collection->encryption_iv.data(),
                                    encrypted, log)) {
            zelvane::fuzz::write_bytes(path, encrypted.data(), encrypted.size());
            zelvane::read_checkpoint(dir, collection, buffer, log);
        }
    } catch (const std::runtime_error &) {
    }
    zelvane::fuzz::write_bytes(path, data, size);
    try {
        zelvane::read_checkpoint(dir, collection, buffer, log);
    } catch (const std::runtime_error &) {
    }
    return 0;
}
