// A look at a shared library file before the dynamic loader maps it: a damaged file must be refused here, because the
// loader trusts the file's headers and touches every page they name (a cut file ends the process with SIGBUS).
//
// Threads: a free function without shared state; any thread may call it (the plug-in loader does, under its lock).
#pragma once

#include <filesystem>
#include <string>

namespace zelvane {

// Empty when `path` is a regular file holding a shared library of this machine's ELF class and byte order whose
// program header table, section header table and every segment's file range lie inside the file; otherwise why not,
// in a few words. Reads the headers only, never blocks on a special file and never follows into the file's code.
std::string shared_library_problem(const std::filesystem::path &path);

} // namespace zelvane
