// Recovery of the GUI's begin/end stacks after an exception.
#include "zelvane/common/gui/gui_stack_mark.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace zelvane {

GuiStackMark::GuiStackMark() : window_depth(ImGui::GetCurrentContext()->CurrentWindowStack.Size) {}

void GuiStackMark::restore() const {
    ImGuiContext &g = *ImGui::GetCurrentContext();
    while (g.CurrentWindowStack.Size > window_depth) {
        ImGui::ErrorCheckEndWindowRecover(nullptr);
        ImGuiWindow *window = g.CurrentWindow;
        if ((window->Flags & ImGuiWindowFlags_ChildWindow) != 0) {
            ImGui::EndChild();
        } else if ((window->Flags & ImGuiWindowFlags_Popup) != 0) {
            ImGui::EndPopup();
        } else {
            ImGui::End();
        }
    }
    // What the failed part left open inside the marked window itself.
    ImGui::ErrorCheckEndWindowRecover(nullptr);
}

} // namespace zelvane
