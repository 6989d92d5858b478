// Opening loaded collections as portal tabs and ending the portals whose tabs were closed.
#include "zelvane/client/app/portal_manager.h"

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/frontend/spectral_portal.h"
#include "zelvane/common/collection/zel_collection.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/gui/item_rects.h"
#include "zelvane/common/gui/popup_queue.h"
#include "zelvane_plugins/mouse_state.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <set>
#include <utility>

namespace zelvane {

namespace {

// The popup's ID. PushID with the backend's address in show_load_error keeps one popup per backend
// apart from another's.
constexpr const char *LOAD_ERROR_POPUP = "Error loading collection...";

// The popup stays up, and later requests wait behind the failed one, until the user acknowledges it.
void show_load_error(BaseBackendClient &backend, const CollectionROI &failed, PopupQueue *popups) {
    // With a queue, this backend's popup is drawn only when turn() grants it. Otherwise the
    // function returns and asks again next frame.
    if (popups != nullptr && !popups->turn("load error " + backend.get_name(), true)) {
        return;
    }
    ImGui::PushID(&backend);
    ImGui::OpenPopup(LOAD_ERROR_POPUP);
    if (ImGui::BeginPopupModal(LOAD_ERROR_POPUP, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
        ImGui::Text("Error loading collection: %s", failed.error_text().c_str());
        ImGui::PopTextWrapPos();
        // OK removes the failed entry from the backend and from the front of its loaded queue.
        // That lets the entries behind it be opened on the next create_portal.
        if (noted_button("OK")) {
            backend.forget_collection(failed.collect_id);
            backend.pop_loaded_collection();
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();
}

} // namespace

PortalManager::PortalManager(std::shared_ptr<spdlog::logger> logger_in, PopupQueue *popups)
    : logger(std::move(logger_in)), popups(popups) {}

PortalManager::~PortalManager() {
    close_all();
}

// Drains the backend's loaded queue front to back: peek, build the portal, store it, then pop. An
// entry with an error text stops the loop and is shown until acknowledged, and nothing behind it
// is opened. If building throws, the entry stays at the front, now carrying the error. The next
// loop pass then shows it.
void PortalManager::create_portal(const std::shared_ptr<BaseBackendClient> &backend) {
    std::shared_ptr<CollectionROI> roi;
    while (backend->peek_loaded_collection(roi)) {
        if (!roi->error_text().empty()) {
            show_load_error(*backend, *roi, popups);
            return;
        }
        const auto config = Config::config_struct();
        const cv::Size size(config->client_portal_default_size_width, config->client_portal_default_size_height);
        try {
            const auto collection = backend->get_loaded_collection(roi->collect_id);
            logger->debug("Creating portal for {} -> {}", roi->collect_id, collection->metadata->basename);
            // The lock covers only building and storing the portal, not fetching the collection
            // from the backend.
            std::lock_guard lock(mutex);
            auto portal = std::make_shared<SpectralPortal>(collection, backend, size, size, roi->bounds);
            // Portals are keyed by the collection's basename. A later load of the same basename
            // replaces the earlier portal.
            portals[collection->basename()] = std::move(portal);
            backend->pop_loaded_collection();
        } catch (const std::exception &e) {
            // The collection went away between its load and now (or its view could not be made): report it like a
            // failed load rather than retrying it every frame.
            logger->error("Unable to open a portal for {}: {}", roi->collect_id, e.what());
            roi->set_error_text(e.what());
        }
    }
}

// Draws the docked portals as tabs, then the popped-out ones in their own windows. Tabs to close
// are collected in a set and closed after both loops, because erasing from the map inside the
// loops would invalidate them.
void PortalManager::show_portals(MouseState &mouse) {
    std::lock_guard lock(mutex);
    std::set<std::string> closing;
    const ImGuiTabBarFlags flags = ImGuiTabBarFlags_Reorderable | ImGuiTabBarFlags_AutoSelectNewTabs |
                                   ImGuiTabBarFlags_TabListPopupButton | ImGuiTabBarFlags_NoCloseWithMiddleMouseButton |
                                   ImGuiTabBarFlags_FittingPolicyScroll;
    in_front.clear();
    if (ImGui::BeginTabBar("Portals", flags)) {
        for (const auto &[collect_id, portal] : portals) {
            if (portal->is_popped_out()) {
                continue;
            }
            bool open = true;
            const ImGuiTabItemFlags tab_flags = collect_id == to_front ? ImGuiTabItemFlags_SetSelected : 0;
            const bool selected = ImGui::BeginTabItem(portal->get_name(), &open, tab_flags);
            note_item_rect(portal->get_name());
            if (selected) {
                in_front = collect_id;
                if (portal->render(&mouse)) {
                    closing.insert(collect_id);
                }
                ImGui::EndTabItem();
            }
            // The tab's cross sets `open` to false, whether or not the tab was selected.
            if (!open) {
                closing.insert(collect_id);
            }
        }
        ImGui::EndTabBar();
        to_front.clear();
    }
    for (const auto &[collect_id, portal] : portals) {
        if (portal->is_popped_out() && portal->render(&mouse)) {
            closing.insert(collect_id);
        }
    }
    // Each close also tells the portal's own backend to forget the collection.
    for (const std::string &collect_id : closing) {
        close_locked(collect_id);
    }
}

bool PortalManager::has_portal(const std::string &collect_id) {
    std::lock_guard lock(mutex);
    return portals.count(collect_id) != 0;
}

// Returns false when no portal has this id. Otherwise the portal gets the bounds, and its tab is
// selected on the next show_portals.
bool PortalManager::request_bounds(const std::string &collect_id, const zelvane_plugins::PortalBounds &bounds) {
    std::lock_guard lock(mutex);
    const auto found = portals.find(collect_id);
    if (found == portals.end()) {
        return false;
    }
    found->second->request_bounds(bounds);
    // The user asked for this view from a table: it is the one to see.
    to_front = collect_id;
    return true;
}

void PortalManager::reload_config() {
    std::lock_guard lock(mutex);
    for (const auto &entry : portals) {
        entry.second->reload_config();
    }
}

std::vector<std::string> PortalManager::portals_using_backend(const std::string &backend_name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (const auto &[collect_id, portal] : portals) {
        if (portal->get_backend_client()->get_name() == backend_name) {
            ids.push_back(collect_id);
        }
    }
    return ids;
}

bool PortalManager::close_portal(const std::string &collect_id) {
    std::lock_guard lock(mutex);
    if (portals.count(collect_id) == 0) {
        return false;
    }
    close_locked(collect_id);
    return true;
}

// The caller must hold `mutex`, and an unknown id is ignored.
void PortalManager::close_locked(const std::string &collect_id) {
    const auto found = portals.find(collect_id);
    if (found == portals.end()) {
        return;
    }
    // The portal's own backend, which may already be gone from the backend map.
    found->second->get_backend_client()->forget_collection(collect_id);
    portals.erase(found);
}

// Destroys each portal in map order, logging around each one, then empties the map. Unlike
// close_locked, it does not tell the backends to forget their collections.
void PortalManager::close_all() {
    std::lock_guard lock(mutex);
    for (auto &entry : portals) {
        logger->debug("deleting portal");
        entry.second.reset();
        logger->debug("deleted portal");
    }
    portals.clear();
    logger->debug("portals deleted");
}

std::size_t PortalManager::size() {
    std::lock_guard lock(mutex);
    return portals.size();
}

std::vector<std::string> PortalManager::collect_ids() {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (const auto &entry : portals) {
        ids.push_back(entry.first);
    }
    return ids;
}

// Returns a copy of the id of the tab selected in the last show_portals. It is empty when no tab
// was selected or the bar was not drawn.
std::string PortalManager::front_tab() {
    std::lock_guard lock(mutex);
    return in_front;
}

// Returns null when there is no such portal. The returned shared pointer keeps the portal alive
// even after it is closed here.
std::shared_ptr<SpectralPortal> PortalManager::find(const std::string &collect_id) {
    std::lock_guard lock(mutex);
    const auto found = portals.find(collect_id);
    return found == portals.end() ? nullptr : found->second;
}

} // namespace zelvane
