// The page of the anonymous cloud login, shared by the Explorer's add-backend wizard and the Engine's login popup.
// Threads: GUI thread only (ImGui); `aws_login_fields` is one process-wide record that only the GUI thread touches.
#pragma once

#include "zelvane/common/cloud/cloud_settings.h"
#include "zelvane/common/gui/base_login.h"

#include <memory>

namespace spdlog {
class logger;
}

namespace zelvane {

// The page's inputs live in storage shared by every instance and kept across frames: the name ("Zelvane Public",
// not editable), the login method (0, "Anonymous"), "Enable alpha logs" (on) and "Check Data Hashes" (on, not
// editable: the cloud backend always checks).
struct AwsLoginFields {
    char name[256] = "Zelvane Public";
    int login_method = 0;
    bool enable_alpha_logs = true;
    bool check_data_hash = true;
};
AwsLoginFields &aws_login_fields();

class AwsLogin : public BaseLogin {
public:
    // `settings` names the cloud account the login goes to.
    explicit AwsLogin(CloudSettings settings = {});
    void render() override;

    void press_next() override;

private:
    CloudSettings settings;
    std::shared_ptr<spdlog::logger> logger;
};

} // namespace zelvane
