// The not-after test on tile keys with which the pyramid stage skips the piles a checkpoint shows done.
#pragma once

#include "zelvane/common/collection/zel_metadatum.h"

#include <memory>

namespace zelvane {

// True when a's key (tz, fz, ti, fi) does not come after b's in the order of tile sets; equal keys give true, so the
// saved pile itself counts as done.
bool tile_key_less_equal(const std::shared_ptr<ZelMetadatum> &a, const std::shared_ptr<ZelMetadatum> &b);

} // namespace zelvane
