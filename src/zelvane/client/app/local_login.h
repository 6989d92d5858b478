// The add-backend page of a local data directory: name, directory (typed or picked), hash checks.
// Threads: the page, its fields and its checks live on the GUI thread, like every add-backend page.
#pragma once

#include "zelvane/common/gui/base_login.h"
#include "zelvane/common/gui/directory_picker.h"

#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zelvane {

// Inputs shared by every LocalLogin and kept across frames; cleared by "Cancel" and by a successful "Next".
struct LocalLoginFields {
    char name[256] = "";
    char directory[1024] = "";
    char error[128] = "";
    bool check_data_hash = true;
};
LocalLoginFields &local_login_fields();

class LocalLogin : public BaseLogin {
public:
    LocalLogin();
    void render() override;

    // Empty when the name may be used, else the message (reads the installed configuration).
    std::string validate_backend_name(const std::string &name) const;

    void press_next() override;
    // Also clears the page's texts.
    void press_cancel() override;

    // The new entry, in the form of the configuration's local_backends; empty until "Next" succeeded.
    const YAML::Node &get_backend_node() const { return backend_node; }
    DirectoryPicker &get_directory_browser() { return directory_browser; }

private:
    YAML::Node backend_node;
    std::shared_ptr<spdlog::logger> logger;
    DirectoryPicker directory_browser;
};

} // namespace zelvane
