/*
 * Checks that a ZelCollection built from a description shares that object, takes its uuid and
 * reports version 2. It also checks that summary() prints the uuid, version, basename, band in
 * MHz, start time and duration.
 */
#include "zelvane/common/collection/zel_collection.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvane {
namespace {

TEST(ZelCollection, SharesItsDescription) {
    auto d = make_zlc_metadata({}, false, false, false, 0, 1024, 512, {512, 512}, 1.0, 1.0);
    d->uuid = "0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f";
    const ZelCollection c(d);
    EXPECT_EQ(c.uuid, d->uuid);
    EXPECT_EQ(c.version, 2);
    // The collection holds the same description object, not a copy.
    EXPECT_EQ(c.metadata.get(), d.get());
    EXPECT_EQ(c.basename(), "ea51b91d64957acc4209c2ebab63faf9");
}

TEST(ZelCollection, Summary) {
    // The start time is printed in local time, so the process time zone is set to UTC to get a
    // fixed text.
    setenv("TZ", "UTC", 1);
    tzset();
    auto d = make_zlc_metadata({}, false, false, false, 0, 1024, 512, {512, 512}, 1.0, 1.0);
    d->uuid = "0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f";
    d->timestamp = 1700000000;
    d->bounds.time = {1700000000.0, 1700003725.5};
    d->bounds.freq = {1420000000.0, 1420500000.0};
    // The 3725.5 s span prints as 01:02:5.500, that is one hour, two minutes and 5.5 seconds.
    EXPECT_EQ(ZelCollection(d).summary(), "0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f(2) - ea51b91d64957acc4209c2ebab63faf9: "
                                          "1420-1420.5 MHz @ Tue Nov 14 22:13:20 2023\n for 01:02:5.500");
    d->timestamp = 1LL << 62; // beyond the calendar
    EXPECT_NE(ZelCollection(d).summary().find("out of range"), std::string::npos);
}

} // namespace
} // namespace zelvane
