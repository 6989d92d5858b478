// The first steps of both programs' main: the program's name and its one command-line option.
// Threads: called by main on the main thread before any other thread starts; `program_stem` is a function of its
// argument only.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane {

// The stem of the executable's path ("/usr/bin/zelvane_engine" -> "zelvane_engine"); "zelvane" when the path names
// no file.
std::string program_stem(std::string_view executable_path);

// Parses the command line; its only option is "h,help", described by `help_description`. Returns the exit code when
// main should end at once: 0 after writing the help text (which names the program "Zelvane" with `description`) to
// `out`, 1 after writing why the command line is wrong and the help text to `err`. Returns nothing when the program
// should go on.
std::optional<int> handle_command_line(int argc, const char *const *argv, const std::string &description,
                                       const std::string &help_description, std::ostream &out, std::ostream &err);

} // namespace zelvane
