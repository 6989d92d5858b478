// The process-wide registry of overlay plug-in factories, filled once by scanning the share directory's plug-in folder.
#pragma once

#include "zelvane_plugins/overlay_iface.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

// A plug-in library lives in share/plugins/explorer/overlay, is named "libzelvane_plugin_explorer_overlay_*_rel.so"
// and exports `createOverlayPlugin` and the plug-in interface version it was built against. A library with another
// version, or none, is refused with a warning and unloaded before anything in it is called. Libraries that were loaded
// stay loaded for the life of the process, because the factories kept here point into them.
//
// Only libraries owned by the user (or root) and writable by nobody else are loaded: anyone who can replace such a
// file could otherwise run code in the Explorer. A file whose ELF headers do not fit the file (a copy cut short) is
// skipped with a warning before the dynamic loader sees it, and so is a factory that throws anything at all. Names
// from the folder are logged escaped.
//
// Threads: every operation may be called from any thread; the registry mutex serialises them.
class PluginFactories {
public:
    // The one registry of the process.
    static PluginFactories &instance();

    // Scans share/plugins/explorer/overlay once per registry; later calls do nothing.
    void load_overlay_plugins();
    // Loads the matching libraries of `folder` into the registry. A file-system error while listing is logged and
    // ends the scan; the factories found so far are kept.
    void scan_overlay_dir(const std::filesystem::path &folder);
    // Loads one library and probes its factory (the probe object is deleted at once); null on any failure.
    zelvane_plugins::CreateOverlayPluginFn load_overlay_plugin(const std::filesystem::path &path);

    std::vector<zelvane_plugins::CreateOverlayPluginFn> factories() const;
    bool loaded() const;

private:
    void scan_locked(const std::filesystem::path &folder);
    zelvane_plugins::CreateOverlayPluginFn load_locked(const std::filesystem::path &path);
    void fetch_logger();

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_;
    std::vector<zelvane_plugins::CreateOverlayPluginFn> factories_;
    bool loaded_ = false;
};

// The prefix and suffix of a plug-in's file name without its extension.
inline constexpr const char *OVERLAY_PLUGIN_PREFIX = "libzelvane_plugin_explorer_overlay_";
inline constexpr const char *OVERLAY_PLUGIN_SUFFIX = "_rel";

} // namespace zelvane
