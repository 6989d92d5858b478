// Escaping outside text for log lines: nothing that ends a line or drives a terminal passes, printable text (UTF-8
// included) stays readable, and every escape stands for one byte.
#include "zelvane/common/base/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvane {
namespace {

TEST(LogTextTest, ControlBytesAndBrokenUtf8BecomeEscapesAndPrintableTextStays) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"libzelvane_plugin_explorer_overlay_a_rel.so", "libzelvane_plugin_explorer_overlay_a_rel.so"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"literal \\x0a", "literal \\\\x0a"}, // cannot pass for an escaped line feed
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1"}, // é € 📡
        {"csi \xc2\x9b"
         "2J",
         "csi \\xc2\\x9b2J"}, // U+009B, the one-character terminal escape
        {"raw \x9b"
         "2J",
         "raw \\x9b2J"},                    // the same as a lone byte
        {"cut \xe2\x82", "cut \\xe2\\x82"}, // a sequence cut short
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.logged, escaped_for_log(c.text)) << c.logged;
    }
}

TEST(LogTextTest, EveryByteOutsidePrintableAsciiIsEscapedWhenItStandsAlone) {
    for (int byte = 0; byte < 256; ++byte) {
        const std::string logged = escaped_for_log(std::string(1, static_cast<char>(byte)));
        const bool printable = byte >= 0x20 && byte < 0x7f;
        if (byte == '\\') {
            EXPECT_EQ("\\\\", logged);
        } else if (printable) {
            EXPECT_EQ(std::string(1, static_cast<char>(byte)), logged);
        } else {
            EXPECT_EQ(4u, logged.size()) << byte;
            EXPECT_EQ("\\x", logged.substr(0, 2)) << byte;
        }
    }
}

} // namespace
} // namespace zelvane
