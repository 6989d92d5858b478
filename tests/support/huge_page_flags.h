// Whether a mapping asked for huge pages, from /proc/self/smaps, for tests of the memory advice.
#pragma once

#include <string>

namespace zelvane::test {

// The flags line of the mapping that holds `address` ("VmFlags: ..."); empty when there is none.
std::string mapping_flags(const void *address);

// The mapping that holds `address` asked for huge pages (its flags hold "hg").
bool huge_pages_asked(const void *address);

} // namespace zelvane::test
