// Modal popups taking turns in real frames: the first to ask is shown, the others follow in order, and a popup whose
// owner stops wanting it while it is open no longer blocks the window.
#include "zelvane/common/gui/popup_queue.h"

#include "support/gui_harness.h"
#include "support/noted_click.h"
#include "support/temp_dir.h"
#include "zelvane/common/gui/item_rects.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <map>

namespace zelvane {
namespace {

class PopupQueueTest : public ::testing::Test {
protected:
    void SetUp() override { clear_item_rects(); }

    // A host window with a button behind the popups, and one modal per wanted name (each opened every frame while
    // it is its turn, as the main window's popups are), answered by its "Close <name>" button.
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
        queue.begin_frame();
        if (noted_button("Behind")) {
            ++behind_clicks;
        }
        for (auto &[name, wanted] : wants) {
            if (!queue.turn(name, wanted)) {
                continue;
            }
            ImGui::OpenPopup(name.c_str());
            if (ImGui::BeginPopupModal(name.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                const std::string close = "Close " + name;
                if (noted_button(close.c_str())) {
                    wanted = false;
                    ImGui::CloseCurrentPopup();
                }
                ImGui::EndPopup();
            }
        }
        ImGui::End();
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            harness.frame([this] { draw(); });
        }
    }
    void click(const std::string &name) {
        test::click_noted_in(harness, name, [this] { draw(); });
    }

    test::TempDir share;
    test::GuiHarness harness{"client", test::program_font_settings(share.path())};
    PopupQueue queue;
    std::map<std::string, bool> wants; // drawn in name order, whatever order they asked in
    int behind_clicks = 0;
};

TEST_F(PopupQueueTest, TheFirstToAskIsShownAndTheOthersFollowInTheirOrder) {
    wants["c"] = true;
    frames(2);
    wants["a"] = true;
    frames(1);
    wants["b"] = true;
    frames(2);
    EXPECT_EQ(queue.queued(), (std::deque<std::string>{"c", "a", "b"}));
    for (const char *name : {"c", "a", "b"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(test::window_shown(name));
        for (const auto &[other, wanted] : wants) {
            if (other != name) {
                EXPECT_FALSE(test::window_shown(other)) << other;
            }
        }
        click(std::string("Close ") + name);
        EXPECT_FALSE(wants[name]);
        frames(2);
    }
    EXPECT_TRUE(queue.queued().empty());
    click("Behind");
    EXPECT_EQ(behind_clicks, 1);
}

TEST_F(PopupQueueTest, APopupNoLongerWantedWhileOpenNeitherStaysNorBlocks) {
    wants["loading"] = true;
    frames(2);
    EXPECT_TRUE(test::window_shown("loading"));
    click("Behind");
    EXPECT_EQ(behind_clicks, 0); // the modal takes the clicks while it is shown
    // Its state passed: the owner stops wanting it without closing it.
    wants["loading"] = false;
    frames(2);
    EXPECT_FALSE(test::window_shown("loading"));
    EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    click("Behind");
    EXPECT_EQ(behind_clicks, 1);
}

TEST_F(PopupQueueTest, APopupThatStopsAskingLeavesTheQueueAndAsksAgainAtItsEnd) {
    queue.begin_frame();
    EXPECT_TRUE(queue.turn("first", true));
    EXPECT_FALSE(queue.turn("second", true));
    EXPECT_FALSE(queue.turn("third", true));
    // "first" is not drawn in this frame (its owner's pane is gone); it is forgotten when the next frame begins.
    queue.begin_frame();
    EXPECT_FALSE(queue.turn("second", true));
    EXPECT_FALSE(queue.turn("third", true));
    queue.begin_frame();
    EXPECT_TRUE(queue.turn("second", true));
    EXPECT_FALSE(queue.turn("third", true));
    // Asking again, it waits at the end.
    EXPECT_FALSE(queue.turn("first", true));
    EXPECT_EQ(queue.queued(), (std::deque<std::string>{"second", "third", "first"}));
    // Not wanted any more: it leaves at once.
    EXPECT_FALSE(queue.turn("second", false));
    EXPECT_EQ(queue.front(), "third");
}

} // namespace
} // namespace zelvane
