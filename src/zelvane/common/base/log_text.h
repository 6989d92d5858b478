// Text from outside the program (file names, server answers) made safe to write into a log line.
// A function of its argument only: any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

// `text` with every byte that could end a log line or drive a terminal written as \xNN: control characters (below
// 0x20 and 0x7f), the C1 controls U+0080..U+009F and bytes that are not part of valid UTF-8. A backslash becomes
// "\\", so that an escape in the log always stands for one byte of the text. Printable UTF-8 stays as it is.
std::string escaped_for_log(std::string_view text);

} // namespace zelvane
