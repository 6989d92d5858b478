/*
 * Tests PortalBounds, which holds time, frequency and power limits given to its constructor in
 * that order, with a mutex of its own. The tests cover copying without the lock, three kinds of
 * equality, containment and overlap, emptiness and the text form. CollectionROI is checked for
 * keeping its bounds and an error text that starts empty.
 */
#include "zelvane_plugins/portal_bounds.h"

#include "zelvane/common/collection/collection_roi.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

TEST(PortalBounds, CopiesTakeLimitsNotTheLock) {
    PortalBounds a(1, 2, 3, 4, 5, 6);
    std::lock_guard held(a.mutex);
    PortalBounds b(a); // must not wait for the held lock
    EXPECT_TRUE(b.identical(a));
    EXPECT_TRUE(b.mutex.try_lock());
    b.mutex.unlock();
    // A default-constructed bounds counts as empty. Assignment copies the limits from `a` while
    // `a`'s lock is still held.
    PortalBounds c;
    EXPECT_TRUE(c.is_empty());
    c = a;
    EXPECT_EQ(c.power.max, 6);
}

TEST(PortalBounds, Comparisons) {
    const PortalBounds base(0, 10, 100, 200, -10, 40);
    const PortalBounds power_only(0, 10, 100, 200, -20, 40);
    // `==` ignores the power range, since only power differs here. `differs` and `identical` take
    // power into account.
    EXPECT_TRUE(base == power_only);
    EXPECT_TRUE(base.differs(power_only));
    EXPECT_FALSE(base.identical(power_only));
    const PortalBounds with_nan(NAN, 10, 100, 200, -10, 40);
    // A NaN limit makes the bounds not identical even to themselves, and `differs` reports true.
    // Code that checks for a change with `differs` therefore always sees NaN bounds as changed.
    EXPECT_FALSE(with_nan.identical(with_nan));
    EXPECT_TRUE(with_nan.differs(with_nan));

    struct Case {
        PortalBounds other;
        bool contains, overlaps;
    };
    // The containment and overlap cases vary only time and frequency, with power set to 0-0 in
    // every case. Ranges are closed, so the shared corner at time 10 and frequency 200 still
    // overlaps. Starting at 10.5 or 201, just past a maximum, does not overlap.
    const Case cases[] = {
        {{2, 8, 120, 180, 0, 0}, true, true},    {{0, 10, 100, 200, 0, 0}, true, true}, // closed at both ends
        {{10, 20, 200, 300, 0, 0}, false, true},                                        // touching corner
        {{-5, 5, 150, 160, 0, 0}, false, true},  {{10.5, 20, 100, 200, 0, 0}, false, false},
        {{0, 10, 201, 300, 0, 0}, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base.contains(c.other), c.contains) << c.other.to_string();
        EXPECT_EQ(base.overlaps(c.other), c.overlaps) << c.other.to_string();
    }
    // Wide time and frequency ranges do not stop the bounds from being empty when the power range
    // has zero width (5 to 5).
    EXPECT_TRUE(PortalBounds(0, 300, 1e9, 2e9, 5, 5).is_empty());
}

TEST(PortalBounds, Text) {
    EXPECT_EQ(PortalBounds(0, 300, 1.42e9, 1.4205e9, -10, 40).to_string(),
              "1.42e+09-1.4205e+09 Hz x 0-300 Sec x -10-40 dB");
    EXPECT_EQ(PortalBounds(0.00001, 123456, 0.5, 999999, 0, 1).to_string(),
              "0.5-999999 Hz x 1e-05-123456 Sec x 0-1 dB");
}

TEST(CollectionROI, CarriesTheLoadError) {
    CollectionROI roi("ea51b91d64957acc4209c2ebab63faf9", PortalBounds(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(roi.bounds.freq.max, 4);
    // The error text is empty until it is set, and set_error_text replaces it as given.
    EXPECT_EQ(roi.error_text(), "");
    roi.set_error_text("Hash mismatch");
    EXPECT_EQ(roi.error_text(), "Hash mismatch");
}

} // namespace
} // namespace zelvane
