// Writing code points as UTF-8, for the decoders of character references in XML and Markdown.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane {

constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Appends the UTF-8 bytes of `code`. A value that is no Unicode scalar value (a surrogate, or past U+10FFFF) has no
// UTF-8 form and becomes U+FFFD, so the text stays valid UTF-8 whatever a reference named. U+0000 is written as
// the byte 0; callers whose format forbids it replace it themselves.
void append_utf8(std::string &out, std::uint32_t code);

} // namespace zelvane
