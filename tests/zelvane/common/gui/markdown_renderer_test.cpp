// Markdown panes drawn in real frames: layout, wrapping, links.
#include "zelvane/common/gui/markdown_renderer.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "zelvane/common/gui/link_opener.h"
#include "zelvane/common/gui/markdown_document.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace zelvane {
namespace {

// HELP_TEXT brings every kind of element into one pane: three heading levels, bold, italic and
// inline code, a numbered list with a nested bullet, a link, a bare mail address and a fenced code
// block.
const char *const HELP_TEXT = "# Quick Start\n"
                              "Open the **public** backend, then *click* a collection. Use `Tag` to mark signals.\n\n"
                              "## Steps\n"
                              "1. Open a tab\n2. Drag in the spectrum\n   * nested bullet\n\n"
                              "### Links\n"
                              "See [the guide](https://example.org/guide) or mail help@example.org.\n\n"
                              "```\ncode block line\n```\n";

// Filled by record_link for each click the renderer reports, in click order. SetUp empties it, so
// each test sees only its own clicks. It is global because the callback is a plain function.
std::vector<std::string> clicked_links;

void record_link(const MarkdownLinkCallbackData &data) {
    clicked_links.emplace_back(data.link);
}

// A fixed window at (10, 10) of the given width, holding `draw`.
void pane(float width, const std::function<void()> &draw) {
    // The tests' pixel coordinates depend on this position. The window spans x 10 to 10+width and
    // y 10 to 570, so a click at (25, 25) lands on the first line of text.
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(width, 560));
    ImGui::Begin("pane", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    draw();
    ImGui::End();
}

class MarkdownRenderer : public ::testing::Test {
protected:
    void SetUp() override {
        clicked_links.clear();
        // The fixture starts from the program's own markdown_config, so fonts and styles match the
        // real panes. Only the link callback is swapped, so clicks are recorded instead of opened.
        config_ = markdown_config();
        config_.link_callback = record_link;
    }

    test::TempDir share_;
    // Members are built in declaration order, so share_ exists before harness_ uses its path for
    // the font settings.
    test::GuiHarness harness_{"client", test::program_font_settings(share_.path())};
    MarkdownConfig config_;
};

TEST_F(MarkdownRenderer, AFrameWithTextAButtonAndAMarkdownPane) {
    bool pressed = false;
    auto draw = [&] {
        pane(520, [&] {
            ImGui::TextUnformatted("Plain text line");
            pressed |= ImGui::Button("Press me");
            ImGui::Separator();
            render_markdown(HELP_TEXT, config_);
        });
    };
    // The pane is drawn once before the captured frame, so the screenshot is not of the window's
    // first frame.
    harness_.frame(draw);
    cv::Mat shot = harness_.capture(draw);
    auto path = test::GuiHarness::save_screenshot(shot, "markdown_pane");
    // The pane covers x 10 to 530 and y 10 to 570. The pixel at row 590, column 790 therefore lies
    // outside it, and the pixel at row 560, column 500 lies inside it but below all the text.
    ASSERT_EQ(shot.cols, 800);
    ASSERT_EQ(shot.rows, 600);
    // Outside the pane lies the clear colour; inside, the dark window background with text drawn on it.
    EXPECT_EQ(shot.at<cv::Vec3b>(590, 790), cv::Vec3b(153, 140, 115)) << path;
    const cv::Vec3b window_bg = shot.at<cv::Vec3b>(560, 500);
    EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(18, 18, 150, 14), window_bg), 50); // "Plain text line"
    EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(18, 40, 80, 20), window_bg), 500); // the button's frame
    // The region spans x 18 to 518 and y 80 to 480, the text of HELP_TEXT below the separator. It
    // must differ from the background in well over 2000 pixels.
    EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(18, 80, 500, 400), window_bg), 2000);

    // The button works with the harness's input.
    harness_.click(30, 50, draw);
    // `pressed` is OR-ed over every frame that click draws, so a press in any of them counts.
    EXPECT_TRUE(pressed);
}

TEST_F(MarkdownRenderer, HeadingsUseTheirFontsAndListsAreIndented) {
    const char *text = "# One\n## Two\n### Three\nbody\n* item\n  * deeper\n";
    std::vector<float> heights;
    std::vector<float> lefts;
    harness_.frame([&] {
        pane(400, [&] {
            // Each block is rendered as a document of its own, so its height and left edge are
            // measured alone. The text gives six blocks: three headings, the body line, the item
            // and the deeper item.
            for (const MarkdownBlock &block : parse_markdown(text).blocks) {
                MarkdownDocument single{{block}};
                float top = ImGui::GetCursorScreenPos().y;
                render_markdown(single, config_);
                heights.push_back(ImGui::GetCursorScreenPos().y - top);
                // The last item's left edge is where the block's text starts, which is what the
                // indent checks compare.
                lefts.push_back(ImGui::GetItemRectMin().x);
            }
        });
    });
    ASSERT_EQ(heights.size(), 6u);
    // Each heading level is taller than the next; the body is the smallest.
    EXPECT_GT(heights[0], heights[1]);
    EXPECT_GT(heights[1], heights[2]);
    EXPECT_GT(heights[2], heights[3]);
    // Text of a nested item starts further right than its parent's, which starts right of the body.
    EXPECT_GT(lefts[4], lefts[3]);
    EXPECT_GT(lefts[5], lefts[4]);
}

TEST_F(MarkdownRenderer, LongParagraphsWrapInsideThePane) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "word" + std::to_string(i) + " **bold** ";
    }
    text += "averyveryveryveryveryveryveryveryverylongwordwithoutanyspaceatallthatcannotfit";
    struct Case {
        float width;
    };
    const Case cases[] = {{700}, {300}, {120}};
    std::vector<float> heights;
    for (const Case &c : cases) {
        float right_limit = 0;
        float right_most = 0;
        float height = 0;
        harness_.frame([&] {
            pane(c.width, [&] {
                // The right edge of the content region, taken before rendering: the cursor's x
                // plus the available width.
                right_limit = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
                float top = ImGui::GetCursorScreenPos().y;
                render_markdown(text, config_);
                height = ImGui::GetCursorScreenPos().y - top;
                // CursorMaxPos.x is the furthest right any item reached this frame. Even the
                // unbreakable word at width 120 must stay within the limit, give or take the one
                // pixel allowed below.
                right_most = ImGui::GetCurrentWindow()->DC.CursorMaxPos.x;
            });
        });
        EXPECT_LE(right_most, right_limit + 1.0f) << c.width;
        heights.push_back(height);
    }
    // A narrower pane needs more lines for the same text, so the heights must rise strictly from
    // 700 to 300 to 120.
    EXPECT_LT(heights[0], heights[1]);
    EXPECT_LT(heights[1], heights[2]);
}

TEST_F(MarkdownRenderer, ClickingALinkHandsItsAddressToTheCallback) {
    auto draw = [&] { pane(500, [&] { render_markdown("[first](https://example.org/one) and text", config_); }); };
    harness_.frame(draw);
    // x=200 is on the same line as the link but past its text, so no address is recorded.
    harness_.click(200, 25, draw); // on " and text"
    EXPECT_TRUE(clicked_links.empty());
    harness_.click(25, 25, draw); // on "first"
    EXPECT_EQ(clicked_links, std::vector<std::string>{"https://example.org/one"});
    // The mouse still rests on the link after the click, so the screenshot shows its hovered look.
    cv::Mat hovered = harness_.capture(draw);
    test::GuiHarness::save_screenshot(hovered, "markdown_link_hovered");
}

TEST_F(MarkdownRenderer, TheSharedCallbackOpensWebLinksAndNothingElse) {
    test::TempDir scripts;
    auto script = scripts / "opener";
    test::write_file_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n");
    // Without the execute bit the opener could not be started, and the log would stay empty.
    chmod(script.c_str(), 0700);
    // The previous program is kept and restored below, so later tests get the usual opener back.
    std::string previous = set_link_opener_program(script.string());
    struct Case {
        const char *markdown;
        bool opened;
    };
    // Only the https link may reach the opener. The file and javascript schemes, and the image
    // syntax, must not start it.
    const Case cases[] = {{"[x](file:///etc/passwd)", false},
                          {"[x](javascript:alert(1))", false},
                          {"![x](https://example.org/i.png)", false},
                          {"[x](https://example.org/ok)", true}};
    // `shared` keeps markdown_config's own callback, not record_link, so the real opening path is
    // tested.
    MarkdownConfig shared = markdown_config();
    for (const Case &c : cases) {
        auto draw = [&] { pane(500, [&] { render_markdown(c.markdown, shared); }); };
        harness_.frame(draw);
        // (21, 25) is on the first character of each link's text.
        harness_.click(21, 25, draw);
    }
    set_link_opener_program(previous);
    // Only the last link was handed to the opener; the program runs detached, so give it a moment.
    std::string log;
    // The loop polls up to 300 times at 10 ms, about three seconds, and stops as soon as the log
    // has content. A rejected link written earlier would appear first in the log and fail the
    // comparison.
    for (int i = 0; i < 300 && log.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = test::read_file_bytes(script.string() + ".log");
    }
    EXPECT_EQ(log, "https://example.org/ok\n");
}

} // namespace
} // namespace zelvane
