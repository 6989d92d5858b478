// Where the last frame drew the named controls.
#include "zelvane/common/gui/item_rects.h"

#include <imgui.h>

#include <map>

namespace zelvane {

namespace {

std::map<std::string, ItemRect> &rects() {
    // A later note under the same name replaces the earlier one.
    static std::map<std::string, ItemRect> map; // GUI thread only
    return map;
}

} // namespace

void note_item_rect(const std::string &name) {
    // This reads the item drawn last, so it must follow the item's own call directly.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    rects()[name] = ItemRect{min.x, min.y, max.x, max.y};
}

std::optional<ItemRect> noted_item_rect(const std::string &name) {
    auto it = rects().find(name);
    if (it == rects().end()) {
        return std::nullopt;
    }
    return it->second;
}

void clear_item_rects() {
    rects().clear();
}

bool noted_button(const char *label) {
    const bool pressed = ImGui::Button(label);
    // The label is the key, so two buttons with one label share an entry and the one drawn last
    // wins.
    note_item_rect(label);
    return pressed;
}

} // namespace zelvane
