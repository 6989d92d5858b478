// Deleting the inventoried data files of a local data directory.
#include "zelvane/common/config/local_data_removal.h"

#include "zelvane/common/base/inside_folder.h"
#include "zelvane/common/config/local_backend_config.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <regex>
#include <system_error>

namespace fs = std::filesystem;

namespace zelvane {
namespace {

class Remover {
public:
    Remover(fs::path data_dir, std::vector<std::string> &failures)
        : data_dir(std::move(data_dir)), failures(failures) {}

    // Removes `file` when it is there and its real folder is still inside the data directory.
    void remove(const fs::path &file) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(file, error);
        if (error || !fs::exists(status)) {
            return; // gone since the inventory was taken
        }
        if (!resolve_root()) {
            return;
        }
        // The file itself may be a link (only the link is removed); its folder must resolve inside the root.
        const fs::path folder = fs::canonical(file.parent_path(), error);
        if (error) {
            failures.push_back(fmt::format("{}: {}", file.string(), error.message()));
            return;
        }
        if (!is_inside(folder, root) || (!fs::is_regular_file(status) && !fs::is_symlink(status))) {
            failures.push_back(fmt::format("{}: not a file inside the data directory; left alone", file.string()));
            return;
        }
        fs::remove(folder / file.filename(), error);
        if (error) {
            failures.push_back(fmt::format("{}: {}", file.string(), error.message()));
        }
    }

private:
    // The data directory's real path, resolved once; false (with one failure line) when it cannot be.
    bool resolve_root() {
        if (root_failed || !root.empty()) {
            return !root_failed;
        }
        std::error_code error;
        root = fs::canonical(data_dir, error);
        if (error) {
            failures.push_back(fmt::format("{}: {}", data_dir.string(), error.message()));
            root_failed = true;
        }
        return !root_failed;
    }

    fs::path data_dir;
    fs::path root;
    bool root_failed = false;
    std::vector<std::string> &failures;
};

// The collection folders that hold tag files, as the inventory lists them.
std::vector<fs::path> tag_folders(const fs::path &data_dir) {
    static const std::regex collection_folder("^[a-f0-9]{32}$");
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->is_directory(kind_error) && std::regex_match(it->path().filename().string(), collection_folder)) {
            folders.push_back(it->path());
        }
    }
    return folders;
}

} // namespace

std::vector<std::string> delete_local_data(const LocalBackendConfig &entry, const DeleteChoices &choices,
                                           const std::shared_ptr<spdlog::logger> &logger) {
    std::vector<std::string> failures;
    const fs::path data_dir = entry.data_directory_path();
    Remover remover(data_dir, failures);
    if (choices.downloads) {
        logger->debug("Deleting {} download files", entry.download_files.size());
        for (const std::string &name : entry.download_files) {
            remover.remove(entry.downloads_dir() / name);
        }
    }
    if (choices.public_files) {
        logger->debug("Deleting {} public files", entry.public_files.size());
        for (const std::string &name : entry.public_files) {
            remover.remove(entry.public_path() / name);
        }
    }
    if (choices.prep) {
        logger->debug("Deleting {} prep files", entry.prep_files.size());
        for (const std::string &name : entry.prep_files) {
            remover.remove(entry.prep_path() / name);
            remover.remove(entry.prep_path() / "fragmented" / name);
        }
    }
    if (choices.tags) {
        logger->debug("Deleting {} tag files", entry.tag_files.size());
        const std::vector<fs::path> folders = entry.tag_files.empty() ? std::vector<fs::path>() : tag_folders(data_dir);
        for (const std::string &name : entry.tag_files) {
            for (const fs::path &folder : folders) {
                remover.remove(folder / name);
            }
        }
    }
    for (const std::string &failure : failures) {
        logger->error("Could not delete {}", failure);
    }
    return failures;
}

} // namespace zelvane
