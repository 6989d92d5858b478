// Child processes for tests of the programs themselves.
#include "support/run_program.h"

#include "support/child_program.h"

#include <algorithm>

namespace zelvane::test {

// Blocks until the child has ended; the result holds its exit code and both streams.
ProgramRun run_program(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                       const std::map<std::string, std::optional<std::string>> &environment,
                       const std::filesystem::path &working_dir) {
    ChildProgram child(program, arguments, environment, working_dir);
    child.wait();
    return child.result();
}

// The recursive walk lists folders and their contents, e.g. "work" and "work/a.txt". Sorting makes
// the order independent of the directory order, so a test can compare with a fixed list. The
// iterator throws std::filesystem::filesystem_error when `dir` cannot be opened.
std::vector<std::string> list_tree(const std::filesystem::path &dir) {
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        entries.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace zelvane::test
