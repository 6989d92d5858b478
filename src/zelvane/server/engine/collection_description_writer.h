// The Engine's two stored forms of a collection description: the ".zlc" file (in clear, or encrypted with the
// collection's key while the job runs) and the attribute map of the collection's cloud item.
#pragma once

#include "zelvane/common/collection/attribute_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

struct ZLCMetadata;

// The ".zlc" buffer (no identifier, no size prefix). Deterministic: the same description always gives the same
// bytes, which the plain hash of the finished collection relies on. Provider is always LOCAL and version "2.3.0".
std::vector<uint8_t> build_zlc_flatbuffer(const ZLCMetadata &collection);

// Replaces "{basename}.zlc" in the directory (made when missing) through a temporary file, encrypted under the
// collection's key and IV when `encrypt` is set. False, after one error line, when the file could not be replaced;
// the previous file is then untouched.
bool write_collection_details(const std::string &directory, const std::shared_ptr<ZLCMetadata> &collection,
                              const std::shared_ptr<spdlog::logger> &logger, bool encrypt);

// The description as the "metadata" map of the collection's cloud item: the keys of its JSON form, with the tile size
// as one "tileSize" map and, unlike any file form, the collection's key and IV ("encryption_key", "encryption_iv").
// Numbers as decimal text, doubles with six decimals. Fills `out` (existing keys are replaced).
void zlc_metadata_to_attribute_map(const ZLCMetadata &collection, AttributeMap &out);

} // namespace zelvane
