// The anonymous cloud login page.
#include "zelvane/common/gui/aws_login.h"

#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/anonymous_login.h"
#include "zelvane/common/gui/widgets.h"
#include "zelvane/common/loggers.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

namespace zelvane {

AwsLoginFields &aws_login_fields() {
    static AwsLoginFields fields;
    return fields;
}

AwsLogin::AwsLogin(CloudSettings settings_) : settings(std::move(settings_)), logger(get_logger("AwsLogin")) {}

void AwsLogin::render() {
    auto &fields = aws_login_fields();
    ImGui::TextUnformatted("Step 2: Details");
    ImGui::Separator();
    ImGui::BeginDisabled();
    ImGui::InputText("Name", fields.name, sizeof(fields.name));
    ImGui::EndDisabled();

    ImGui::TextUnformatted("Select Login Method");
    if (ImGui::BeginCombo("##login_method", "Anonymous")) {
        if (ImGui::Selectable("Anonymous", fields.login_method == 0))
            fields.login_method = 0;
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("No credentials required, but limited functionality");
        ImGui::EndCombo();
    }

    ImGui::Checkbox("Enable alpha logs", &fields.enable_alpha_logs);
    ImGui::SameLine();
    help_marker("Sends error and critical logs to the server for maintainers. Required for alpha testing.");

    ImGui::BeginDisabled();
    ImGui::Checkbox("Check Data Hashes", &fields.check_data_hash);
    ImGui::EndDisabled();
    ImGui::SameLine();
    help_marker("If checked, this application will validate the hashes of all data/files before using them. This "
                "includes the .zlc, .zlm, .iqm, .zls and .iqs files.");

    if (ImGui::Button("Next"))
        press_next();
    ImGui::SameLine();
    if (ImGui::Button("Cancel"))
        press_cancel();
}

void AwsLogin::press_next() {
    logger->debug("Next");
    const auto &fields = aws_login_fields();
    authenticator = start_anonymous_login(fields.name, fields.enable_alpha_logs, settings);
}

void AwsLogin::press_cancel() {
    cancelled = true;
    // Closes the wizard's popup; does nothing outside one.
    if (ImGui::GetCurrentContext() != nullptr)
        ImGui::CloseCurrentPopup();
}

} // namespace zelvane
