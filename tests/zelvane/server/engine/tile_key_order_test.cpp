// The not-after test on tile keys.
#include "zelvane/server/engine/tile_key_order.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(TileKeyOrderTest, ComparesZoomLevelsBeforePosition) {
    const struct {
        ZelMetadatum a, b; // ti, fi, tz, fz
        bool expected;
    } cases[] = {
        {{5, 9, 1, 0}, {5, 9, 1, 0}, true}, // equal keys: the saved pile counts as done
        {{5, 9, 1, 0}, {6, 0, 1, 0}, true}, // earlier in time on the same level
        {{6, 0, 1, 0}, {5, 9, 1, 0}, false},
        {{0, 0, 2, 0}, {99, 99, 1, 0}, false}, // a higher tz comes later whatever the position
        {{99, 99, 1, 0}, {0, 0, 2, 0}, true},
        {{0, 0, 1, 3}, {0, 0, 1, 2}, false}, // then fz
        {{0, 4, 1, 0}, {0, 5, 1, 0}, true},  // then fi
        {{-1, 0, 0, 0}, {0, 0, 0, 0}, true}, // signed comparison
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(
            tile_key_less_equal(std::make_shared<ZelMetadatum>(cases[i].a), std::make_shared<ZelMetadatum>(cases[i].b)),
            cases[i].expected)
            << "case " << i;
    }
}

} // namespace
} // namespace zelvane
