// The dB factor: a compile-time constant equal to 10 / ln 10 as single-precision arithmetic computes it.
#include "zelvane/server/level_0/db_factor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelvane {
namespace {

// Read by other start-up code: only a constant is sure to be set before that code runs.
static_assert(DB_FACTOR > 4.34f && DB_FACTOR < 4.35f);

TEST(DbFactorTest, EqualsTenOverLnTenInSinglePrecision) {
    volatile float ten = 10.0f;
    EXPECT_EQ(DB_FACTOR, 10.0f / std::log(static_cast<float>(ten)));
    // ln(10) in dB is 10 dB, the round trip back is exact enough for any stored tile.
    EXPECT_FLOAT_EQ(std::log(10.0f) * DB_FACTOR, 10.0f);
}

} // namespace
} // namespace zelvane
