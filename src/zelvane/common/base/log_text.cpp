// Escaping outside text for log lines.
#include "zelvane/common/base/log_text.h"

#include <cstddef>
#include <cstdint>

namespace zelvane {
namespace {

// Writes `byte` as \x and two lowercase hex digits, the high four bits first: 0x1b gives "\x1b",
// 0x85 gives "\x85".
void append_escaped(std::string &out, uint8_t byte) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

// The length of the valid UTF-8 sequence of a printable character that starts at `at`, or 0.
size_t printable_sequence(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint32_t code = 0;
    // Lead bytes 0xc0, 0xc1 and 0xf5..0xff, and any continuation byte 0x80..0xbf met here, fall
    // through to the last branch; 0xc0 and 0xc1 could only start overlong two-byte forms, so
    // two-byte overlongs need no later check.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not printable, and its bytes are then escaped
    // one at a time.
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits: "\xc2\x85" gives (0x02 << 6) | 0x05 = 0x85, a C1
        // control, so the lead comes out as \xc2 and the stray 0x85 then as \x85.
        code = (code << 6) | (byte(at + i) & 0x3fu);
    }
    // Overlong forms, surrogates, code points past U+10FFFF and the C1 controls are not printable text.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (overlong || surrogate || code > 0x10ffff || (code >= 0x80 && code <= 0x9f)) {
        return 0;
    }
    return length;
}

} // namespace

std::string escaped_for_log(std::string_view text) {
    std::string out;
    // Each input byte yields at least one output byte, so the input size is a lower bound on the
    // result.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
            ++i;
        } else if (const size_t length = byte >= 0x80 ? printable_sequence(text, i) : 0; length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            append_escaped(out, byte);
            ++i;
        }
    }
    return out;
}

} // namespace zelvane
