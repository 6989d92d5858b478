// The anonymous cloud login page.
#include "zelvane/common/gui/aws_login.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/anonymous_login.h"
#include "zelvane/common/gui/widgets.h"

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
    // The field is drawn greyed out, so it shows the fixed name but takes no edits.
    ImGui::BeginDisabled();
    ImGui::InputText("Name", fields.name, sizeof(fields.name));
    ImGui::EndDisabled();

    ImGui::TextUnformatted("Select Login Method");
    // The combo offers "Anonymous" as its only choice, and picking it keeps login_method at 0.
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

    // Passing false greys the box out, so it shows check_data_hash but cannot change it.
    draw_check_data_hashes(fields.check_data_hash, false);
    // No error text is passed, so "Cancel" is drawn after "Next" in every frame.
    draw_next_and_cancel(nullptr);
}

void AwsLogin::press_next() {
    logger->debug("Next");
    const auto &fields = aws_login_fields();
    // The result goes into the inherited member that get_authenticator hands to the wizard, which
    // then stops calling render.
    authenticator = start_anonymous_login(fields.name, fields.enable_alpha_logs, settings);
}

} // namespace zelvane
