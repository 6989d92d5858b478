// The popup that asks before the next collection changes object.
#include "zelvane/server/app/switch_object_popup.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/server/app/catalogue/zel_central.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

namespace zelvane {

void switch_object_modal(ZelCentral &central, std::shared_ptr<OpenDataArchiveFile> &candidate) {
    if (!candidate) {
        return;
    }
    const auto logger = get_logger("ZelCentral");
    logger->trace("open switch_object_modal popup");
    // Runs every frame while a candidate waits, so the modal keeps being requested until one of
    // the answers empties the slot.
    ImGui::OpenPopup("Switch Object?");
    // ImGui needs EndPopup only after BeginPopupModal returned true, so a frame where the modal is
    // not shown returns here without it.
    if (!ImGui::BeginPopupModal("Switch Object?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    logger->trace("switch_object_modal popup");
    // The object is read from the next collection each frame, so the question always names the
    // collection's current object.
    const std::string current = central.next_collection().object();
    ImGui::TextUnformatted("A collection can only consist of a single object.");
    ImGui::Text("Do you want to switch from %s to %s?", current.c_str(), candidate->object.c_str());
    if (ImGui::Button("Yes")) {
        logger->trace("switch_object_modal popup: Yes");
        central.switch_next_collection_to(candidate);
        candidate.reset();
    }
    ImGui::SameLine();
    if (ImGui::Button("No")) {
        candidate.reset();
    }
    // The popup closes only after an answer emptied the slot; otherwise it stays open for the next
    // frame.
    if (!candidate) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace zelvane
