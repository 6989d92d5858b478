// Transfer bodies kept within their limit and digested on the way in.
#include "zelvane/common/base/bounded_buffer.h"

#include "zelvane/common/base/hashing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvane {
namespace {

TEST(BoundedBuffer, KeepsPiecesUpToTheLimitAndDigestsThemAsOne) {
    const std::string whole = "the first piece, the second piece and the last";
    const struct {
        const char *what;
        std::vector<size_t> cuts; // piece lengths
        uint64_t limit;
        size_t kept; // bytes kept at the end
        bool refused;
    } cases[] = {
        {"one piece", {whole.size()}, whole.size(), whole.size(), false},
        {"pieces up to the limit exactly", {16, 1, 0, 29}, whole.size(), whole.size(), false},
        {"the piece that passes the limit is refused whole", {16, 30}, 40, 16, true},
        {"a refused buffer refuses even an empty piece after it", {16, 30, 0}, 40, 16, true},
        {"limit zero", {1}, 0, 0, true},
    };
    for (const auto &c : cases) {
        BoundedBuffer buffer(c.limit, true);
        size_t at = 0;
        bool all_taken = true;
        for (const size_t length : c.cuts) {
            all_taken = buffer.append(whole.data() + at, length) && all_taken;
            at += length;
        }
        EXPECT_EQ(buffer.over_limit(), c.refused) << c.what;
        EXPECT_EQ(all_taken, !c.refused) << c.what;
        ASSERT_EQ(buffer.bytes().size(), c.kept) << c.what;
        EXPECT_EQ(std::string(buffer.bytes().begin(), buffer.bytes().end()), whole.substr(0, c.kept)) << c.what;
        EXPECT_EQ(buffer.digest_hex(), blake3_hex(whole.data(), c.kept)) << c.what;
    }
}

TEST(BoundedBuffer, WithoutDigestGivesNoDigestTextAndHandsItsBytesOver) {
    BoundedBuffer buffer(8, false);
    ASSERT_TRUE(buffer.append("abcd", 4));
    EXPECT_EQ(buffer.digest_hex(), "");
    EXPECT_EQ(buffer.take(), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_TRUE(buffer.bytes().empty());
    // Bytes handed over still count against the limit.
    EXPECT_TRUE(buffer.append("efgh", 4));
    EXPECT_FALSE(buffer.append("i", 1));
    EXPECT_EQ(buffer.bytes(), (std::vector<uint8_t>{'e', 'f', 'g', 'h'}));
}

TEST(BoundedBuffer, WipeEmptiesTheBuffer) {
    BoundedBuffer buffer(8, true);
    ASSERT_TRUE(buffer.append("secret", 6));
    buffer.wipe();
    EXPECT_TRUE(buffer.bytes().empty());
    EXPECT_FALSE(buffer.over_limit());
}

} // namespace
} // namespace zelvane
