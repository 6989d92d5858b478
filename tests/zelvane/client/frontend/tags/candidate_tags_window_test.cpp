// The "Candidate Tags" window in a real window: accepting with the saving popup, saved candidates leaving and failed
// ones staying, edit mode thinning the selection, rejecting, and the label choices across selected candidates.
#include "zelvane/client/frontend/tags/candidate_tags_window.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "zelvane/client/frontend/tag_fixtures.h"
#include "zelvane/client/frontend/tags/accept_tag_handler_iface.h"
#include "zelvane/client/frontend/tags/candidate_tag_queue.h"
#include "zelvane/common/base/strings.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <set>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;
using Candidates = std::vector<std::shared_ptr<CandidateTag>>;

// Keeps accepted candidates pending until the test finishes them as saved or failed.
class ScriptedHandler : public AcceptTagHandlerIface {
public:
    // The candidate is only held in pending, so count_left stays above 0 and the window treats it
    // as still being saved until finish is called.
    void accept(std::shared_ptr<CandidateTag> tag) override { pending.push_back(std::move(tag)); }
    // Hands back saved candidates oldest first, one per call, and nullptr once none are left.
    std::shared_ptr<CandidateTag> pop_saved() override { return pop(saved); }
    std::shared_ptr<CandidateTag> pop_failed() override { return pop(failed); }
    int64_t count_left() override { return static_cast<int64_t>(pending.size()); }
    int64_t count_saved() override { return static_cast<int64_t>(saved.size()); }
    int64_t count_failed() override { return static_cast<int64_t>(failed.size()); }

    // Moves every pending candidate to failed if its uuid is in failing and to saved otherwise,
    // then empties pending; finish({"b"}) after accepting a, b and c leaves saved a, c and failed
    // b.
    void finish(const std::set<std::string> &failing) {
        for (auto &tag : pending) {
            (failing.count(tag->uuid) != 0 ? failed : saved).push_back(tag);
        }
        pending.clear();
    }

    // The three lists are public so a test can read what the window accepted and can put a
    // candidate into pending directly to make the window see a save in progress.
    std::deque<std::shared_ptr<CandidateTag>> pending;
    std::deque<std::shared_ptr<CandidateTag>> saved;
    std::deque<std::shared_ptr<CandidateTag>> failed;

private:
    // An empty list gives nullptr rather than touching front(), so the window can poll until
    // nothing comes back.
    static std::shared_ptr<CandidateTag> pop(std::deque<std::shared_ptr<CandidateTag>> &list) {
        if (list.empty()) {
            return nullptr;
        }
        auto tag = list.front();
        list.pop_front();
        return tag;
    }
};

// Every candidate gets the same bounds and the same backend, collection and user texts, so cases
// differ only in uuid, labels and selection.
std::shared_ptr<CandidateTag> candidate(const std::string &uuid, int64_t primary, int64_t secondary, bool selected) {
    auto c = test::make_test_candidate({100, 200, 100, 300, -10, 40}, primary, selected);
    c->uuid = uuid;
    c->secondary_id = secondary;
    c->backend_name = "folder";
    c->collect_id = "collection";
    c->username = "tester";
    return c;
}

// A secondary label reaches only selected candidates that share the row's primary, while a new
// primary reaches every selected candidate and resets its secondary to 0. The row itself changes
// whether or not it is selected, and unselected candidates keep their labels. In the last case,
// choosing primary 3 keeps the secondary of those already at 3, (3, 1), and sets "other" from (1,
// 4) to (3, 0).
TEST(CandidateLabelChoiceTest, LabelsGoToTheRowAndToTheSelectedCandidates) {
    struct Case {
        const char *name;
        bool row_selected;
        int64_t primary; // chosen on the row, or -100 for none
        int64_t secondary;
        // after: (primary, secondary) of the row, a selected same-label, a selected other-label, an unselected one
        std::array<std::pair<int64_t, int64_t>, 4> expected;
    };
    const Case cases[] = {
        {"secondary on a selected row", true, -100, 2, {{{3, 2}, {3, 2}, {1, 4}, {3, 1}}}},
        {"secondary on an unselected row", false, -100, 2, {{{3, 2}, {3, 2}, {1, 4}, {3, 1}}}},
        {"primary on an unselected row", false, 4, 0, {{{4, 0}, {4, 0}, {4, 0}, {3, 1}}}},
        {"the same primary keeps the secondaries", true, 3, 0, {{{3, 1}, {3, 1}, {3, 0}, {3, 1}}}},
    };
    // Fresh candidates are built for each case, so one case's label changes cannot carry into the
    // next.
    for (const Case &c : cases) {
        auto row = candidate("row", 3, 1, c.row_selected);
        auto same = candidate("same", 3, 1, true);
        auto other = candidate("other", 1, 4, true);
        auto unselected = candidate("unselected", 3, 1, false);
        const Candidates all{row, same, other, unselected};
        if (c.primary != -100) {
            choose_primary_label(all, *row, c.primary);
        } else {
            choose_secondary_label(all, *row, c.secondary);
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(std::make_pair(all[i]->primary_id, all[i]->secondary_id), c.expected[i])
                << c.name << ", " << all[i]->uuid;
        }
    }
}

// Draws the real window in a GUI harness over a real queue and the scripted handler, so clicks
// reach the window's code and the queue and handler are read back afterwards.
class CandidateTagsWindowTest : public test::TagConfigFixture {
protected:
    // The logger is named "CandidateTagQueue", the same name the tests' log captures listen on, so
    // the window's messages can be counted.
    void SetUp() override {
        TagConfigFixture::SetUp();
        harness = std::make_unique<test::GuiHarness>("client", test::program_font_settings(gui_share.path()));
        strings = Config::config_struct()->strings;
        logger = get_logger("CandidateTagQueue");
    }
    void frame() {
        harness->frame([this] { draw(); });
    }
    // The fixed position and size keep the layout the same on every frame, which the positions
    // recorded by locate_buttons and the table lookup depend on.
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(780, 400));
        ImGui::Begin("Candidate Tags", nullptr, ImGuiWindowFlags_NoCollapse);
        // While drawn is set, ImGui logs every text the window draws; the buffer is copied before
        // LogFinish ends the capture.
        if (drawn != nullptr) {
            ImGui::LogToBuffer();
        }
        show_candidate_tags_window(queue, &handler, *strings, *logger, controls);
        if (drawn != nullptr) {
            *drawn = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
        }
        // The table ID is looked up inside the "Candidate Tags" window, so it matches only the
        // window's own table; before any rows exist it can be missing, and the recorded position
        // is then left as it was.
        ImGuiTable *table = ImGui::TableFindByID(ImGui::GetID("##candidate_tags_table"));
        if (table != nullptr) {
            // Column 3 holds the primary-label combos; its x range and the bottom of the header
            // row let a test click the first row's combo.
            primary_column = {table->Columns[3].MinX, table->Columns[3].MaxX};
            header_bottom = table->OuterRect.Min.y + ImGui::TableGetHeaderRowHeight();
        }
        ImGui::End();
    }
    // The first line of the window drawn alone, to learn where its three controls are.
    void locate_buttons() {
        harness->frame([this] {
            ImGui::SetNextWindowPos(ImVec2(10, 10));
            ImGui::SetNextWindowSize(ImVec2(780, 400));
            ImGui::Begin("Candidate Tags", nullptr, ImGuiWindowFlags_NoCollapse);
            ImGui::Button("Accept Selected Tags");
            accept_at = centre();
            ImGui::SameLine();
            // The box's value is thrown away; only the control's position is kept.
            bool edit = false;
            ImGui::Checkbox("Edit Tag", &edit);
            edit_at = centre();
            ImGui::SameLine();
            ImGui::Button("Reject Selected Tags");
            reject_at = centre();
            ImGui::End();
        });
    }
    // Returns the middle of the last item drawn, where a click lands on that control.
    static ImVec2 centre() {
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 max = ImGui::GetItemRectMax();
        return {(min.x + max.x) / 2, (min.y + max.y) / 2};
    }
    // The click is delivered through frames that draw the real window, so the window's own buttons
    // react to it.
    void click(const ImVec2 &at) {
        harness->click(at.x, at.y, [this] { draw(); });
    }
    // Each capture is saved under its name and also returned to the test.
    cv::Mat capture(const std::string &name) {
        cv::Mat shot = harness->capture([this] { draw(); });
        test::GuiHarness::save_screenshot(shot, name);
        return shot;
    }
    // Candidates are pushed in the order given, so queue positions match the vector's indices.
    void push(const std::vector<std::shared_ptr<CandidateTag>> &candidates) {
        for (const auto &c : candidates) {
            queue.push(c);
        }
    }
    // Reads a snapshot of the queue and lists its uuids in queue order.
    std::vector<std::string> queued() {
        std::vector<std::string> uuids;
        for (const auto &c : queue.snapshot()) {
            uuids.push_back(c->uuid);
        }
        return uuids;
    }

    // Declared before harness, so the directory holding the font settings outlives the harness,
    // which is destroyed first.
    test::TempDir gui_share;
    std::unique_ptr<test::GuiHarness> harness;
    std::shared_ptr<const Strings> strings;
    std::shared_ptr<spdlog::logger> logger;
    CandidateTagQueue queue;
    ScriptedHandler handler;
    // Empty unless a test sets it; it is passed to the window on every frame.
    std::function<void()> controls;
    ImVec2 accept_at;
    ImVec2 edit_at;
    ImVec2 reject_at;
    std::pair<float, float> primary_column;
    float header_bottom = 0;
    // Points at a string only inside a test's own scope and is reset to nullptr before that string
    // goes away.
    std::string *drawn = nullptr; // when set, the texts the window draws are logged into it
};

// Three of four candidates are selected, and b is made to fail, so the test sees both what leaves
// the queue and what stays.
TEST_F(CandidateTagsWindowTest, AcceptedCandidatesThatSavedLeaveAndAFailedOneStaysSelected) {
    push({candidate("a", 1, 2, true), candidate("b", 3, 1, true), candidate("c", 4, 0, true),
          candidate("d", 2, 1, false)});
    locate_buttons();
    frame();
    // The capture starts after the first frame, so only messages caused by the press are counted.
    test::LogCapture log({"CandidateTagQueue"});
    click(accept_at);
    // d is not selected, so only a, b and c reach the handler.
    ASSERT_EQ(handler.pending.size(), 3u) << "the selected candidates, in queue order";
    EXPECT_EQ(handler.pending[0]->uuid, "a");
    EXPECT_EQ(handler.pending[2]->uuid, "c");
    frame();
    const cv::Mat shot = capture("candidate_tags_saving");
    EXPECT_TRUE(ImGui::FindWindowByName("Saving tags...") != nullptr);
    EXPECT_EQ(queued().size(), 4u) << "candidates stay queued while they are saved";

    // a and c become saved and b failed; the window picks them up over the next frames.
    handler.finish({"b"});
    frame();
    frame();
    EXPECT_EQ(queued(), (std::vector<std::string>{"b", "d"}));
    EXPECT_TRUE(queue.at(0)->selected) << "the failed one stays selected for another try";
    EXPECT_TRUE(handler.failed.empty()) << "and leaves the failed list";
    // The critical message is counted once, even though the window drew several frames while the
    // save went on.
    EXPECT_EQ(log.count("critical", "Accepting tags"), 1) << "once per press, never per frame";
    // The first and last "[critical]" are at the same place only if that tag appears at most once
    // in the whole log.
    EXPECT_EQ(log.text().find("[critical]"), log.text().rfind("[critical]"));
    capture("candidate_tags_after_saving");
}

// A candidate that was not saved says why on its row, once nothing is left to save.
TEST_F(CandidateTagsWindowTest, AFailedCandidateShowsWhyItWasNotSaved) {
    auto failed = candidate("a", 1, 2, true);
    failed->save_error = "HTTP backends are read-only: tags cannot be saved on them";
    push({failed, candidate("b", 3, 1, false)});
    // Logs the texts of one frame into a local string and clears the pointer again before
    // returning a copy.
    const auto drawn_text = [&] {
        std::string text;
        drawn = &text;
        frame();
        drawn = nullptr;
        return text;
    };
    const std::string expected = "Not saved: HTTP backends are read-only: tags cannot be saved on them";
    // The first frame's text is dropped, and only the second frame's text is checked.
    drawn_text();
    const std::string idle = drawn_text();
    EXPECT_NE(idle.find(expected), std::string::npos) << idle;
    // Only one "Not saved" may appear, so b, which has no error, draws none.
    EXPECT_EQ(idle.find("Not saved"), idle.rfind("Not saved")) << "only the failed row: " << idle;
    capture("candidate_tags_not_saved");

    // A candidate pushed into pending makes count_left 1, so the window treats a save as in
    // progress and does not draw the error.
    handler.pending.push_back(candidate("c", 1, 0, true));
    const std::string saving = drawn_text();
    EXPECT_EQ(saving.find("Not saved"), std::string::npos) << "not read while the worker may write it: " << saving;
}

// A tag stored in the view's backend whose upload failed is not reported as lost: its row says it is saved here, and
// why it was not uploaded.
TEST_F(CandidateTagsWindowTest, ACandidateStoredHereButNotUploadedSaysSo) {
    // With saved_here set, the same save_error is shown as a failed upload rather than as "Not
    // saved".
    auto kept = candidate("a", 1, 2, true);
    kept->save_error = "the upload failed; accept the tag again to retry";
    kept->saved_here = true;
    push({kept});
    std::string text;
    // The first frame is drawn without logging, and only the second frame's text is checked.
    frame();
    drawn = &text;
    frame();
    drawn = nullptr;
    EXPECT_NE(text.find("Saved here, not uploaded: the upload failed; accept the tag again to retry"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Not saved"), std::string::npos) << text;
    capture("candidate_tags_saved_not_uploaded");
}

// With nothing selected, nothing reaches the handler; the popup may open, but with every count at
// 0 it must be gone or inactive by the next frame.
TEST_F(CandidateTagsWindowTest, AcceptingWithNothingSelectedOpensAndClosesThePopupAtOnce) {
    push({candidate("a", 1, 2, false)});
    locate_buttons();
    frame();
    click(accept_at);
    frame();
    EXPECT_TRUE(handler.pending.empty());
    EXPECT_EQ(queued().size(), 1u);
    const cv::Mat shot = capture("candidate_tags_none_selected");
    ImGuiWindow *popup = ImGui::FindWindowByName("Saving tags...");
    EXPECT_TRUE(popup == nullptr || !popup->Active) << "closed with all counts 0";
}

// b, c and d are selected. Turning edit mode on keeps only b, the first selected in queue order.
TEST_F(CandidateTagsWindowTest, EditModeKeepsOnlyTheFirstSelectedCandidate) {
    push({candidate("a", 1, 2, false), candidate("b", 3, 1, true), candidate("c", 4, 0, true),
          candidate("d", 2, 1, true)});
    locate_buttons();
    frame();
    click(edit_at);
    EXPECT_TRUE(queue.edit_mode);
    EXPECT_EQ(queue.count_selected(), 1);
    EXPECT_TRUE(queue.at(1)->selected);
    // d is selected again behind the window's back, so turning edit mode off has to thin the
    // selection a second time.
    queue.at(3)->selected = true;
    click(edit_at);
    EXPECT_FALSE(queue.edit_mode);
    EXPECT_EQ(queue.count_selected(), 1) << "turning it off thins the selection again";
    EXPECT_TRUE(queue.at(1)->selected);
}

// The first reject removes a and c but leaves b, and edit mode stays on while candidates remain.
// The second reject empties the queue, which ends edit mode.
TEST_F(CandidateTagsWindowTest, RejectingEveryCandidateEmptiesTheQueueAndEndsEditMode) {
    push({candidate("a", 1, 2, true), candidate("b", 3, 1, false), candidate("c", 4, 0, true)});
    locate_buttons();
    frame();
    queue.edit_mode = true;
    click(reject_at);
    EXPECT_EQ(queued(), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(queue.edit_mode);
    queue.at(0)->selected = true;
    click(reject_at);
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.edit_mode);
}

// The row has a long uuid and a two-line description, and "unknown" carries label ids 99 and 42,
// which are not in the window's list. The capture shows how the rows draw these.
TEST_F(CandidateTagsWindowTest, TheRowsShowTheirLabelsAndAComboChoiceReachesTheSelectedCandidates) {
    bool controls_drawn = false;
    controls = [&] {
        ImGui::TextUnformatted("Raw Data Processing");
        controls_drawn = true;
    };
    auto row = candidate("11111111-2222-3333-4444-555555555555", 0, 0, false);
    row->description = "a narrow line\nthat drifts";
    auto selected = candidate("selected", 3, 2, true);
    auto unknown = candidate("unknown", 99, 42, false); // labels stored by other software
    push({row, selected, unknown});
    // Two frames are drawn before checking, so the table exists and its column and header
    // positions have been recorded.
    frame();
    frame();
    EXPECT_TRUE(controls_drawn);
    capture("candidate_tags_window");

    // Open the first row's primary combo and choose its fourth item (ids -1, 0, 1, 2: "Receiver Artifact").
    const float x = (primary_column.first + primary_column.second) / 2;
    // 12 px below the header lands inside the first data row.
    const float y = header_bottom + 12;
    click({x, y});
    frame();
    // "##Combo_00" is the name ImGui gives to an open combo's list window.
    ImGuiWindow *list = ImGui::FindWindowByName("##Combo_00");
    ASSERT_TRUE(list != nullptr && list->Active) << "the combo's list is open";
    capture("candidate_tags_primary_combo");
    const ImGuiStyle &style = ImGui::GetStyle();
    const float item = ImGui::GetFontSize() + style.ItemSpacing.y;
    // Each list entry is one font height plus the vertical item spacing, so 3.5 entries below the
    // padding is the middle of the fourth entry, the one with id 2.
    click({list->Pos.x + 20, list->Pos.y + style.WindowPadding.y + 3.5f * item});
    frame();
    EXPECT_EQ(row->primary_id, 2);
    // A new primary resets the secondary to 0, as in CandidateLabelChoiceTest.
    EXPECT_EQ(row->secondary_id, 0);
    EXPECT_EQ(selected->primary_id, 2) << "a selected candidate follows";
    EXPECT_EQ(selected->secondary_id, 0);
    EXPECT_EQ(unknown->primary_id, 99) << "an unselected one keeps its labels";
    EXPECT_EQ(unknown->secondary_id, 42);
}

} // namespace
} // namespace zelvane
