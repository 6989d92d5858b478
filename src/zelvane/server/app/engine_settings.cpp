// The Engine's checks and edits of its settings.
#include "zelvane/server/app/engine_settings.h"

#include "zelvane/common/base/safe_file.h"
#include "zelvane/common/config/config_struct.h"
#include "zelvane/common/config/http_backend_config.h"
#include "zelvane/common/config/local_backend_config.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace zelvane {

namespace {

// The text is lowercased byte by byte. The unsigned char cast keeps tolower defined for bytes
// above 127; multibyte characters are not case-folded.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// An empty result means the configuration passed. Load errors of two or more characters are
// returned as they are and skip every check; a string of zero or one character counts as no error.
std::string validate_engine_config(const ConfigStruct &config, const std::string &load_errors,
                                   const std::shared_ptr<spdlog::logger> &logger) {
    if (load_errors.size() >= 2) {
        return load_errors;
    }
    std::string findings;
    const std::string &local = config.server_zelvane_public_local;
    // This is an exact, case-sensitive match on the same three values that request_first_query
    // acts on.
    if (local != "require" && local != "allow" && local != "prevent") {
        findings += "server.local must be one of: require, allow, prevent\n";
    }
    const auto &backends = config.server_local_backends;
    // Each later duplicate is reported once, at its own index. For names A, B, A, only index 2 is
    // reported.
    for (size_t i = 0; i < backends.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (backends[j].name == backends[i].name) {
                findings += fmt::format("server.local_backends[{}].name = {} is not unique\n", i, backends[i].name);
                break;
            }
        }
    }
    for (size_t i = 0; i < backends.size(); ++i) {
        // Disabled backends are skipped, so their directories are neither created nor checked.
        if (!backends[i].enable) {
            continue;
        }
        // Expanded first: the configured text may say "${HOME}/...", which must never become a literal folder.
        const fs::path dir = backends[i].data_directory_path();
        if (!fs::exists(dir)) {
            logger->debug("Creating data directory: {}", dir.string());
            make_folders(dir);
        }
        // A path that exists but is a file, or that make_folders could not create, becomes a
        // finding.
        if (!fs::is_directory(dir)) {
            findings += fmt::format("server.local_backends[{}].data_directory = {} is not a directory\n", i,
                                    backends[i].data_directory);
        }
    }
    // The downloads, public and prep folders are made only when there are no findings. Data
    // directories made above remain.
    if (!findings.empty()) {
        return findings;
    }
    for (const LocalBackendConfig &backend : backends) {
        if (!backend.enable) {
            continue;
        }
        const std::pair<const char *, fs::path> folders[] = {
            {"Creating download directory: {}", backend.downloads_dir()},
            {"Creating public directory: {}", backend.public_path()},
            {"Creating prep directory: {}", backend.prep_path()}};
        for (const auto &[text, path] : folders) {
            if (!fs::exists(path)) {
                // The message text is not a compile-time format string, so fmt::runtime is needed.
                logger->debug(fmt::runtime(text), path.string());
                make_folders(path);
            }
        }
    }
    return findings;
}

bool enable_created_data_directories(ConfigStruct &config, const std::shared_ptr<spdlog::logger> &logger) {
    bool switched_on = false;
    for (LocalBackendConfig &backend : config.server_local_backends) {
        const fs::path dir = backend.data_directory_path();
        std::error_code error;
        // The check skips backends that are already enabled, backends whose directory exists, and
        // backends whose existence cannot be checked. The error_code overload keeps a failed check
        // from throwing.
        if (backend.enable || fs::exists(dir, error) || error) {
            continue;
        }
        try {
            make_folders(dir);
        } catch (const fs::filesystem_error &) {
            continue; // stays switched off, as the load would leave it
        }
        logger->debug("Creating data directory: {}", dir.string());
        backend.enable = true;
        // populate may switch `enable` back off, so switched_on records the flag's value after it
        // runs.
        backend.populate();
        switched_on = switched_on || backend.enable;
    }
    return switched_on;
}

// The first failing check's message is returned, and an empty string means the entry is
// acceptable. Names are compared case-insensitively with every local name and every http host and
// name, so "Data" clashes with "data".
std::string check_new_local_backend(const ConfigStruct &config, const std::string &name, const std::string &directory) {
    if (name.empty()) {
        return "Must specify a name";
    }
    const std::string wanted = lower(name);
    if (wanted == "zelvane public") {
        return "Name is reserved";
    }
    for (const LocalBackendConfig &backend : config.server_local_backends) {
        if (lower(backend.name) == wanted) {
            return "Name is not unique";
        }
    }
    for (const HttpBackendConfig &backend : config.server_http_backends) {
        if (lower(backend.host) == wanted || lower(backend.name) == wanted) {
            return "Name is not unique";
        }
    }
    if (directory.empty()) {
        return "Must specify a directory";
    }
    // With the error_code overloads, a failed check reads as "doesn't exist" or "isn't a
    // directory" instead of throwing.
    std::error_code error;
    if (!fs::exists(directory, error)) {
        return "Directory doesn't exist";
    }
    if (!fs::is_directory(directory, error)) {
        return "This isn't a directory";
    }
    return {};
}

void add_local_backend(ConfigStruct &config, const std::string &name, const std::string &directory) {
    // Nothing is checked here; check_new_local_backend is the place for that.
    config.server_local_backends.emplace_back(name, directory, true);
}

void remove_local_backend(ConfigStruct &config, int index, const DeleteChoices &choices,
                          const std::shared_ptr<spdlog::logger> &logger) {
    auto &backends = config.server_local_backends;
    if (index < 0 || static_cast<size_t>(index) >= backends.size()) {
        throw std::out_of_range(fmt::format("no local backend {}", index));
    }
    // The range is checked first, so an out-of-range index throws out_of_range even if it equals
    // the current index.
    if (index == config.server_current_local_backend) {
        throw std::invalid_argument("the current local backend cannot be removed");
    }
    const std::vector<std::string> failures = delete_local_data(backends[static_cast<size_t>(index)], choices, logger);
    // When deletion reports failures, the first is thrown and the backend stays in the list.
    if (!failures.empty()) {
        throw std::runtime_error(failures.front());
    }
    backends.erase(backends.begin() + index);
    // Erasing shifts later indices down by one, so the current index follows. For example, with
    // current 3 and index 1 removed, current becomes 2.
    if (index < config.server_current_local_backend) {
        --config.server_current_local_backend;
    }
}

} // namespace zelvane
