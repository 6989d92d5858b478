// The stored 88-byte index record that spectrogram and IQ tile records share.
// Functions of their arguments only: any thread may call them.
#pragma once

#include "zelvane/common/base/little_endian.h"
#include "zelvane/common/collection/zel_metadatum.h"

#include <algorithm>
#include <memory>

namespace zelvane {

// Builds a record type whose constructor takes the fields in stored order: four key values, startByte, sizeBytes,
// file, digest. The 88 bytes must be readable at `record`.
template <typename Metadatum> std::shared_ptr<Metadatum> metadatum_from_record(const uint8_t *record) {
    return std::make_shared<Metadatum>(load_le<int64_t>(record), load_le<int64_t>(record + 8),
                                       load_le<int64_t>(record + 16), load_le<int64_t>(record + 24),
                                       load_le<uint64_t>(record + 32), load_le<uint64_t>(record + 40),
                                       load_le<uint64_t>(record + 48), record + 56);
}

// The four key values, startByte, sizeBytes and file little-endian, then the digest.
inline MetadatumRecord metadatum_record(int64_t key0, int64_t key1, int64_t key2, int64_t key3, uint64_t startByte,
                                        uint64_t sizeBytes, uint64_t file, const TileDigest &digest) {
    MetadatumRecord record{};
    store_le(record.data(), key0);
    store_le(record.data() + 8, key1);
    store_le(record.data() + 16, key2);
    store_le(record.data() + 24, key3);
    store_le(record.data() + 32, startByte);
    store_le(record.data() + 40, sizeBytes);
    store_le(record.data() + 48, file);
    std::copy(digest.begin(), digest.end(), record.begin() + 56);
    return record;
}

} // namespace zelvane
