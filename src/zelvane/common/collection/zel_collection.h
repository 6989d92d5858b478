// One collection as a backend lists it: its uuid, a record version and the shared description.
// A value type: any thread, one writer at a time; the shared `metadata` is only read once the collection is listed.
#pragma once

#include "zelvane/common/collection/attribute_value.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zelvane {

class ZelCollection {
public:
    std::string uuid;
    int64_t version = 2; // 2 from a description file; the item's "version" from the catalogue
    std::shared_ptr<ZLCMetadata> metadata;

    explicit ZelCollection(std::shared_ptr<ZLCMetadata> metadata);
    // From one catalogue item: "uuid" (S), "version" (N, 32-bit) and "metadata" (M, see zlc_metadata_from_item).
    // Throws std::out_of_range for a missing attribute or a number out of range, std::invalid_argument for a number
    // that does not convert or a malformed uuid or basename.
    explicit ZelCollection(const AttributeMap &item);

    std::string basename() const;
    // "{uuid}({version}) - {basename}: {fmin}-{fmax} MHz @ {ctime of timestamp} for {hh:mm:s.sss}", for log lines.
    std::string summary() const;
};

// The shared collection of one catalogue item (the item constructor above).
std::shared_ptr<ZelCollection> zlc_item_from_json(const AttributeMap &item);

} // namespace zelvane
