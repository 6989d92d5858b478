// The tag box layer: boxes of the backend's tags in every time direction, label colours and their settings file,
// tags with labels outside the taxonomy, and the "Tag Information" popup and settings popup in a real window.
#include "zelvane/client/frontend/overlays/tag_bbox_layer.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "zelvane/client/frontend/tag_fixtures.h"
#include "zelvane/common/base/strings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <thread>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

// The same id is given to the backend's get_tags and, through the extra fields, to the layer, so
// tags put by a test are the ones the layer draws.
const char *const COLLECTION = "collection";

// SetUp sets every extra field the layer lists before calling on_extra_fields_set, and only then
// loads the settings path. The tests put tags through `tags` and expect them on the next draw.
class TagBboxLayerTest : public test::TagConfigFixture {
protected:
    void SetUp() override {
        TagConfigFixture::SetUp();
        backend = std::make_shared<test::FolderBackend>();
        // The "backend" extra field is passed as a pointer to a shared_ptr of the base client
        // type, so the derived pointer is copied into one of that exact type.
        base = backend;
        tags = backend->get_tags(COLLECTION);
        std::string collect_id = COLLECTION;
        layer = std::make_unique<TagBboxLayer>();
        // Each name the layer asks for gets a pointer: "backend" gets the address of `base`, and
        // any other name gets the collection id string.
        for (const auto &name : layer->get_extra_fields()) {
            layer->set_extra_field(name, name == "backend" ? static_cast<void *>(&base) : &collect_id);
        }
        layer->on_extra_fields_set();
        layer->reload_config(settings.string());
    }
    // Each call starts from a fresh all-zero 400 x 400 four-channel canvas, so non-zero bytes are
    // exactly what this frame drew. The direction is passed by address to render_spec.
    void draw(int direction = 0, MouseState *mouse = nullptr) {
        canvas = cv::Mat(400, 400, CV_8UC4, cv::Scalar::all(0));
        layer->render_spec(&direction, &view, mouse, &canvas, nullptr);
    }
    std::shared_ptr<test::FolderBackend> backend;
    std::shared_ptr<BaseBackendClient> base;
    std::shared_ptr<CollectionTags> tags;
    std::filesystem::path settings = dir / "com.zelvane.tag_bbox.yaml";
    std::unique_ptr<TagBboxLayer> layer;
    PortalBounds view{0, 400, 0, 400, -10, 40}; // one pixel per second and per hertz on a 400 x 400 canvas
    cv::Mat canvas;
};

// The first frame runs with no tags and must leave every byte of the canvas zero. After the put,
// the next frame shows the tag without any reload, so the layer reads the live tag set.
TEST_F(TagBboxLayerTest, TagsSavedWhileTheViewIsOpenAreDrawnInTheirLabelColour) {
    draw();
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0) << "no tags yet";
    tags->put(test::make_test_tag("b", {100, 200, 100, 200, 0, 0}, 1));
    draw();
    const cv::Vec4b colour = test::as_pixel(layer->colors().drawing_color(1));
    EXPECT_NE(colour, cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(colour[3], 0) << "boxes leave the alpha channel alone";
    EXPECT_EQ(test::pixel(canvas, 100, 150), colour) << "left edge";
    EXPECT_EQ(test::pixel(canvas, 150, 200), colour) << "bottom edge";
    // From 104 to 196 on both axes nothing is drawn, so the edges of the box from 100 to 200 stay
    // thin lines.
    EXPECT_EQ(test::drawn_in(canvas, {104, 104, 92, 92}), 0) << "inside the box";
    // Columns 0 to 96 stay empty: the width-2 edge at column 100 may not spread outward past
    // column 97.
    EXPECT_EQ(test::drawn_in(canvas, {0, 0, 97, 400}), 0) << "two pixels wide";

    // The second coordinate pair maps to canvas x here: 300 to 300.4 is under a pixel wide, while
    // 100 to 200 gives the vertical extent.
    tags->put(test::make_test_tag("a", {100, 200, 300, 300.4, 0, 0}, 3)); // less than a pixel wide
    draw();
    EXPECT_EQ(test::pixel(canvas, 300, 150), test::as_pixel(layer->colors().drawing_color(3)));
    // The strip just left of column 300, over the box's full height plus a margin, must be empty.
    EXPECT_EQ(test::drawn_in(canvas, {250, 95, 45, 110}), 0) << "a line, not a rectangle";
}

// One thread puts 40 tags while the main thread draws 40 frames. After the join, one more frame
// must show every tag, so no put may be lost to a concurrent draw.
TEST_F(TagBboxLayerTest, TagsEnteredByAnotherThreadWhileFramesAreDrawnAllAppear) {
    std::thread saver([this] {
        for (int i = 0; i < 40; ++i) {
            const double x = 10.0 * i;
            // Zero-padded names give 40 distinct ids, from tag-000 to tag-039.
            tags->put(test::make_test_tag(fmt::format("tag-{:03}", i), {x, x + 5, x, x + 5, 0, 0}, 1));
        }
    });
    for (int frame = 0; frame < 40; ++frame) {
        draw();
    }
    saver.join();
    draw();
    for (int i = 0; i < 40; ++i) {
        // For tag i the box spans 10i to 10i+5 on both axes. The probe is three columns around the
        // left edge at row 10i+2; for i = 3 that is columns 29 to 31 on row 32.
        EXPECT_GT(test::drawn_in(canvas, {10 * i - 1, 10 * i + 2, 3, 1}), 0) << i;
    }
}

// The tag covers 20 to 60 on one axis and 300 to 380 on the other. Each direction swaps and/or
// flips them on the 400-pixel canvas. For example, direction 2 flips 20..60 to 400-60 = 340 .. 380
// vertically.
TEST_F(TagBboxLayerTest, EachTimeDirectionPlacesTheBoxWhereItsAxesPutIt) {
    tags->put(test::make_test_tag("a", {20, 60, 300, 380, 0, 0}, 2));
    struct Case {
        int direction;
        cv::Rect box; // x0, y0, width, height
    };
    const Case cases[] = {
        {0, {300, 20, 80, 40}}, {1, {20, 300, 40, 80}}, {2, {300, 340, 80, 40}}, {3, {340, 300, 40, 80}},
        {4, {20, 20, 80, 40}},  {5, {20, 20, 40, 80}},  {6, {20, 340, 80, 40}},  {7, {340, 20, 40, 80}},
    };
    for (const Case &c : cases) {
        draw(c.direction);
        const cv::Rect &b = c.box;
        // Each edge is probed at its midpoint with a 3-pixel strip across it, so a line one pixel
        // off still counts.
        EXPECT_GT(test::drawn_in(canvas, {b.x - 1, b.y + b.height / 2, 3, 1}), 0) << "left, " << c.direction;
        EXPECT_GT(test::drawn_in(canvas, {b.x + b.width - 1, b.y + b.height / 2, 3, 1}), 0) << "right, " << c.direction;
        EXPECT_GT(test::drawn_in(canvas, {b.x + b.width / 2, b.y - 1, 1, 3}), 0) << "top, " << c.direction;
        EXPECT_GT(test::drawn_in(canvas, {b.x + b.width / 2, b.y + b.height - 1, 1, 3}), 0)
            << "bottom, " << c.direction;
        // The interior, four pixels in from every edge, must stay empty.
        EXPECT_EQ(test::drawn_in(canvas, {b.x + 4, b.y + 4, b.width - 8, b.height - 8}), 0) << c.direction;
        // Every drawn byte must lie within 3 pixels of the expected box, so nothing is drawn
        // elsewhere.
        const int outside =
            cv::countNonZero(canvas.reshape(1)) - test::drawn_in(canvas, {b.x - 3, b.y - 3, b.width + 6, b.height + 6});
        EXPECT_EQ(outside, 0) << c.direction;
    }
}

TEST_F(TagBboxLayerTest, TagsOutsideTheViewDamagedOnesAndADegenerateViewDrawNothing) {
    tags->put(test::make_test_tag("a", {500, 600, 100, 200, 0, 0}, 1));
    // A NaN bound must make the layer skip this tag rather than draw it.
    tags->put(test::make_test_tag("b", {std::nan(""), 100, 100, 200, 0, 0}, 1));
    draw();
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
    tags->put(test::make_test_tag("c", {100, 200, 100, 200, 0, 0}, 1));
    // Equal first bounds give a view of zero extent on that axis. Drawing must neither throw nor
    // draw the tag that would otherwise be visible.
    view = PortalBounds(0, 0, 0, 400, -10, 40);
    EXPECT_NO_THROW(draw());
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
}

TEST_F(TagBboxLayerTest, ATagWithALabelOutsideTheTaxonomyIsDrawnInTheFallbackColour) {
    // Label 99 lies outside the taxonomy; the box edge must be white in RGB with alpha 0.
    tags->put(test::make_test_tag("a", {100, 200, 100, 200, 0, 0}, 99, 42));
    draw();
    EXPECT_EQ(test::pixel(canvas, 100, 150), test::as_pixel(cv::Scalar(255, 255, 255, 0)));
}

TEST_F(TagBboxLayerTest, DefaultColoursAreTheRainbowOverThePrimaryLabels) {
    // Six labels: grey values 0, 42, ..., 210 through OpenCV's rainbow, in blue, green, red order there.
    cv::Mat grey(1, 6, CV_8UC1);
    for (int i = 0; i < 6; ++i) {
        grey.at<uint8_t>(0, i) = static_cast<uint8_t>(42 * i);
    }
    cv::Mat rainbow;
    cv::applyColorMap(grey, rainbow, cv::COLORMAP_RAINBOW);
    const TagLabelColors colours = layer->colors();
    ASSERT_EQ(colours.drawing_colors().size(), 6u);
    int i = 0;
    // Ids -1 to 4 map to grey values 42*(id+1): id -1 takes index 0 and grey 0, and id 4 takes
    // grey 210. The BGR colormap entry is compared against the RGB drawing colour.
    for (int64_t id = -1; id <= 4; ++id, ++i) {
        const cv::Vec3b bgr = rainbow.at<cv::Vec3b>(0, i);
        EXPECT_EQ(test::as_pixel(colours.drawing_color(id)), cv::Vec4b(bgr[2], bgr[1], bgr[0], 0)) << id;
        // label_color holds floats in 0..1, so channel 0 is red divided by 255.
        EXPECT_NEAR(colours.label_color(id)[0], bgr[2] / 255.0f, 1e-6) << id;
    }
    EXPECT_EQ(layer->linewidth(), 2);
}

// Each case writes the settings file and reloads it. A faulty file logs exactly one error and
// keeps the default colours, but a line width parsed before the fault stays: "red 1.5" keeps 3.
TEST_F(TagBboxLayerTest, TheColourFileIsLoadedAndFaultyFilesGiveTheDefaultColours) {
    const TagLabelColors defaults = layer->colors();
    struct Case {
        const char *name;
        const char *yaml;
        int linewidth;
        const char *debug; // expected debug line, or null
        bool faulty;
    };
    const Case cases[] = {
        {"complete", "linewidth: 4\ncolors:\n  - {id: 1, red: 1, green: 0.25, blue: 0}\n", 4, nullptr, false},
        {"no linewidth", "colors:\n  - {id: 1, red: 1, green: 0.5, blue: 0}\n", 2, nullptr, true},
        {"red 1.5", "linewidth: 3\ncolors:\n  - {id: 3, red: 1.5, green: 0, blue: 0}\n", 3,
         "Invalid color for tag id: 3", true},
        {"not YAML", "linewidth: [\n", 2, nullptr, true},
        {"entry without id", "linewidth: 2\ncolors:\n  - {red: 1, green: 0, blue: 0}\n", 2, nullptr, true},
    };
    for (const Case &c : cases) {
        // A fresh capture per case keeps the log counts per case.
        test::LogCapture log({"TagBbox"});
        test::write_file_bytes(settings, c.yaml);
        layer->reload_config(settings.string());
        const TagLabelColors colours = layer->colors();
        EXPECT_EQ(layer->linewidth(), c.linewidth) << c.name;
        EXPECT_EQ(log.count("error", "Failed to load tag bbox colors: "), c.faulty ? 1 : 0) << c.name;
        if (c.debug != nullptr) {
            EXPECT_EQ(log.count("debug", c.debug), 1) << c.name;
            // For an invalid colour, the debug line naming the id is logged before the load error.
            EXPECT_LT(log.text().find(c.debug), log.text().find("Failed to load")) << "debug line first";
        }
        if (c.faulty) {
            EXPECT_EQ(colours.drawing_colors(), defaults.drawing_colors()) << c.name;
        } else {
            // Id 1 at (1, 0.25, 0) becomes (255, 64, 0): 0.25 * 255 = 63.75 rounds to 64.
            EXPECT_EQ(test::as_pixel(colours.drawing_color(1)), cv::Vec4b(255, 64, 0, 0)) << c.name;
            EXPECT_EQ(test::as_pixel(colours.drawing_color(2)), cv::Vec4b(0, 0, 0, 0)) << "not listed: invisible";
        }
        // A width read before a failure stays: start the next case from 2.
        test::write_file_bytes(settings, "linewidth: 2\n");
        layer->reload_config(settings.string());
    }
}

TEST_F(TagBboxLayerTest, AFaultyColourFileLeavesNoEntryBehindThatWouldBeSavedAgain) {
    // An id outside the taxonomy: the defaults do not overwrite it, so a kept entry would be written back.
    test::write_file_bytes(settings, "linewidth: 2\ncolors:\n  - {id: 99, red: 0, green: 1, blue: 0}\n"
                                     "  - {id: 98, red: 2, green: 0, blue: 0}\n");
    layer->reload_config(settings.string());
    // Neither the valid entry for 99 nor the invalid one for 98 may survive the faulty load.
    EXPECT_EQ(layer->colors().label_colors().count(99), 0u);
    EXPECT_EQ(layer->colors().label_colors().count(98), 0u);
    const auto saved = dir / "saved.yaml";
    // Saving after the failed load and reloading the result into a fresh layer must log no error,
    // so the saved file holds nothing unparsable.
    layer->save_config(saved.string());
    test::LogCapture log({"TagBbox"});
    TagBboxLayer other;
    other.reload_config(saved.string());
    EXPECT_EQ(log.count("error", "Failed to load tag bbox colors: "), 0) << test::read_file_bytes(saved);
}

// Only id 3 is coloured, so the label-1 tag draws nothing. The label-3 tag draws blue, which is
// (0, 0, 255, 0) in RGBA.
TEST_F(TagBboxLayerTest, ALabelWithoutAColourDrawsNothingAndMissingFilesAreReportedAtInfoLevel) {
    test::write_file_bytes(settings, "linewidth: 2\ncolors:\n  - {id: 3, red: 0, green: 0, blue: 1}\n");
    layer->reload_config(settings.string());
    tags->put(test::make_test_tag("a", {100, 200, 100, 200, 0, 0}, 1));
    tags->put(test::make_test_tag("b", {250, 300, 250, 300, 0, 0}, 3));
    draw();
    EXPECT_EQ(test::drawn_in(canvas, {90, 90, 120, 120}), 0);
    EXPECT_EQ(test::pixel(canvas, 250, 275), cv::Vec4b(0, 0, 255, 0));

    test::LogCapture log({"TagBbox"});
    const auto missing = dir / "none.yaml";
    // A missing file is reported at info level, and reloading from it must not create it.
    layer->reload_config(missing.string());
    EXPECT_EQ(log.count("info", "Tag bbox colors file not found: " + missing.string()), 1);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// The file lists id 4 before -1, but the saved text must start with the width and then the -1
// entry. Each entry is written with keys red, green, blue, id.
TEST_F(TagBboxLayerTest, SavedSettingsListWidthThenColoursInIdOrder) {
    test::write_file_bytes(settings, "linewidth: 5\ncolors:\n  - {id: 4, red: 0, green: 0.5, blue: 1}\n"
                                     "  - {id: -1, red: 1, green: 0, blue: 0.25}\n");
    layer->reload_config(settings.string());
    const auto saved = dir / "saved.yaml";
    layer->save_config(saved.string());
    const std::string text = test::read_file_bytes(saved);
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind("linewidth: 5\ncolors:\n  - red: 1\n    green: 0\n    blue: 0.25\n    id: -1\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("  - red: 0\n    green: 0.5\n    blue: 1\n    id: 4\n"), std::string::npos) << text;
    // The first "id: 4" is also the last "id: ", so the id 4 entry is the final entry written.
    EXPECT_EQ(text.find("id: 4"), text.rfind("id: "));

    TagBboxLayer other;
    // A round trip through a second layer must give the same width and colours.
    other.reload_config(saved.string());
    EXPECT_EQ(other.linewidth(), 5);
    EXPECT_EQ(other.colors().drawing_colors(), layer->colors().drawing_colors());
}

// The window the layer's popups open in, with the canvas drawn in it as a texture-less image area.
class TagBboxLayerGuiTest : public TagBboxLayerTest {
protected:
    void SetUp() override {
        TagBboxLayerTest::SetUp();
        // The GUI harness is built after the layer is set up, with fonts from a share directory of
        // its own.
        harness_ = std::make_unique<test::GuiHarness>("client", test::program_font_settings(gui_share.path()));
    }
    test::TempDir gui_share;
    std::unique_ptr<test::GuiHarness> harness_;
};

// The image area starts at (50, 20) on screen at 1:1 scale, so canvas point (175, 175) is screen
// (225, 195). That point lies in both boxes (100..200 and 150..250), and the uuid that sorts last
// is chosen.
TEST_F(TagBboxLayerGuiTest, AClickInsideABoxShowsTheInformationOfTheTagWhoseUuidSortsLast) {
    auto first = test::make_test_tag("11111111-0000-0000-0000-000000000000", {100, 200, 100, 200, 0, 0}, 3, 1);
    auto second = test::make_test_tag("22222222-0000-0000-0000-000000000000", {150, 250, 150, 250, 0, 0}, 99, 42);
    second->description = "from other software";
    tags->put(first);
    tags->put(second);
    MouseState mouse;
    mouse.set_image_min({50, 20});
    mouse.set_image_size({400, 400});
    const auto frame = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("view", nullptr, ImGuiWindowFlags_NoDecoration);
        draw(0, &mouse);
        ImGui::End();
    };
    mouse.set_mouse_pos({50 + 175, 20 + 175}); // inside both boxes
    // The release is set for one frame only and then cleared, so later frames do not select again.
    mouse.set_released(true);
    harness_->move_mouse(225, 195);
    harness_->frame(frame);
    mouse.set_released(false);
    ASSERT_TRUE(layer->selected_tag());
    EXPECT_EQ(layer->selected_tag()->uuid, second->uuid);
    harness_->frame(frame);
    const cv::Mat shot = harness_->capture(frame);
    test::GuiHarness::save_screenshot(shot, "tag_information_unknown_labels");
    // The sample pixel at row 590, column 790 lies far from the popup and serves as background.
    // Over 1000 differing pixels in the region near the click mean the popup was drawn.
    EXPECT_GT(test::count_pixels_unlike(shot, {230, 200, 300, 250}, shot.at<cv::Vec3b>(590, 790)), 1000)
        << "the popup is drawn";

    harness_->frame(frame);
    // The popup's "Close" button is its first item, at its top-left corner.
    harness_->click(225 + 30, 195 + 16, frame);
    harness_->frame(frame);
    EXPECT_FALSE(layer->selected_tag()) << "closing forgets the tag";

    // Canvas point (120, 120) lies in the first box (100..200) but outside the second (150..250).
    mouse.set_mouse_pos({50 + 120, 20 + 120}); // inside the first box only
    mouse.set_released(true);
    harness_->frame(frame);
    mouse.set_released(false);
    ASSERT_TRUE(layer->selected_tag());
    EXPECT_EQ(layer->selected_tag()->uuid, first->uuid);
    harness_->frame(frame);
    test::GuiHarness::save_screenshot(harness_->capture(frame), "tag_information");

    harness_->click(700, 550, frame); // outside the popup
    harness_->frame(frame);
    EXPECT_FALSE(layer->selected_tag()) << "a click outside closes the popup";
}

// Two frames with no input must not create the settings file. A change made in the popup must
// write it, and a fresh layer must read back the same width and colours.
TEST_F(TagBboxLayerGuiTest, AChangeInThePopupIsSavedToTheSettingsFile) {
    ImVec2 slider_min;
    ImVec2 slider_max;
    float frame_width = 0;
    const auto frame = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 300));
        ImGui::Begin("popup body", nullptr, ImGuiWindowFlags_NoDecoration);
        layer->show_popup();
        slider_min = ImGui::GetItemRectMin(); // the line-width slider is drawn last
        slider_max = ImGui::GetItemRectMax();
        // The slider's frame width is used rather than its item rect, whose width can include a
        // label.
        frame_width = ImGui::CalcItemWidth();
        ImGui::End();
    };
    harness_->frame(frame);
    harness_->frame(frame);
    EXPECT_FALSE(std::filesystem::exists(settings));
    // A click two pixels inside the frame's right end moves the slider to its top value, which the
    // test expects to be 10.
    harness_->click(slider_min.x + frame_width - 2, (slider_min.y + slider_max.y) / 2, frame);
    test::GuiHarness::save_screenshot(harness_->capture(frame), "tag_bbox_popup");
    EXPECT_EQ(layer->linewidth(), 10);
    ASSERT_TRUE(std::filesystem::exists(settings));
    TagBboxLayer other;
    other.reload_config(settings.string());
    EXPECT_EQ(other.linewidth(), 10);
    EXPECT_EQ(other.colors().drawing_colors(), layer->colors().drawing_colors());
}

} // namespace
} // namespace zelvane
