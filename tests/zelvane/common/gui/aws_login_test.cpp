// The anonymous cloud login page under a real GUI: drawn, "Cancel" and "Next" clicked, log upload attached only when
// asked.
#include "zelvane/common/gui/aws_login.h"

#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/program_globals.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"

#include "support/cloud_test_environment.h"
#include "support/gui_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

namespace zelvane {
namespace {

class AwsLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        alpha_logging_flag = false;
        aws_login_fields() = AwsLoginFields();
    }
    void TearDown() override { clear_loggers(); }

    // One frame of the page in a fixed window; remembers where its last button ("Cancel") was drawn.
    void draw(AwsLogin &page) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(640, 400));
        ImGui::Begin("login", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        page.render();
        cancel_min = ImGui::GetItemRectMin();
        cancel_max = ImGui::GetItemRectMax();
        row_step = ImGui::GetFrameHeightWithSpacing();
        box_x = ImGui::GetStyle().WindowPadding.x + ImGui::GetFrameHeight() / 2;
        ImGui::End();
    }

    test::TempDir share;
    test::GuiHarness harness{"client", test::program_font_settings(share.path())};
    ImVec2 cancel_min;
    ImVec2 cancel_max;
    float row_step = 0;
    float box_x = 0;
};

TEST_F(AwsLoginTest, CancelClosesThePageWithoutALogin) {
    AwsLogin page;
    const cv::Mat shot = harness.capture([&] { draw(page); });
    test::GuiHarness::save_screenshot(shot, "aws_login_page");
    // The title line and the controls are drawn.
    EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(0, 0, 300, 30), shot.at<cv::Vec3b>(399, 639)), 50);
    // The two check boxes sit in the rows above the buttons: "Enable alpha logs" changes, "Check Data Hashes" not.
    const float buttons_y = (cancel_min.y + cancel_max.y) / 2;
    harness.click(box_x, buttons_y - row_step, [&] { draw(page); });
    EXPECT_TRUE(aws_login_fields().check_data_hash);
    harness.click(box_x, buttons_y - 2 * row_step, [&] { draw(page); });
    EXPECT_FALSE(aws_login_fields().enable_alpha_logs);
    EXPECT_FALSE(page.is_cancelled());

    harness.click((cancel_min.x + cancel_max.x) / 2, buttons_y, [&] { draw(page); });
    EXPECT_TRUE(page.is_cancelled());
    EXPECT_EQ(page.get_authenticator(), nullptr);
}

TEST_F(AwsLoginTest, NextLogsInAnonymouslyAndAddsLogUploadOnlyWhenAsked) {
    std::string error;
    std::unique_ptr<test::CloudTestEnvironment> environment(
        test::CloudTestEnvironment::start(ZELVANE_SOURCE_DIR, {false, false}, error));
    ASSERT_NE(environment, nullptr) << error;
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "alpha logs" : "no alpha logs");
        aws_login_fields().enable_alpha_logs = alpha;
        const size_t sinks_before = get_logger("AwsBackend")->sinks().size();
        AwsLogin page(environment->settings());
        harness.frame([&] { draw(page); });
        // "Next" sits just left of "Cancel" on the same line.
        harness.click(cancel_min.x - 12, (cancel_min.y + cancel_max.y) / 2, [&] { draw(page); });
        ASSERT_NE(page.get_authenticator(), nullptr);
        EXPECT_FALSE(page.is_cancelled());
        auto login = std::dynamic_pointer_cast<AnonAwsAuthenticator>(page.get_authenticator());
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(login->get_name(), "Zelvane Public");
        EXPECT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
        EXPECT_EQ(login->get_username(), "anonymous");
        EXPECT_EQ(get_logger("AwsBackend")->sinks().size(), sinks_before + (alpha ? 1 : 0));
        EXPECT_EQ(alpha_logging_flag.load(), alpha);
        // The fields are kept for the next page.
        EXPECT_EQ(aws_login_fields().enable_alpha_logs, alpha);
    }
}

} // namespace
} // namespace zelvane
