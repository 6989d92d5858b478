// A folder chooser drawn with the GUI: walks the folder tree from a starting folder and hands back the chosen
// folder. Shared by the pages of both programs that ask for a directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelvane {

// The sub-folders of `directory` by name, sorted; regular files are never listed. A folder that cannot be listed
// gives what was read before the failure and its reason in `error`.
std::vector<std::string> list_subdirectories(const std::filesystem::path &directory, std::string &error);

// GUI thread only. open() asks for the picker; display() draws it (a modal popup) every frame while it is open.
// "Select" chooses the highlighted sub-folder, or the shown folder when none is highlighted; a double click enters a
// sub-folder; Escape or "Cancel" closes without a choice.
class DirectoryPicker {
public:
    // Starts in the process's current working directory.
    explicit DirectoryPicker(std::string title = "Select Directory");

    void set_directory(const std::filesystem::path &directory);
    const std::filesystem::path &directory() const { return current; }
    void open();
    bool is_open() const { return shown || open_requested; }
    void display();

    bool has_selected() const { return !selected.empty(); }
    const std::filesystem::path &get_selected() const { return selected; }
    void clear_selected() { selected.clear(); }

    // What the controls do (display calls them).
    void enter(const std::string &subdirectory);
    void go_up();
    void choose();
    void close();

private:
    void refresh();

    std::string title;
    std::filesystem::path current;
    std::vector<std::string> entries;
    std::string list_error;
    int highlighted = -1;
    bool open_requested = false;
    bool shown = false;
    std::filesystem::path selected;
};

} // namespace zelvane
