// Collection descriptions (".zlc") from any bytes: the plain buffer, the same buffer encrypted under the collection's
// key, and the bytes taken as a file that may or may not decrypt.
#include "support/fuzz_support.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/collection/zlc_metadata.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelvane::fuzz::quiet_loggers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto collection = zelvane::fuzz::fixed_collection();
    const auto log = zelvane::fuzz::silent_logger();
    const std::vector<uint8_t> plain(data, data + size);
    zelvane::parse_zlc_metadata(plain, log);

    const auto path = zelvane::fuzz::scratch_dir() / "input.zlc";
    zelvane::fuzz::write_bytes(path, data, size);
    zelvane::load_zlc_file(path.string(), log);
    zelvane::load_zlc_file(path.string(), log, collection->encryption_key, collection->encryption_iv);

    std::vector<uint8_t> encrypted;
    if (zelvane::encrypt_buffer(plain, collection->encryption_key.data(), collection->encryption_iv.data(), encrypted,
                                log)) {
        zelvane::fuzz::write_bytes(path, encrypted.data(), encrypted.size());
        zelvane::load_zlc_file(path.string(), log, collection->encryption_key, collection->encryption_iv);
    }
    return 0;
}
