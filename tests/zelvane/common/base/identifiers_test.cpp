/*
 * Checks that new UUID text takes the accepted form and differs from one call to the next, and
 * what is_uuid_text and is_collection_id accept. A UUID passes only as lower-case hex in groups of
 * 8, 4, 4, 4 and 12 joined by dashes. A collection id passes only as exactly 32 lower-case hex
 * digits. Path-like text such as "../" fails both.
 */
#include "zelvane/common/base/identifiers.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(Identifiers, NewUuidsAreCanonicalAndFresh) {
    const std::string a = new_uuid_text();
    const std::string b = new_uuid_text();
    EXPECT_TRUE(is_uuid_text(a)) << a;
    EXPECT_NE(a, b);
}

TEST(Identifiers, ShapesOfOutsideIds) {
    const std::pair<const char *, bool> uuids[] = {
        {"0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5f", true},
        {"0F8E2B1C-3D4A-4B5C-8D9E-0A1B2C3D4E5F", false}, // upper case
        {"0f8e2b1c3d4a4b5c8d9e0a1b2c3d4e5f", false},     // no dashes
        {"0f8e2b1c-3d4a-4b5c-8d9e-0a1b2c3d4e5", false},  // short
        {"../../../../etc/passwd-aaaa-bbbbbbbbbbbb", false},
        {"", false},
    };
    for (const auto &[text, ok] : uuids)
        EXPECT_EQ(is_uuid_text(text), ok) << text;

    const std::pair<const char *, bool> ids[] = {
        {"ea51b91d64957acc4209c2ebab63faf9", true},   {"EA51B91D64957ACC4209C2EBAB63FAF9", false},
        {"ea51b91d64957acc4209c2ebab63faf", false},   {"ea51b91d64957acc4209c2ebab63faf9a", false},
        {"../51b91d64957acc4209c2ebab63faf9", false}, {"ea51b91d64957acc4209c2ebab63fag9", false},
    };
    for (const auto &[text, ok] : ids)
        EXPECT_EQ(is_collection_id(text), ok) << text;
}

} // namespace
} // namespace zelvane
