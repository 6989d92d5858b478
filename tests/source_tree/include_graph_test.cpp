// The shape of the source tree as its includes draw it: folders stack without a cycle, so every folder can be read,
// built and tested with only the folders below it, and every header opens with the line that says what it is for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

const fs::path &source_root() {
    static const fs::path root = fs::path(ZELVANE_SOURCE_DIR);
    return root;
}

// The project's own files: every header and source under src/ and include/.
std::vector<fs::path> project_files() {
    std::vector<fs::path> files;
    for (const char *top : {"src", "include"}) {
        for (const auto &entry : fs::recursive_directory_iterator(source_root() / top)) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A quoted include resolved against the include roots the build uses; empty for an outside header.
fs::path resolve_include(const std::string &name) {
    for (const char *top : {"src", "include"}) {
        const auto candidate = source_root() / top / name;
        if (fs::is_regular_file(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::string tree_name(const fs::path &path) { return fs::relative(path, source_root()).generic_string(); }

struct IncludeGraphs {
    Graph files;   // file -> the project's files it includes
    Graph folders; // folder -> the other folders its files include from
};

IncludeGraphs read_include_graphs() {
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
    IncludeGraphs graphs;
    for (const auto &file : project_files()) {
        const auto name = tree_name(file);
        const auto folder = tree_name(file.parent_path());
        graphs.files[name];
        std::ifstream in(file);
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include_line)) {
                continue;
            }
            const auto target = resolve_include(match[1].str());
            if (target.empty()) {
                continue;
            }
            graphs.files[name].insert(tree_name(target));
            const auto target_folder = tree_name(target.parent_path());
            if (target_folder != folder) {
                graphs.folders[folder].insert(target_folder);
            }
        }
    }
    return graphs;
}

// The first cycle a depth-first walk finds, as the chain of nodes that closes it; empty when there is none.
std::vector<std::string> find_cycle(const Graph &graph) {
    enum class Mark { NEW, ON_PATH, DONE };
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    std::vector<std::string> cycle;
    std::function<bool(const std::string &)> visit = [&](const std::string &node) {
        marks[node] = Mark::ON_PATH;
        path.push_back(node);
        if (const auto it = graph.find(node); it != graph.end()) {
            for (const auto &next : it->second) {
                const auto mark = marks.count(next) ? marks[next] : Mark::NEW;
                if (mark == Mark::ON_PATH) {
                    cycle.assign(std::find(path.begin(), path.end(), next), path.end());
                    cycle.push_back(next);
                    return true;
                }
                if (mark == Mark::NEW && visit(next)) {
                    return true;
                }
            }
        }
        path.pop_back();
        marks[node] = Mark::DONE;
        return false;
    };
    for (const auto &[node, edges] : graph) {
        if (!marks.count(node) && visit(node)) {
            break;
        }
    }
    return cycle;
}

std::string joined(const std::vector<std::string> &items, const std::string &separator) {
    std::string text;
    for (const auto &item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

std::string chain_text(const std::vector<std::string> &chain) { return joined(chain, " -> "); }

TEST(IncludeGraphTest, FoldersIncludeEachOtherWithoutACycle) {
    const auto graphs = read_include_graphs();
    ASSERT_GT(graphs.folders.size(), 10U) << "the source tree was not found under " << source_root();
    EXPECT_EQ(chain_text(find_cycle(graphs.folders)), "");
}

TEST(IncludeGraphTest, NoFileIncludesItselfThroughOthers) {
    const auto graphs = read_include_graphs();
    ASSERT_GT(graphs.files.size(), 100U);
    EXPECT_EQ(chain_text(find_cycle(graphs.files)), "");
}

TEST(IncludeGraphTest, TheCycleFinderNamesTheChainThatClosesACycle) {
    const Graph layered{{"app", {"view", "base"}}, {"view", {"base"}}, {"base", {}}};
    EXPECT_EQ(chain_text(find_cycle(layered)), "");
    const Graph circular{{"app", {"view"}}, {"view", {"sinks"}}, {"sinks", {"view"}}};
    EXPECT_EQ(chain_text(find_cycle(circular)), "view -> sinks -> view");
}

TEST(IncludeGraphTest, EveryHeaderOpensWithItsPurpose) {
    std::vector<std::string> silent;
    for (const auto &file : project_files()) {
        if (file.extension() != ".h") {
            continue;
        }
        std::ifstream in(file);
        std::string first;
        std::getline(in, first);
        if (first.rfind("// ", 0) != 0) {
            silent.push_back(tree_name(file));
        }
    }
    EXPECT_TRUE(silent.empty()) << "headers without a purpose line: " << joined(silent, ", ");
}

} // namespace
} // namespace zelvane
