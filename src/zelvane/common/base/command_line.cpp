// Command-line handling shared by the Engine and the Explorer.
#include "zelvane/common/base/command_line.h"

#include <cxxopts.hpp>

#include <filesystem>
#include <ostream>

namespace zelvane {

std::string program_stem(std::string_view executable_path) {
    std::string stem = std::filesystem::path(executable_path).stem().string();
    // The stem is empty for "" or for a path ending in a slash, such as "/usr/bin/".
    return stem.empty() ? "zelvane" : stem;
}

std::optional<int> handle_command_line(int argc, const char *const *argv, const std::string &description,
                                       const std::string &help_description, std::ostream &out, std::ostream &err) {
    cxxopts::Options options("Zelvane", description);
    options.add_options()("h,help", help_description);
    try {
        const cxxopts::ParseResult result = options.parse(argc, argv);
        // Arguments that match no option end up here; only the first one is reported.
        if (!result.unmatched().empty()) {
            err << "Unexpected argument: " << result.unmatched().front() << "\n" << options.help() << std::endl;
            return 1;
        }
        // This is checked after unmatched arguments, so "x --help" still exits with 1.
        if (result.count("help") > 0) {
            out << options.help() << std::endl;
            return 0;
        }
    } catch (const cxxopts::exceptions::exception &e) {
        // Parse errors, such as an unknown option, come here with exit code 1.
        err << e.what() << "\n" << options.help() << std::endl;
        return 1;
    }
    // An empty result tells main to go on.
    return std::nullopt;
}

} // namespace zelvane
