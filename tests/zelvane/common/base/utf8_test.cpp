/*
 * Checks that append_utf8 adds each code point's shortest UTF-8 form to a string. Surrogates and
 * values past the Unicode range get the replacement character instead.
 */
#include "zelvane/common/base/utf8.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

TEST(Utf8, CodePointsGetTheirShortestFormAndNonScalarsBecomeTheReplacementCharacter) {
    struct Case {
        std::uint32_t code;
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xFC, "\xC3\xBC"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    // 0xD800, 0xDFFF, 0x110000 and 0xFFFFFFFF must give the same bytes as 0xFFFD itself.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // The leading "x" shows that the bytes are appended and nothing already there is replaced.
        std::string out = "x";
        append_utf8(out, c.code);
        EXPECT_EQ(out, "x" + c.bytes);
    }
}

} // namespace
} // namespace zelvane
