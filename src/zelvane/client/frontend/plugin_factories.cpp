// Finding, loading and probing overlay plug-in libraries with the dynamic loader.
#include "zelvane/client/frontend/plugin_factories.h"

#include "zelvane/client/frontend/shared_library_check.h"
#include "zelvane/common/base/log_text.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

namespace zelvane {

namespace fs = std::filesystem;

namespace {

// Empty when the file may be loaded; otherwise why not.
std::string ownership_problem(const fs::path &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::strerror(errno);
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return "owned by another user";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by other users";
    }
    return {};
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Empty when the library was built against the plug-in headers of this program; otherwise why it may not be called.
// Only the exported constant is read: neither the factory nor any interface is called. (Its load-time initialisers
// have already run in dlopen; no loader can keep them from running.)
std::string interface_version_problem(void *library) {
    const auto *version =
        static_cast<const std::uint32_t *>(::dlsym(library, zelvane_plugins::PLUGIN_INTERFACE_VERSION_SYMBOL));
    if (version == nullptr) {
        return fmt::format("it exports no plug-in interface version ({}); rebuild it against interface version {}",
                           zelvane_plugins::PLUGIN_INTERFACE_VERSION_SYMBOL, zelvane_plugins::PLUGIN_INTERFACE_VERSION);
    }
    if (*version != zelvane_plugins::PLUGIN_INTERFACE_VERSION) {
        return fmt::format("built against plug-in interface version {}, the Explorer's is version {}", *version,
                           zelvane_plugins::PLUGIN_INTERFACE_VERSION);
    }
    return {};
}

// Anyone may name a file in the plug-in folder: its name must not write line feeds or terminal escapes into the log.
std::string shown(const fs::path &path) {
    return escaped_for_log(path.string());
}

} // namespace

PluginFactories &PluginFactories::instance() {
    static PluginFactories registry;
    return registry;
}

void PluginFactories::fetch_logger() {
    if (!logger_) {
        logger_ = get_logger("PluginFactories");
    }
}

void PluginFactories::load_overlay_plugins() {
    std::lock_guard lock(mutex_);
    if (loaded_) {
        return;
    }
    logger_ = get_logger("PluginFactories");
    scan_locked(get_share_dir() / "plugins" / "explorer" / "overlay");
    logger_->debug("Loaded {} overlay plugins", factories_.size());
    loaded_ = true;
}

void PluginFactories::scan_overlay_dir(const fs::path &folder) {
    std::lock_guard lock(mutex_);
    fetch_logger();
    scan_locked(folder);
}

void PluginFactories::scan_locked(const fs::path &folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) {
        if (error) {
            logger_->error("Cannot read the overlay plugins directory ({}): {}", shown(folder), error.message());
            return;
        }
        logger_->info("Overlay plugins directory ({}) does not exist. Skipping overlay plugin load", shown(folder));
        return;
    }
    const std::string prefix = OVERLAY_PLUGIN_PREFIX;
    try {
        for (const auto &entry : fs::directory_iterator(folder)) {
            std::error_code status_error;
            if (!entry.is_regular_file(status_error)) {
                logger_->debug("{} not a file, skip", shown(entry.path()));
                continue;
            }
            const std::string stem = entry.path().stem().string();
            if (stem.size() < prefix.size() || stem.compare(0, prefix.size(), prefix) != 0) {
                logger_->info("{} doesn't match prefix, skip", escaped_for_log(stem));
                continue;
            }
            if (!ends_with(stem, OVERLAY_PLUGIN_SUFFIX)) {
                logger_->info("{} doesn't match suffix, skip", escaped_for_log(stem));
                continue;
            }
            if (entry.path().extension() != ".so") {
                logger_->info("{} is not a shared library (.so), skip", shown(entry.path()));
                continue;
            }
            if (const std::string problem = ownership_problem(entry.path()); !problem.empty()) {
                logger_->warn("Overlay plugin {} skipped: {}", shown(entry.path()), problem);
                continue;
            }
            logger_->info("Attempting to load matching file: {}", escaped_for_log(stem));
            if (auto factory = load_locked(entry.path())) {
                factories_.push_back(factory);
            }
        }
    } catch (const fs::filesystem_error &e) {
        logger_->error("Listing the overlay plugins directory ({}) failed: {}", shown(folder),
                       escaped_for_log(e.what()));
    }
}

zelvane_plugins::CreateOverlayPluginFn PluginFactories::load_overlay_plugin(const fs::path &path) {
    std::lock_guard lock(mutex_);
    fetch_logger();
    return load_locked(path);
}

zelvane_plugins::CreateOverlayPluginFn PluginFactories::load_locked(const fs::path &path) {
    // The loader maps what the headers name without checking it against the file, and dies on a damaged file.
    if (const std::string problem = shared_library_problem(path); !problem.empty()) {
        logger_->warn("Failed to load overlay plugin: {}", shown(path));
        logger_->warn("Overlay plugin {} skipped: {}", shown(path), problem);
        return nullptr;
    }
    void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *reason = ::dlerror();
        logger_->warn("Failed to load overlay plugin: {}", shown(path));
        logger_->debug("dlopen: {}", escaped_for_log(reason != nullptr ? reason : ""));
        return nullptr;
    }
    auto factory = reinterpret_cast<zelvane_plugins::CreateOverlayPluginFn>(::dlsym(library, "createOverlayPlugin"));
    if (factory == nullptr) {
        logger_->warn("Failed to locate module entry point.");
        ::dlclose(library);
        return nullptr;
    }
    if (const std::string problem = interface_version_problem(library); !problem.empty()) {
        logger_->warn("Overlay plugin {} refused: {}", shown(path), problem);
        ::dlclose(library);
        return nullptr;
    }
    // From here on the library stays loaded, even when the probe fails: the factory may have left objects behind.
    try {
        zelvane_plugins::OverlayIface *probe = factory();
        if (probe == nullptr) {
            logger_->warn("Failed to create overlay plugin.");
            return nullptr;
        }
        delete probe;
        return factory;
    } catch (const std::exception &e) {
        logger_->warn("Failed to create overlay plugin: {}", escaped_for_log(e.what()));
        return nullptr;
    } catch (...) {
        // Plug-in code may throw anything; none of it may end the program.
        logger_->warn("Failed to create overlay plugin: an exception that is not a std::exception");
        return nullptr;
    }
}

std::vector<zelvane_plugins::CreateOverlayPluginFn> PluginFactories::factories() const {
    std::lock_guard lock(mutex_);
    return factories_;
}

bool PluginFactories::loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

} // namespace zelvane
