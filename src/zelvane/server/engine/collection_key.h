// A collection's AES key and IV: generating them, and keeping them in the prep folder when the Engine works without
// a cloud login (then no collection item can hold them).
#pragma once

#include "zelvane/common/collection/zlc_metadata.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zelvane {

// Fills 32 key bytes and 16 IV bytes; false when the random generator fails.
using KeyGenerator = std::function<bool(uint8_t *key, uint8_t *iv)>;

// Gives the description a fresh key and IV. A failing generator throws std::runtime_error "Failed to generate the
// collection key" and leaves the description's key and IV as they were: a job never goes on with zero or stale key
// bytes. The generator is replaceable for tests only.
void generate_collection_key(ZLCMetadata &collection, const KeyGenerator &generator = {});

// "{id}.key" in the directory; nothing is created (std::invalid_argument for an id that is not a basename).
std::string key_path(const std::string &directory, const std::string &id);

// Stores the description's key and IV as "{basename}.key" in the directory (made when missing), readable by the
// owner only, through a temporary file and a rename. Throws std::runtime_error when the file cannot be written.
void save_local_collection_key(const std::string &directory, const ZLCMetadata &collection);

// Reads a key file back. False when the directory holds none; a file that exists but cannot be read or does not hold
// a key and an IV throws std::runtime_error (its content is never put into the message).
bool load_local_collection_key(const std::string &directory, const std::string &collection_id, CollectionKey &key,
                               CollectionIV &iv);

} // namespace zelvane
