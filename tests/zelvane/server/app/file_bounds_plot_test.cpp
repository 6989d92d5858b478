// The file-bounds plot under Xvfb: the rectangles of a few hundred files, their colours, and Ctrl+Click selection.
#include "zelvane/server/app/file_bounds_plot.h"

#include "zelvane/server/app/catalogue_view_fixture.h"

namespace zelvane {
namespace {

// Each test draws one FileBoundsPlot for the fixture's object voyager through the fixture's
// harness; the plot keeps its view between frames, so the order of show, click and capture calls
// in a test matters.
class FileBoundsPlotTest : public test::CatalogueViewFixture {
protected:
    // Both KeyCtrl and KeyMods are written on every draw, so a plain draw() also clears Ctrl left
    // over from an earlier ctrl_click.
    void draw(bool ctrl = false) {
        host([&] {
            ImGui::GetIO().KeyCtrl = ctrl;
            ImGui::GetIO().KeyMods = ctrl ? ImGuiKeyModFlags_Ctrl : ImGuiKeyModFlags_None;
            plot.draw(*central, *voyager, 480.0f);
        });
    }
    void show() {
        harness.frame([&] { draw(); });
    }
    // The screen centre of a file's rectangle in the last frame.
    ImVec2 centre_of(const OpenDataArchiveFile &f) const {
        // The conversion uses the view of the last drawn frame, so call it after show(); for
        // example a file starting at T0 + 100 s with a duration of 50 s is sampled at T0 + 125 s.
        return ImVec2(plot.screen_x(f.center_frequency), plot.screen_y(f.start_utc + f.duration / 2.0));
    }
    // cv::Mat takes row then column, so y comes first; the float position is truncated to whole
    // pixels.
    cv::Vec3b pixel(const cv::Mat &image, ImVec2 at) const {
        return image.at<cv::Vec3b>(static_cast<int>(at.y), static_cast<int>(at.x));
    }
    void ctrl_click(ImVec2 at) {
        // draw(true) is the callback for every frame of the click, so Ctrl stays down from press
        // to release.
        harness.click(at.x, at.y, [&] { draw(true); });
    }

    FileBoundsPlot plot;
};

TEST_F(FileBoundsPlotTest, ShowsEveryFileFittedAndColouredByItsState) {
    show();
    // The fit applies in the first frame and the axis flags are back to zero after it.
    EXPECT_EQ(central->selection().axis_flags(), 0) << "the fit request applies to one frame";
    EXPECT_LE(plot.view().freq.min, 8260.0);
    EXPECT_GE(plot.view().freq.max, 8540.0);
    EXPECT_LE(plot.view().time.min, T0);
    EXPECT_GE(plot.view().time.max, T0 + 6000.0);
    // screen_y grows with time, so the time axis runs downwards.
    EXPECT_LT(plot.screen_y(T0), plot.screen_y(T0 + 6000.0)) << "later times lower down";

    const auto image = harness.capture([&] { draw(); });
    test::GuiHarness::save_screenshot(image, "file_bounds_plot_unselected");
    // Channels are in OpenCV's order: index 0 blue, 1 green, 2 red; files 150, 230 and 265 stand
    // for the three states named in the messages.
    const cv::Vec3b blueish = pixel(image, centre_of(*voyager_file(150)));
    EXPECT_GT(blueish[0], 100) << "unselected files are blue";
    EXPECT_LT(blueish[1], 80);
    EXPECT_LT(blueish[2], 80);
    const cv::Vec3b cyan = pixel(image, centre_of(*voyager_file(230)));
    EXPECT_GT(cyan[0], 100) << "downloaded files are cyan";
    EXPECT_GT(cyan[1], 100);
    const cv::Vec3b yellow = pixel(image, centre_of(*voyager_file(265)));
    EXPECT_GT(yellow[1], 100) << "files of an earlier collection are yellow";
    EXPECT_GT(yellow[2], 100);
    EXPECT_LT(yellow[0], 80);
}

TEST_F(FileBoundsPlotTest, CtrlClickAddsAndRemovesTheFileUnderTheMouse) {
    show();
    const auto target = voyager_file(150);
    const ImVec2 at = centre_of(*target);
    // The same frames as ctrl_click but with Ctrl up, so only the modifier differs.
    harness.click(at.x, at.y, [&] { draw(false); });
    EXPECT_FALSE(target->in_next_collection) << "a click without Ctrl changes nothing";

    ctrl_click(at);
    ASSERT_TRUE(target->in_next_collection) << log.text();
    EXPECT_TRUE(log.contains("selected file 150"));
    const auto image = harness.capture([&] { draw(); });
    test::GuiHarness::save_screenshot(image, "file_bounds_plot_selected");
    const cv::Vec3b green = pixel(image, at);
    EXPECT_GT(green[1], 100) << "chosen files are green";
    EXPECT_LT(green[0], 80);
    const cv::Vec3b grey = pixel(image, centre_of(*voyager_file(160)));
    // Grey means blue near 77 with green within 6 of it, to tell it from the blue of unselected
    // files.
    EXPECT_NEAR(grey[0], 77, 12) << "files that may not join are grey";
    EXPECT_NEAR(grey[1], grey[0], 6);

    // File 160 is grey, so Ctrl+Click on it is refused and logged instead of adding it.
    ctrl_click(centre_of(*voyager_file(160)));
    EXPECT_FALSE(voyager_file(160)->in_next_collection);
    EXPECT_TRUE(log.contains("file not in next collection"));

    ctrl_click(at);
    EXPECT_FALSE(target->in_next_collection) << "a second Ctrl+Click removes it";
    // File 150 was the only chosen file, so removing it leaves the collection empty.
    EXPECT_TRUE(central->next_collection().empty());
}

TEST_F(FileBoundsPlotTest, WheelOverAnAxisZoomsThatAxisOnly) {
    show();
    const auto before = plot.view();
    // Eight pixels below the plot area's bottom edge, centred horizontally, so the mouse is over
    // the frequency axis rather than the area.
    const float below_area = plot.area_y() + static_cast<float>(before.height()) + 8.0f;
    harness.move_mouse(plot.area_x() + static_cast<float>(before.width()) / 2.0f, below_area);
    harness.frame([&] {
        // The wheel value is set in the same frame that draws the plot, so the zoom is applied in
        // that frame.
        ImGui::GetIO().MouseWheel = 2.0f;
        draw();
    });
    const double zoomed = plot.view().freq.span();
    EXPECT_LT(zoomed, before.freq.span() * 0.9);
    // The time span must stay exactly the same, not merely close.
    EXPECT_DOUBLE_EQ(plot.view().time.span(), before.time.span());

    // A later frame without a fit request keeps the zoomed frequency span.
    show();
    EXPECT_DOUBLE_EQ(plot.view().freq.span(), zoomed) << "the user's zoom stays";
    central->select_object(voyager); // the object table asks for one fit
    show();
    // The new fit brings the frequency span back to exactly its first fitted value.
    EXPECT_DOUBLE_EQ(plot.view().freq.span(), before.freq.span());
}

} // namespace
} // namespace zelvane
