// The axes layer: which axis goes where for each time direction, labels in MHz and UTC, degenerate bounds, the font
// from the configuration, and the axes drawn in a real window for every time direction.
#include "zelvane/client/frontend/overlays/axes_layer.h"
#include "zelvane/client/frontend/view/axes_drawing.h"

#include "support/gui_harness.h"
#include "support/temp_dir.h"
#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/client/frontend/view/heckbert.h"
#include "zelvane/client/frontend/view/tick_dimens.h"
#include "zelvane/common/gui/mat_to_texture.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <GL/gl.h>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

// Time bounds are Unix seconds, and the view below spans T0 to T0 + 60.
const double T0 = 1710504000.0; // 2024-03-15 12:00:00 UTC

// SetUp reloads the layer once because a layer draws nothing before its first reload, as the font
// test shows. The path given to reload_config is only a name here, and no file is created under
// it.
class AxesLayerTest : public test::ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        layer = std::make_unique<AxesLayer>();
        layer->reload_config("ignored.yaml");
    }
    std::unique_ptr<AxesLayer> layer;
    // Bounds run time min and max, frequency min and max in hertz, then power min and max: 60
    // seconds, 1420 to 1421 MHz, and -10 to 40.
    PortalBounds view{T0, T0 + 60, 1.42e9, 1.421e9, -10, 40};
};

// The direction behaves as three bits in this table. Bit 0 puts time at the bottom instead of the
// left. Bit 1 starts time at T0 + 60, and bit 2 starts frequency at 1421. For example, direction 6
// is binary 110: time on the left running from T0 + 60 down to T0, and frequency from 1421 down to
// 1420.
TEST_F(AxesLayerTest, EachTimeDirectionPutsTheFirstEndOfEveryAxisAtPixelZero) {
    using E = AxisPlacement::Edge;
    struct Case {
        int direction;
        E time_edge;
        double time_first;
        double freq_first;
    };
    const Case cases[] = {
        {0, E::LEFT, T0, 1420}, {1, E::BOTTOM, T0, 1420}, {2, E::LEFT, T0 + 60, 1420}, {3, E::BOTTOM, T0 + 60, 1420},
        {4, E::LEFT, T0, 1421}, {5, E::BOTTOM, T0, 1421}, {6, E::LEFT, T0 + 60, 1421}, {7, E::BOTTOM, T0 + 60, 1421},
    };
    for (const Case &c : cases) {
        // The spectrogram layout lists the time axis first (kind 1) and the frequency axis second
        // (kind 0), on the edge that time does not use.
        const auto spec = spec_axes_layout(c.direction, view);
        ASSERT_EQ(spec.size(), 2u);
        EXPECT_EQ(spec[0].edge, c.time_edge) << c.direction;
        EXPECT_EQ(spec[0].kind, 1);
        EXPECT_DOUBLE_EQ(spec[0].first, c.time_first) << c.direction;
        // The second end is always the other end of the 60-second span, so a reversed axis runs
        // from T0 + 60 back to T0.
        EXPECT_DOUBLE_EQ(spec[0].second, c.time_first == T0 ? T0 + 60 : T0) << c.direction;
        EXPECT_NE(spec[1].edge, c.time_edge);
        EXPECT_EQ(spec[1].kind, 0);
        // 1.42e9 Hz divided by 1e6 gives the 1420 that the layout reports.
        EXPECT_DOUBLE_EQ(spec[1].first, c.freq_first) << "frequency in MHz, direction " << c.direction;

        // The profile puts frequency in the same orientation as in the spectrogram and power on
        // the other edge. When time is vertical, frequency goes to the bottom and power to the
        // left, starting at 40 at pixel zero. When time is horizontal, frequency goes to the left
        // and power to the bottom, starting at -10.
        const auto psd = psd_axes_layout(c.direction, view);
        ASSERT_EQ(psd.size(), 2u);
        const bool vertical = c.time_edge == E::LEFT;
        EXPECT_EQ(psd[0].edge, vertical ? E::BOTTOM : E::LEFT) << c.direction;
        EXPECT_DOUBLE_EQ(psd[0].first, c.freq_first);
        EXPECT_DOUBLE_EQ(psd[1].first, vertical ? 40 : -10) << "highest power at the top, lowest at the left";
    }
}

TEST_F(AxesLayerTest, FrequenciesAreLabelledInMegahertzWithTheStepsDecimals) {
    const auto axis = spec_axes_layout(0, view)[1];
    const Heckbert ticks = fit_horizontal_ticks(axis.first, axis.second, 400, 0, layer->dims());
    ASSERT_NEAR(ticks.step, 0.2, 1e-12);
    std::vector<std::string> labels;
    for (int i = 0; i < 6; ++i) {
        labels.push_back(ticks.major_tick(i).label());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"1420.0", "1420.2", "1420.4", "1420.6", "1420.8", "1421.0"}));
}

TEST_F(AxesLayerTest, LabelsStandAtTheLeftAndBottomEdgesAndNothingInTheMiddle) {
    for (int direction = 0; direction < 8; ++direction) {
        // The canvas is 400 wide and 300 high. Only its left strip and bottom band may carry
        // labels, and the rectangle x 150..350, y 50..200 must stay all zero.
        cv::Mat canvas(300, 400, CV_8UC4, cv::Scalar::all(0));
        // The mouse and the last argument are null, so only the axes are drawn.
        layer->render_spec(&direction, &view, nullptr, &canvas, nullptr);
        // An ROI of a Mat is not continuous, so it is cloned before reshape(1). That reshape lays
        // the four channels out as one, so each lit pixel counts up to four times toward the
        // threshold.
        EXPECT_GT(cv::countNonZero(canvas(cv::Rect(0, 0, 40, 260)).clone().reshape(1)), 200) << direction;
        EXPECT_GT(cv::countNonZero(canvas(cv::Rect(60, 270, 340, 30)).clone().reshape(1)), 200) << direction;
        EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(150, 50, 200, 150)).clone().reshape(1)), 0) << direction;
        cv::Mat psd(200, 400, CV_8UC4, cv::Scalar::all(0));
        layer->render_psd(&direction, &view, nullptr, &psd, nullptr);
        // The profile is only required to be lit somewhere, with more than 400 non-zero channel
        // values.
        EXPECT_GT(cv::countNonZero(psd.reshape(1)), 400) << direction;
    }
}

// No label is cut at an edge: the top row beside the left ticks and the right column above the bottom ticks stay
// dark in every layout, in both panes (an end label centred on the edge would light them).
TEST_F(AxesLayerTest, NoLabelIsCutAtAnEdgeOfItsAxis) {
    for (int direction = 0; direction < 8; ++direction) {
        // Each pane gets its own zeroed canvas for every direction, so a label left over from
        // another layout cannot light the checked strips.
        cv::Mat spec(280, 380, CV_8UC4, cv::Scalar::all(0));
        layer->render_spec(&direction, &view, nullptr, &spec, nullptr);
        cv::Mat psd(200, 380, CV_8UC4, cv::Scalar::all(0));
        layer->render_psd(&direction, &view, nullptr, &psd, nullptr);
        // Copying a cv::Mat into the pair shares its pixels, so each check reads the canvas that
        // was just rendered.
        for (const auto &[name, canvas] : {std::pair<const char *, cv::Mat>{"spectrogram", spec}, {"profile", psd}}) {
            EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(12, 0, canvas.cols - 12, 1)).clone().reshape(1)), 0)
                << name << ", direction " << direction << ": top row";
            EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(canvas.cols - 1, 0, 1, canvas.rows - 11)).clone().reshape(1)), 0)
                << name << ", direction " << direction << ": right column";
        }
    }
}

TEST_F(AxesLayerTest, EqualEndsLeaveOutOnlyThatAxisAndNothingThrows) {
    // The capture only sees messages from the "AxesLayer" logger, and the test requires it to stay
    // empty.
    test::LogCapture log({"AxesLayer"});
    const int direction = 0;
    // Both time and power have equal ends, while frequency keeps its 1 MHz span.
    const PortalBounds flat_time{T0, T0, 1.42e9, 1.421e9, 5, 5};
    cv::Mat canvas(300, 400, CV_8UC4, cv::Scalar::all(0));
    // Three frames in a row check that the degenerate bounds keep working on repeated calls, not
    // only on the first.
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_NO_THROW(layer->render_spec(&direction, &flat_time, nullptr, &canvas, nullptr));
        // Both panes draw onto the same canvas. With direction 0, the spectrogram's time axis and
        // the profile's power axis both belong on the left, so the empty left strip shows that
        // both flat axes were left out.
        EXPECT_NO_THROW(layer->render_psd(&direction, &flat_time, nullptr, &canvas, nullptr));
    }
    EXPECT_EQ(cv::countNonZero(canvas(cv::Rect(0, 0, 40, 200)).clone().reshape(1)), 0) << "no time axis";
    // The frequency labels still appear in the bottom band, so only the flat axes are dropped.
    EXPECT_GT(cv::countNonZero(canvas(cv::Rect(60, 270, 340, 30)).clone().reshape(1)), 200) << "frequency axis";
    EXPECT_EQ(log.text(), "");
}

TEST_F(AxesLayerTest, TheFontComesFromTheConfigurationAndABadOneKeepsThePrevious) {
    // This layer is built without reload_config, unlike the fixture's layer.
    AxesLayer fresh;
    cv::Mat canvas(300, 400, CV_8UC4, cv::Scalar::all(0));
    const int direction = 0;
    fresh.render_spec(&direction, &view, nullptr, &canvas, nullptr);
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0) << "nothing before the first reload";

    // A font size of 17.7 becomes a font height of 17 after truncation.
    Config::update([](ConfigStruct &config) { config.imgui_font_size = 17.7f; });
    fresh.reload_config((dir / "a.yaml").string());
    const auto first = fresh.dims();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->font_height, 17) << "the configured font size, truncated";
    // Only the size was changed, so the font path resolves to the default font in the share
    // directory.
    EXPECT_EQ(first->axisFontPath, (get_share_dir() / DEFAULT_FONT).string());
    EXPECT_FALSE(std::filesystem::exists(dir / "a.yaml")) << "the layer never writes a settings file";

    // Pointing the font at a file that does not exist makes the next reload throw.
    Config::update([](ConfigStruct &config) { config.imgui_font = "missing.ttf"; });
    try {
        fresh.reload_config("b.yaml");
        FAIL() << "a missing font must throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "axisFontPath must exist!");
    }
    // After the failed reload, dims() still compares equal to the font loaded by the first reload.
    EXPECT_EQ(fresh.dims(), first);
}

// The canvases laid over a dark pane, shown side by side as textures in a real window.
class AxesLayerWindowTest : public AxesLayerTest {
protected:
    test::TempDir gui_share;
    // The harness loads its fonts from a fresh temporary share directory.
    test::GuiHarness harness{"client", test::program_font_settings(gui_share.path())};

    // Each pane is uploaded as a GL texture and drawn in two columns at x = 10 + (i % 2) * 395 and
    // y = 10 + (i / 2) * 295; pane 3, for example, lands at (405, 305). The textures are deleted
    // once the frame is captured.
    cv::Mat show(const std::vector<cv::Mat> &panes) {
        std::vector<unsigned int> textures(panes.size(), 0);
        for (size_t i = 0; i < panes.size(); ++i) {
            mat_to_texture(panes[i], textures[i]);
        }
        cv::Mat shot = harness.capture([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(800, 600));
            ImGui::Begin("axes", nullptr, ImGuiWindowFlags_NoDecoration);
            for (size_t i = 0; i < panes.size(); ++i) {
                ImGui::SetCursorPos(
                    ImVec2(static_cast<float>(10 + (i % 2) * 395), static_cast<float>(10 + (i / 2) * 295)));
                // ImGui takes the GL texture name as an ImTextureID, so it is widened through
                // intptr_t first.
                ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(textures[i])),
                             ImVec2(static_cast<float>(panes[i].cols), static_cast<float>(panes[i].rows)));
            }
            ImGui::End();
        });
        glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
        return shot;
    }

    // A dark blue pane with the canvas laid over it where the canvas is not zero.
    static cv::Mat pane(const cv::Mat &canvas) {
        // In RGBA order this fill is red 20, green 30, blue 90, with full alpha.
        cv::Mat out(canvas.size(), CV_8UC4, cv::Scalar(20, 30, 90, 255));
        cv::Mat mask;
        // The grey mask ignores alpha, so only canvas pixels with some colour are copied over the
        // blue.
        cv::cvtColor(canvas, mask, cv::COLOR_RGBA2GRAY);
        canvas.copyTo(out, mask);
        return out;
    }
};

TEST_F(AxesLayerWindowTest, AxesForEveryTimeDirectionOnScreen) {
    const cv::Vec3b background(90, 30, 20); // the pane colour as blue, green, red
    // Each group shows four spectrogram directions, 0..3 and then 4..7, in one screenshot.
    for (int group = 0; group < 2; ++group) {
        std::vector<cv::Mat> panes;
        for (int direction = group * 4; direction < group * 4 + 4; ++direction) {
            cv::Mat canvas(280, 380, CV_8UC4, cv::Scalar::all(0));
            layer->render_spec(&direction, &view, nullptr, &canvas, nullptr);
            panes.push_back(pane(canvas));
        }
        const cv::Mat shot = show(panes);
        test::GuiHarness::save_screenshot(shot, "axes_spec_directions_" + std::to_string(group * 4) + "_to_" +
                                                    std::to_string(group * 4 + 3));
        for (int i = 0; i < 4; ++i) {
            // The corner matches the layout in show(). The 380 by 280 canvases put the bottom
            // labels at y 250..280 within each pane.
            const cv::Point corner(10 + (i % 2) * 395, 10 + (i / 2) * 295);
            EXPECT_GT(
                test::count_pixels_unlike(shot, cv::Rect(corner + cv::Point(0, 0), cv::Size(40, 240)), background, 40),
                100)
                << "left labels of pane " << i;
            EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(corner + cv::Point(60, 250), cv::Size(300, 30)),
                                                background, 40),
                      100)
                << "bottom labels of pane " << i;
            // The middle of each pane uses a tolerance of 8 instead of 40, so even faint drawing
            // there fails the test.
            EXPECT_EQ(test::count_pixels_unlike(shot, cv::Rect(corner + cv::Point(150, 60), cv::Size(200, 150)),
                                                background, 8),
                      0)
                << "the middle of pane " << i;
        }
    }
    std::vector<cv::Mat> psds;
    // Direction 0 has time vertical and direction 1 has time horizontal, which covers both profile
    // layouts.
    for (int direction : {0, 1}) {
        cv::Mat canvas(280, 380, CV_8UC4, cv::Scalar::all(0));
        layer->render_psd(&direction, &view, nullptr, &canvas, nullptr);
        psds.push_back(pane(canvas));
    }
    const cv::Mat shot = show(psds);
    test::GuiHarness::save_screenshot(shot, "axes_psd_vertical_and_horizontal");
    // These two rectangles are the left strip of pane 0 and the bottom band of pane 1, which
    // starts at x 405.
    EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(10, 10, 40, 240), background, 40), 100);
    // The bottom band starts at y 260: y 10 plus 250 within a 280-high pane.
    EXPECT_GT(test::count_pixels_unlike(shot, cv::Rect(405, 260, 370, 30), background, 40), 100);
}

} // namespace
} // namespace zelvane
