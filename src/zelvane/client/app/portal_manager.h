// The Explorer's open views: loaded collections become portal tabs, and closed tabs end their portals.
#pragma once

#include "zelvane_plugins/portal_bounds.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace zelvane {

class BaseBackendClient;
class MouseState;
class PopupQueue;
class SpectralPortal;

// The portal map of the application: collect id -> portal, at most one portal per collection. Changed only on the
// GUI thread, under its mutex. Lock order: the backend map's mutex (held by the caller of create_portal) before this
// one; nothing here takes them the other way. Each portal holds its own backend, so removing a backend from the
// backend map leaves its portals open.
class PortalManager {
public:
    // A failed load's popup takes its turn in `popups` when given (the main window's), else it is always shown.
    explicit PortalManager(std::shared_ptr<spdlog::logger> logger, PopupQueue *popups = nullptr);
    // Releases every portal (each stops and joins its workers when the last reference goes).
    ~PortalManager();
    PortalManager(const PortalManager &) = delete;
    PortalManager &operator=(const PortalManager &) = delete;

    // Turns the backend's loaded requests into portals, or shows the error of a failed load until the user
    // acknowledges it (which drops the request and forgets the collection). Call only while the backend neither
    // lists nor loads.
    void create_portal(const std::shared_ptr<BaseBackendClient> &backend);

    // The tab bar "Portals": draws the selected portal and ends the portals whose tabs were closed.
    void show_portals(MouseState &mouse);

    bool has_portal(const std::string &collect_id);
    // Re-targets an open portal and brings its tab to the front; false when the collection has none.
    bool request_bounds(const std::string &collect_id, const zelvane_plugins::PortalBounds &bounds);
    // After a change of settings: every portal reloads its configuration.
    void reload_config();
    // The collect ids of the portals whose backend carries this name.
    std::vector<std::string> portals_using_backend(const std::string &backend_name);
    // Forgets the collection in the portal's own backend and ends the portal; false when there is none.
    bool close_portal(const std::string &collect_id);
    // Ends every portal, in map order, with the application's teardown lines.
    void close_all();

    std::size_t size();
    std::vector<std::string> collect_ids();
    std::shared_ptr<SpectralPortal> find(const std::string &collect_id);
    // The collect id of the tab drawn in front in the last frame; empty when none.
    std::string front_tab();

private:
    void close_locked(const std::string &collect_id);

    std::shared_ptr<spdlog::logger> logger;
    PopupQueue *popups;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SpectralPortal>> portals;
    std::string to_front; // a re-targeted portal whose tab is selected in the next frame
    std::string in_front;
};

} // namespace zelvane
