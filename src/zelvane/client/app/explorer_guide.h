// The Explorer's built-in user guide, shown in sections by "Help" > "How to use".
// A constant text: any thread may read it.
#pragma once

#include <string_view>

namespace zelvane {

// Markdown; headings start with '#' and no body holds a '#', so the guide splits into its sections.
std::string_view explorer_guide_text();

} // namespace zelvane
