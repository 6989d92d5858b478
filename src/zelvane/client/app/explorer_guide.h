// The Explorer's built-in user guide, shown in sections by "Help" > "How to use".
#pragma once

#include <string_view>

namespace zelvane {

// Markdown; headings start with '#' and no body holds a '#', so the guide splits into its sections.
std::string_view explorer_guide_text();

} // namespace zelvane
