// The local-directory page under a real GUI: refused "Next" with its red message, the folder chooser, and a
// successful "Next" that records the backend and clears the fields.
#include "zelvane/client/app/local_login.h"

#include "zelvane/common/base/base_authenticator.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"

#include "support/gui_harness.h"
#include "support/share_dir_fixture.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <filesystem>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Fields are reset to a default LocalLoginFields before each test because every page reads and
// writes the same shared fields.
class LocalLoginTest : public test::ShareDirFixture {
protected:
    void SetUp() override {
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        Config::create_instance();
        local_login_fields() = LocalLoginFields();
    }
    void TearDown() override {
        Config::release_instance();
        clear_loggers();
    }

    // Draws the page in a fixed 760 by 420 window at the origin and records the rectangle of its
    // last item, which the tests click as Cancel.
    void draw(LocalLogin &page) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(760, 420));
        ImGui::Begin("login", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        page.render();
        last_min = ImGui::GetItemRectMin();
        last_max = ImGui::GetItemRectMax();
        ImGui::End();
    }
    // Copies at most size-1 characters and ends the buffer with a null, so overlong text is cut
    // off.
    static void set(char *field, size_t size, const std::string &text) {
        std::strncpy(field, text.c_str(), size - 1);
        field[size - 1] = '\0';
    }
    // Red pixels (the error line) in the window.
    static int red_pixels(const cv::Mat &shot) {
        // Scans only the 760 by 420 window; pixels are BGR, so index 2 is red, and a pixel counts
        // when red is above 200 and green and blue are below 60.
        int n = 0;
        for (int y = 0; y < 420; ++y)
            for (int x = 0; x < 760; ++x) {
                const auto &p = shot.at<cv::Vec3b>(y, x);
                n += p[2] > 200 && p[1] < 60 && p[0] < 60;
            }
        return n;
    }

    test::TempDir fonts;
    test::GuiHarness harness{"client", test::program_font_settings(fonts.path())};
    ImVec2 last_min;
    ImVec2 last_max;
};

TEST_F(LocalLoginTest, RefusedNextShowsTheMessageAndKeepsThePageOpen) {
    struct Case {
        std::string name;
        std::string directory;
        std::string error;
    };
    // Each case fails exactly one check; 65 characters is one over the 64 limit, and the zelvane
    // check also matches the mixed-case ZelVane.
    const Case cases[] = {
        {"", "", "Name cannot be empty"}, // the name is checked before the directory
        {std::string(65, 'n'), (dir / "data").string(), "Name cannot be longer than 64 characters"},
        {"My ZelVane", (dir / "data").string(), "Name cannot contain 'zelvane'"},
        {"DEFAULT", (dir / "data").string(), "Name already exists"},
        {"disk", "", "Must specify a directory"},
        {"disk", (dir / "missing").string(), "Directory doesn't exist"},
        {"disk", (share / "zelvane_config.yml").string(), "This isn't a directory"},
    };
    // The data folder exists, so the cases that use it fail only on their name.
    fs::create_directories(dir / "data");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        LocalLogin page;
        auto &fields = local_login_fields();
        set(fields.name, sizeof(fields.name), c.name);
        set(fields.directory, sizeof(fields.directory), c.directory);
        // The error is cleared so each case's message comes from its own press.
        fields.error[0] = '\0';
        page.press_next();
        EXPECT_EQ(std::string(fields.error), c.error);
        EXPECT_EQ(page.get_authenticator(), nullptr);
        EXPECT_TRUE(page.get_backend_node().IsNull());
    }
    // A new page still shows the last refusal in red, since the error lives in the shared fields.
    LocalLogin page;
    const cv::Mat shot = harness.capture([&] { draw(page); });
    test::GuiHarness::save_screenshot(shot, "local_login_refused");
    EXPECT_GT(red_pixels(shot), 30);
}

TEST_F(LocalLoginTest, ChosenFolderFillsTheDirectoryAndNextRecordsTheBackend) {
    fs::create_directories(dir / "data" / "public");
    fs::create_directories(dir / "other");
    test::write_file_bytes(dir / "plain.txt", "not a folder");
    LocalLogin page;
    auto &picker = page.get_directory_browser();
    picker.set_directory(dir.path());
    picker.open();
    // One frame before the capture lets the opened picker draw, so the shot shows it.
    harness.frame([&] { draw(page); });
    const cv::Mat shot = harness.capture([&] { draw(page); });
    test::GuiHarness::save_screenshot(shot, "local_login_picker");
    EXPECT_TRUE(picker.is_open());
    // Entering data and choosing it fills the directory field after a frame and clears the
    // picker's selection.
    picker.enter("data");
    picker.choose();
    harness.frame([&] { draw(page); });
    EXPECT_EQ(std::string(local_login_fields().directory), (dir / "data").string());
    EXPECT_FALSE(picker.has_selected());

    set(local_login_fields().name, sizeof(local_login_fields().name), "Lab Disk");
    // The hash flag is turned off to check that the backend node records it.
    local_login_fields().check_data_hash = false;
    harness.frame([&] { draw(page); });
    // "Next" sits just left of "Cancel", the last button.
    harness.click(last_min.x - 12, (last_min.y + last_max.y) / 2, [&] { draw(page); });
    ASSERT_NE(page.get_authenticator(), nullptr);
    EXPECT_EQ(page.get_authenticator()->get_name(), "Lab Disk");
    EXPECT_EQ(page.get_authenticator()->get_login_state(), LOGGED_IN);
    EXPECT_EQ(page.get_backend_node()["name"].as<std::string>(), "Lab Disk");
    EXPECT_FALSE(page.get_backend_node()["check_data_hash"].as<bool>());
    // The backend is appended to the configuration's local backends.
    EXPECT_EQ(Config::snapshot()->server_local_backends.back().name, "Lab Disk");
    // The texts are cleared for the next page; the hash flag stays.
    EXPECT_EQ(std::string(local_login_fields().name), "");
    EXPECT_EQ(std::string(local_login_fields().directory), "");
    // The page ended by Next, not by Cancel.
    EXPECT_FALSE(page.is_cancelled());
}

TEST_F(LocalLoginTest, CancelClearsTheTexts) {
    LocalLogin page;
    set(local_login_fields().name, sizeof(local_login_fields().name), "half typed");
    harness.frame([&] { draw(page); });
    // The centre of the last item drawn is Cancel.
    harness.click((last_min.x + last_max.x) / 2, (last_min.y + last_max.y) / 2, [&] { draw(page); });
    EXPECT_TRUE(page.is_cancelled());
    EXPECT_EQ(page.get_authenticator(), nullptr);
    EXPECT_EQ(std::string(local_login_fields().name), "");
}

// Only folders directly inside are listed, in name order, so the file and the nested inner folder
// are left out; a missing folder gives an empty list and an error.
TEST(DirectoryPicker, ListsOnlyFoldersSorted) {
    test::TempDir dir;
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "a" / "inner");
    test::write_file_bytes(dir / "c.txt", "x");
    std::string error;
    EXPECT_EQ(list_subdirectories(dir.path(), error), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(list_subdirectories(dir / "missing", error).empty());
    EXPECT_FALSE(error.empty());

    DirectoryPicker picker;
    picker.set_directory(dir / "a");
    // Going up from a shows the temporary folder itself.
    picker.go_up();
    EXPECT_EQ(picker.directory(), dir.path());
    picker.choose(); // nothing highlighted: the shown folder
    EXPECT_EQ(picker.get_selected(), dir.path());
}

} // namespace
} // namespace zelvane
