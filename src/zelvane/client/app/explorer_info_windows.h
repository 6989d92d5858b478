// The Explorer's help windows, its agreement pane and its start-up pane.
#pragma once

#include <memory>
#include <string>

namespace YAML {
class Node;
}
namespace spdlog {
class logger;
}

namespace zelvane {

class AboutWindow;
class AddBackendWizard;
class Eula;
class GuiShell;

// GUI thread only. The how-to sections are built once, from the Explorer's guide.
class ExplorerInfoWindows {
public:
    ExplorerInfoWindows();
    ~ExplorerInfoWindows();
    ExplorerInfoWindows(const ExplorerInfoWindows &) = delete;
    ExplorerInfoWindows &operator=(const ExplorerInfoWindows &) = delete;

    // The popups "How to use" and "About" while their flags are set.
    void show_how_to(bool &open);
    void show_about(bool &open);
    // The agreement pane in place of the content: "Accept" stores the Explorer's flag; "Decline" stores it as not
    // accepted and asks `shell` to close the window, so the normal teardown runs.
    void show_eula(Eula &eula, GuiShell &shell);

    const YAML::Node &how_to_sections() const { return *sections; }
    // Empty until the About window was first drawn.
    const std::string &about_header() const;

private:
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<YAML::Node> sections;
    std::unique_ptr<AboutWindow> about;
};

// The pane in place of the content while the start-up threads run.
class StartupPane {
public:
    explicit StartupPane(AddBackendWizard &wizard) : wizard(wizard) {}

    // "{spinner} Starting up...", the start-up thread's status text, and, when a part of the program asked for the
    // public backend, the wizard at its login page (then the line asking for that login until start-up ends).
    void show(const std::string &status_text);

    bool public_backend_requested() const { return requested; }

private:
    AddBackendWizard &wizard;
    bool requested = false;
};

} // namespace zelvane
