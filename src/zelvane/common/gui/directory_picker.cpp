// The GUI folder chooser.
#include "zelvane/common/gui/directory_picker.h"

#include <imgui.h>

#include <algorithm>
#include <system_error>

namespace zelvane {

namespace fs = std::filesystem;

// Failures go to error codes rather than exceptions. The constructor and each increment set
// `code`, and the loop stops at the first one, keeping the names already read.
// skip_permission_denied makes an unreadable folder list as empty instead of failing.
std::vector<std::string> list_subdirectories(const fs::path &directory, std::string &error) {
    std::vector<std::string> names;
    error.clear();
    std::error_code code;
    fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, code);
    for (; !code && it != fs::directory_iterator(); it.increment(code)) {
        // An error for one entry is not reported: is_directory then returns false and the entry is
        // skipped.
        std::error_code kind_error;
        if (it->is_directory(kind_error))
            names.push_back(it->path().filename().string());
    }
    // `error` was cleared at the start, so an empty `error` means the whole listing was read.
    if (code)
        error = code.message();
    std::sort(names.begin(), names.end());
    return names;
}

DirectoryPicker::DirectoryPicker(std::string title_) : title(std::move(title_)) {
    std::error_code error;
    // If the working directory cannot be read, the picker starts at the root instead.
    current = fs::current_path(error);
    if (error)
        current = "/";
}

// Every change of folder reloads the entries and drops the highlight, so an index never points
// into another folder's list.
void DirectoryPicker::set_directory(const fs::path &directory) {
    current = directory;
    refresh();
}

void DirectoryPicker::open() {
    // The listing is read here and on each folder change, not every frame; the popup's first frame
    // already shows the current folder.
    open_requested = true;
    refresh();
}

void DirectoryPicker::refresh() {
    entries = list_subdirectories(current, list_error);
    highlighted = -1;
}

void DirectoryPicker::enter(const std::string &subdirectory) {
    set_directory(current / subdirectory);
}

// The second test stops at the root. "/" is its own parent, so go_up there does nothing.
void DirectoryPicker::go_up() {
    if (current.has_parent_path() && current.parent_path() != current)
        set_directory(current.parent_path());
}

// A highlight in range picks that sub-folder, otherwise the shown folder. For example, highlighted
// 1 with entries {a, b} in /home selects /home/b.
void DirectoryPicker::choose() {
    selected = highlighted >= 0 && highlighted < static_cast<int>(entries.size())
                   ? current / entries[static_cast<size_t>(highlighted)]
                   : current;
    close();
}

// Only the flags are cleared here; display sees shown false and closes the popup in the same
// frame.
void DirectoryPicker::close() {
    shown = false;
    open_requested = false;
}

void DirectoryPicker::display() {
    const std::string id = title + "##directory_picker";
    // open() only requests the popup, and OpenPopup is called here in the next frame.
    if (open_requested) {
        ImGui::OpenPopup(id.c_str());
        open_requested = false;
        shown = true;
    }
    if (!shown)
        return;
    ImGui::SetNextWindowSize(ImVec2(520, 360), ImGuiCond_Appearing);
    // If the popup is not open on the GUI side, shown follows that and nothing is drawn.
    if (!ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_NoSavedSettings)) {
        shown = false;
        return;
    }
    ImGui::TextUnformatted(current.string().c_str());
    if (ImGui::Button(".."))
        go_up();
    if (!list_error.empty())
        ImGui::TextColored(ImVec4(1, 0, 0, 1), "Cannot list this folder: %s", list_error.c_str());
    // Leaves room below the list for one row of buttons plus item spacing.
    const float footer = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
    ImGui::BeginChild("##folders", ImVec2(0, -footer), true);
    // Entering is deferred until the list is drawn, because enter replaces `entries` while this
    // loop walks it.
    std::string entered;
    for (size_t i = 0; i < entries.size(); ++i) {
        const bool is_highlighted = static_cast<int>(i) == highlighted;
        if (ImGui::Selectable(entries[i].c_str(), is_highlighted, ImGuiSelectableFlags_AllowDoubleClick)) {
            highlighted = static_cast<int>(i);
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
                entered = entries[i];
        }
    }
    ImGui::EndChild();
    if (!entered.empty())
        enter(entered);
    if (ImGui::Button("Select"))
        choose();
    ImGui::SameLine();
    if (ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))
        close();
    // The popup must be closed before EndPopup, so a Select, Cancel or Escape in this frame closes
    // it now.
    if (!shown)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

} // namespace zelvane
