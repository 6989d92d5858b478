/*
 * Checks that parse_answer_json refuses text nested deeper than MAX_ANSWER_JSON_DEPTH, counting
 * only brackets that lie outside strings, and reports each refusal as a discarded value.
 */
#include "zelvane/common/cloud/answer_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zelvane {
namespace {

// Wraps inside in depth brackets on each side: nested(2) gives "[[1]]".
std::string nested(std::size_t depth, const std::string &inside = "1") {
    return std::string(depth, '[') + inside + std::string(depth, ']');
}

// Nesting is counted as the parser would meet it: brackets inside strings (escaped quotes too) are text.
TEST(AnswerJson, RefusesNestingDeeperThanAnyAnswerBeforeParsing) {
    const struct {
        const char *what;
        std::string text;
        bool parsed;
    } cases[] = {
        {"at the bound", nested(MAX_ANSWER_JSON_DEPTH), true},
        {"one past the bound", nested(MAX_ANSWER_JSON_DEPTH + 1), false},
        {"a million deep", nested(1000000), false},
        {"brackets in a string", R"({"a":")" + std::string(1000, '[') + R"("})", true},
        {"an escaped quote does not end the string", R"({"a":"\"[[[[","b":)" + nested(10) + "}", true},
        {"not json", "{\"a\":", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A refused or invalid text comes back discarded, so parsed is the negation of
        // is_discarded.
        EXPECT_EQ(!parse_answer_json(c.text).is_discarded(), c.parsed);
    }
}

} // namespace
} // namespace zelvane
