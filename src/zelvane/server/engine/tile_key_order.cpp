// Tile key comparison.
#include "zelvane/server/engine/tile_key_order.h"

namespace zelvane {

// The first of tz, fz, ti, fi that differs decides, so tz 2 against tz 3 gives true whatever the
// other three fields hold.
bool tile_key_less_equal(const std::shared_ptr<ZelMetadatum> &a, const std::shared_ptr<ZelMetadatum> &b) {
    if (a->tz != b->tz) {
        return a->tz < b->tz;
    }
    if (a->fz != b->fz) {
        return a->fz < b->fz;
    }
    if (a->ti != b->ti) {
        return a->ti < b->ti;
    }
    if (a->fi != b->fi) {
        return a->fi < b->fi;
    }
    return true;
}

} // namespace zelvane
