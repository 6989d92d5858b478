// The fixed texts both programs show: the end-user agreement, the open-source licences, the contact lines and the
// header of the About window.
// Constant texts and functions of their arguments: any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

inline constexpr const char *PROGRAM_VERSION = "2.3.0";
inline constexpr const char *PROGRAM_DATE = "2026-02-22";

// Markdown texts compiled into the program.
std::string_view eula_text();
std::string_view licenses_text();
std::string_view contact_text();

// "# {program}\nVersion: {version}\nDate: {date}\n\n".
std::string about_header(std::string_view program_title);

} // namespace zelvane
