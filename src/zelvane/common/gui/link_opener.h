// Opening web and mail links in the desktop's handler, and nothing else.
// Threads: any thread may call them; the opener program is process-wide state guarded by a mutex.
#pragma once

#include <string>
#include <string_view>

namespace zelvane {

// True for an http:// or https:// address with a host, or a mailto: address; the scheme is matched without regard
// to case. Addresses holding control characters or white space are refused, so a link can never smuggle in a second
// argument or a terminal escape.
bool is_openable_link(std::string_view address);

// Starts the opener program ("xdg-open" unless changed) with the address as its only argument, without a shell, and
// does not wait for it. Returns false, with a warning on the default logger, when the address is refused or the
// program cannot be started.
bool open_link(std::string_view address);

// Replaces the opener program (found on PATH when it holds no slash); returns the previous one. For tests.
std::string set_link_opener_program(std::string program);

} // namespace zelvane
