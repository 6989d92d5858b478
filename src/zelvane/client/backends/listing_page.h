// The collection files a web server's listing page names: any text (an HTML directory index, a plain list) in which
// names of the form {basename}[-][digits].{uuid|zlc|zlm|zls} stand as words of their own.
// A function of the page text only: any thread may call it.
#pragma once

#include <functional>
#include <string_view>

namespace zelvane {

// One name found on a page; the views point into the page.
struct ListedFile {
    std::string_view basename; // 32 lowercase hexadecimal digits
    std::string_view kind;     // "uuid", "zlc", "zlm" or "zls"
    std::string_view name;     // the whole name as it stands on the page
};

// Calls `found` for each name, in page order, as the ECMAScript search for
// \b([0-9a-f]{32})[\-]?[0-9]*\.(uuid|zlc|zlm|zls)\b repeated from the end of each match would find them. One pass
// with no recursion: time grows linearly with the page and the stack not at all, so no page can overflow it.
void find_listed_files(std::string_view page, const std::function<void(const ListedFile &)> &found);

} // namespace zelvane
