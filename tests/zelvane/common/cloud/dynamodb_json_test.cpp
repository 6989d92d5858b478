// DynamoDB's JSON form: every type read back as written, and nesting that only an attacker would send refused.
#include "zelvane/common/cloud/dynamodb_json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelvane {
namespace {

using AV = AttributeValue;

// n lists inside each other around a text, as JSON: {"a": {"L": [{"L": [ ... {"S": "x"} ... ]}]}}.
std::string nested_lists(int n) {
    std::string text = R"({"a": )";
    for (int i = 0; i < n; ++i) {
        text += R"({"L": [)";
    }
    text += R"({"S": "x"})";
    for (int i = 0; i < n; ++i) {
        text += "]}";
    }
    return text + "}";
}

TEST(DynamoDbJsonTest, EveryTypeReadsBackAsWritten) {
    const AttributeMap map = {{"s", AV::make_s("text")},
                              {"n", AV::make_n("12.5")},
                              {"b", AV::make_b({0x00, 0xff})},
                              {"t", AV::make_bool(true)},
                              {"z", AV::make_null()},
                              {"m", AV::make_m({{"inner", AV::make_s("deep")}})},
                              {"l", AV::make_l({AV::make_n("1"), AV::make_s("2")})},
                              {"ss", AV::make_ss({"a", "b"})},
                              {"ns", AV::make_ns({"1", "2"})},
                              {"bs", AV::make_bs({{0x01}, {0x02, 0x03}})}};
    const std::string text = attribute_map_to_json_text(map);
    const AttributeMap back = attribute_map_from_json_text(text);
    EXPECT_EQ(attribute_map_to_json_text(back), text);
    EXPECT_EQ(back.at("m").as_map().at("inner").as_string(), "deep");
    EXPECT_EQ(back.at("l").as_list().at(1).as_string(), "2");
}

TEST(DynamoDbJsonTest, NestingIsCappedAtTheServiceLimit) {
    // The attribute itself is the first level, so 31 lists around the text make 32 levels.
    const AttributeMap deepest = attribute_map_from_json_text(nested_lists(31));
    const AttributeValue *value = &deepest.at("a");
    int levels = 1;
    while (value->type() == AV::Type::L) {
        value = &value->as_list().at(0);
        ++levels;
    }
    EXPECT_EQ(levels, 32);
    EXPECT_EQ(value->as_string(), "x");

    for (const int n : {32, 6000}) {
        SCOPED_TRACE(n);
        try {
            attribute_map_from_json_text(nested_lists(n));
            ADD_FAILURE() << "nesting accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "attribute value nested deeper than 32 levels");
        }
    }
    const std::string maps = R"({"a": {"M": {"b": {"M": {"c": )" + nested_lists(31).substr(6);
    EXPECT_THROW(attribute_map_from_json_text(maps + "}}}}"), std::invalid_argument);
}

} // namespace
} // namespace zelvane
