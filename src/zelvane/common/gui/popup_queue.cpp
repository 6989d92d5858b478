// Which of a window's modal popups is open.
#include "zelvane/common/gui/popup_queue.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace zelvane {

// Keys that did not call turn since the last begin_frame leave the queue, and asked is emptied for
// this frame. The popup one level below the current begin stack is closed only if it is modal, was
// not drawn, and was opened in an earlier frame. That spares a popup opened in this very frame.
void PopupQueue::begin_frame() {
    std::erase_if(queue, [this](const std::string &key) { return asked.count(key) == 0; });
    asked.clear();
    ImGuiContext *context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return;
    }
    const int level = context->BeginPopupStack.Size;
    if (context->OpenPopupStack.Size <= level) {
        return;
    }
    const ImGuiWindow *popup = context->OpenPopupStack[level].Window;
    if (popup != nullptr && (popup->Flags & ImGuiWindowFlags_Modal) != 0 && !popup->WasActive &&
        context->OpenPopupStack[level].OpenFrameCount < ImGui::GetFrameCount()) {
        ImGui::ClosePopupToLevel(level, true);
    }
}

// If A asks and then B, A is at the front. When A passes wanted as false, it is erased and B is
// shown.
bool PopupQueue::turn(const std::string &key, bool wanted) {
    const auto found = std::find(queue.begin(), queue.end(), key);
    if (!wanted) {
        if (found != queue.end()) {
            queue.erase(found);
        }
        return false;
    }
    asked.insert(key);
    if (found == queue.end()) {
        queue.push_back(key);
    }
    return queue.front() == key;
}

// This returns a copy, so it stays valid after the queue changes.
std::string PopupQueue::front() const {
    return queue.empty() ? std::string() : queue.front();
}

} // namespace zelvane
