// Collection descriptions from the cloud catalogue: the "metadata" map of a catalogue item.
// A function of its argument only (a fresh uuid when none is given): any thread may call it.
#pragma once

#include "zelvane/common/collection/attribute_value.h"
#include "zelvane/common/collection/zlc_metadata.h"

#include <memory>

namespace zelvane {

// Numbers travel as decimal text and convert like std::stod/stoll/stoull/stoi (leading blanks skipped, trailing text
// ignored). Throws, and returns nothing partial, on: a required attribute missing (std::out_of_range), a number that
// does not convert (std::invalid_argument), a number out of range for its type or a negative one for an unsigned
// field (std::out_of_range), a "basename" or "uuid" that is not a well-formed id, an extent, grid or span that is
// not a finite number ("nan", "inf": std::invalid_argument).
// The tile size must come as "tileHeight" and "tileWidth"; a map holding "tileSize" instead is refused.
// Without "version" the description gets version "undefined", a fresh uuid and no index hashes.
std::shared_ptr<ZLCMetadata> zlc_metadata_from_item(const AttributeMap &metadata);

} // namespace zelvane
