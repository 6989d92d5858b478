/*
 * Checks the factories and accessors of AttributeValue. A reader for the wrong type returns an
 * empty or false value instead of throwing, numbers are kept as text, and equality compares the
 * type and the nested content.
 */
#include "zelvane/common/collection/attribute_value.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

using AV = AttributeValue;

// A map read as a list, or a string set read as a number set, gives an empty result rather than an
// error.
TEST(AttributeValue, EachTypeReadsOnlyAsItself) {
    const AV s = AV::make_s("text");
    const AV n = AV::make_n("42");
    const AV m = AV::make_m({{"a", s}});
    const AV l = AV::make_l({n, s});
    EXPECT_EQ(s.as_string(), "text");
    EXPECT_EQ(s.as_number(), ""); // a number read from text fails to convert, as the readers expect
    EXPECT_EQ(n.as_number(), "42");
    EXPECT_EQ(n.as_string(), "");
    EXPECT_TRUE(AV::make_bool(true).as_bool());
    EXPECT_FALSE(s.as_bool());
    EXPECT_EQ(m.as_map().at("a"), s);
    EXPECT_TRUE(s.as_map().empty());
    EXPECT_EQ(l.as_list().size(), 2u);
    EXPECT_TRUE(m.as_list().empty());
    // A default-constructed value is null, and its type name is NULL.
    EXPECT_TRUE(AV().is_null());
    EXPECT_EQ(AV::make_b({1, 2}).as_binary(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(AV::make_ss({"x", "y"}).as_string_set().size(), 2u);
    EXPECT_TRUE(AV::make_ss({"x"}).as_number_set().empty());
    EXPECT_EQ(AV::make_bs({{1}, {2}}).as_binary_set().size(), 2u);
    // Type names are the short tags of the JSON form, such as NS for a number set.
    EXPECT_STREQ(attribute_type_name(AV::make_ns({"1"}).type()), "NS");
    EXPECT_STREQ(attribute_type_name(AV().type()), "NULL");
}

TEST(AttributeValue, NumberTexts) {
    EXPECT_EQ(AV::make_n_int(-7).as_number(), "-7");
    // The largest uint64_t, 2^64 - 1, keeps all 20 digits.
    EXPECT_EQ(AV::make_n_uint(18446744073709551615ull).as_number(), "18446744073709551615");
    // The fixed form prints six decimals, so 1e-7 rounds to 0.000000, and any magnitude below
    // 0.0000005 reads as zero.
    EXPECT_EQ(AV::make_n_fixed(0.5).as_number(), "0.500000");
    EXPECT_EQ(AV::make_n_fixed(-2929.6875).as_number(), "-2929.687500");
    EXPECT_EQ(AV::make_n_fixed(1e-7).as_number(), "0.000000");
}

TEST(AttributeValue, EqualityIsDeep) {
    const AV a = AV::make_m({{"l", AV::make_l({AV::make_n("1"), AV::make_bool(false)})}});
    AV b = AV::make_m({{"l", AV::make_l({AV::make_n("1"), AV::make_bool(false)})}});
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == AV::make_m({{"l", AV::make_l({AV::make_n("2"), AV::make_bool(false)})}}));
    // The same text with different types is not equal: "1" as a string differs from "1" as a
    // number.
    EXPECT_FALSE(AV::make_s("1") == AV::make_n("1"));
}

} // namespace
} // namespace zelvane
