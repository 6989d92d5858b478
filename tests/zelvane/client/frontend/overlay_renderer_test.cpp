// The overlay renderer: its overlays and their defaults, composition of layer and tool canvases over the coloured
// view, the preview of a drag on both panes and its single commit, edit mode, and candidates sent by the tagging tool.
#include "zelvane/client/frontend/overlay_renderer.h"

#include "zelvane/client/frontend/renderer_fixtures.h"

#include "zelvane/client/frontend/view/preview_transform.h"
#include "zelvane_plugins/mouse_state.h"

#include "support/gui_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zelvane/client/frontend/iq_proc_handler.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgproc.hpp>

#include <filesystem>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

// A layer that writes one colour into one pixel of either pane, to see how canvases are laid over the image.
class DotLayer : public zelvane_plugins::OverlayIface {
public:
    // Keeps the id as a pointer without copying it, so the string passed in must outlive the
    // layer; the tests pass literals.
    DotLayer(const char *id, cv::Vec4b color) : id_(id), color_(color) {}
    const char *get_id() override { return id_; }
    bool is_tool() override { return false; }
    const char *get_name() override { return "Dot"; }
    const char *get_description() override { return "A dot"; }
    // Records the bounds this pass was given, so a test can tell whether layers saw the committed
    // view or the tentative bounds of a preview. The canvas must be CV_8UC4 and at least 6 by 6
    // pixels for the write below.
    void render_spec(const int *, const PortalBounds *bounds, MouseState *, cv::Mat *canvas, PortalBounds *) override {
        seen_bounds = *bounds;
        canvas->at<cv::Vec4b>(5, 5) = color_;
    }
    // Writes at (6, 6) rather than (5, 5), so each pane's dot has its own pixel. Leaves
    // seen_bounds alone, so only the spectrogram pass updates it.
    void render_psd(const int *, const PortalBounds *, MouseState *, cv::Mat *canvas, PortalBounds *) override {
        canvas->at<cv::Vec4b>(6, 6) = color_;
    }
    // Bounds from the most recent render_spec call; it keeps its default until the layer is drawn
    // once.
    PortalBounds seen_bounds;

private:
    const char *id_;
    cv::Vec4b color_;
};

class OverlayRendererTest : public test::ConfigFixture {
protected:
    void SetUp() override {
        // The base SetUp runs first, so the loggers and the configuration singleton exist before
        // the renderer is built and reloads its configuration.
        test::ConfigFixture::SetUp();
        test::ensure_renderer_loggers();
        backend = std::make_shared<test::FolderBackend>();
        renderer = std::make_unique<OverlayRenderer>(backend, collection, nullptr);
        // The first test expects the overlay settings folder under the share path to exist after
        // this call, and the second expects a filesystem_error from it when that folder cannot be
        // made.
        renderer->reload_config();
    }

    // One frame as a portal draws it: both passes with the same out-record.
    void frame(const std::shared_ptr<DisplayArea> &area, MouseState *mouse, PortalBounds &out) {
        renderer->render(area, mouse, &out);
        renderer->render_psd(area, mouse, &out);
    }

    std::shared_ptr<test::FolderBackend> backend;
    // Its basename is part of the renderer's logger name and becomes the collect_id of queued
    // candidates.
    std::shared_ptr<ZelCollection> collection = test::unlisted_collection("00112233445566778899aabbccddeeff");
    std::unique_ptr<OverlayRenderer> renderer;
    // Order is time min/max, frequency min/max, power min/max: 0..300 s, 1000..1400 Hz, -10..40
    // dB.
    PortalBounds view{0, 300, 1000, 1400, -10, 40};
};

TEST_F(OverlayRendererTest, ANewRendererHasItsOverlaysInIdOrderWithZoomInActiveAndTheLayersShown) {
    std::vector<std::string> ids;
    // The overlays come back in id order, which the expected list below relies on.
    for (const auto &[id, overlay] : renderer->get_overlays()) {
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"com.zelvane.axes", "com.zelvane.candidate_tags", "com.zelvane.manual_tag",
                                             "com.zelvane.pan", "com.zelvane.tag_bbox", "com.zelvane.zoom_in",
                                             "com.zelvane.zoom_out"}));
    EXPECT_EQ(renderer->get_active_tool(), "com.zelvane.zoom_in");
    EXPECT_EQ(renderer->get_visible_layers(),
              (std::map<std::string, bool>{
                  {"com.zelvane.axes", true}, {"com.zelvane.candidate_tags", true}, {"com.zelvane.tag_bbox", true}}));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(Config::config_struct()->share_path) / "plugins" /
                                              "explorer" / "overlay" / "config"));
}

TEST_F(OverlayRendererTest, ASettingsFolderThatCannotBeMadeIsRaised) {
    const auto share_path = std::filesystem::path(Config::config_struct()->share_path);
    std::filesystem::remove_all(share_path / "plugins");
    // A plain file in place of the plugins folder makes the folder creation under it fail.
    test::write_file_bytes(share_path / "plugins", "a file where the folder belongs");
    try {
        renderer->reload_config();
        FAIL() << "no error";
    } catch (const std::filesystem::filesystem_error &e) {
        // The error must name the failing call, so a message without create_directories fails the
        // test.
        EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
    }
}

TEST_F(OverlayRendererTest, UnknownToolsAndLayersAreLoggedAndChangeNothing) {
    // Captures only the renderer's logger, whose name joins "OverlayRenderer_", the backend name
    // and the collection basename.
    test::LogCapture log({"OverlayRenderer_" + backend->get_name() + collection->basename()});
    // Pan is a tool, not a layer, so asking for its visibility counts as an unknown layer.
    EXPECT_FALSE(renderer->is_layer_visible("com.zelvane.pan"));
    renderer->set_layer_visible("com.zelvane.zoom_in", true);
    renderer->set_active_tool("com.example.nothing");
    EXPECT_EQ(log.count("debug", "Unknown layer: com.zelvane.pan"), 1);
    EXPECT_EQ(log.count("debug", "Unknown layer: com.zelvane.zoom_in"), 1);
    EXPECT_EQ(log.count("debug", "Unknown tool: com.example.nothing"), 1);
    EXPECT_EQ(renderer->get_active_tool(), "com.zelvane.zoom_in");
    // Trying to show a tool as a layer must not add it to the layer map.
    EXPECT_EQ(renderer->get_visible_layers().count("com.zelvane.zoom_in"), 0u);

    renderer->set_active_tool("com.zelvane.pan");
    EXPECT_EQ(renderer->get_active_tool(), "com.zelvane.pan");
    // Pan keeps its selection when a knob changes.
    EXPECT_FALSE(renderer->active_tool_exits_on_knob_change());
}

TEST_F(OverlayRendererTest, NonZeroCanvasChannelsReplaceTheImagesAndZeroChannelsLeaveIt) {
    renderer->set_layer_visible("com.zelvane.axes", false);
    // Only channel 2 is non-zero, so the dot should replace channel 2 of one pixel and leave
    // channels 0, 1 and 3 of the image as they were.
    auto dot = std::make_shared<DotLayer>("com.example.dot", cv::Vec4b(0, 0, 200, 0));
    renderer->add_overlay(dot);
    // An added overlay starts hidden and only draws once it is shown.
    EXPECT_FALSE(renderer->is_layer_visible("com.example.dot"));
    renderer->set_layer_visible("com.example.dot", true);

    // Size is width 64 by height 32, so the spectrogram image checked below is 64 columns by 32
    // rows.
    auto area = test::gradient_area({64, 32}, view);
    PortalBounds out(view);
    frame(area, nullptr, out);
    // Cloned, because the renderer's image is redrawn by the next frame.
    const cv::Mat spec = renderer->get_spec_image()->clone();
    const cv::Mat psd = renderer->get_psd_image()->clone();
    ASSERT_EQ(spec.size(), cv::Size(64, 32));
    ASSERT_EQ(spec.type(), CV_8UC4);

    // Drawn without the layer, the same view gives the image underneath.
    renderer->set_layer_visible("com.example.dot", false);
    // Marks the area as changed, so the second frame redraws it instead of keeping the image that
    // had the dot.
    area->content_dirty = area->color_dirty = true;
    frame(area, nullptr, out);
    const cv::Vec4b under = renderer->get_spec_image()->at<cv::Vec4b>(5, 5);
    const cv::Vec4b under_psd = renderer->get_psd_image()->at<cv::Vec4b>(6, 6);
    // Expected pixel: the underlying image's channels 0, 1 and 3, with channel 2 set to 200 by the
    // dot.
    EXPECT_EQ(spec.at<cv::Vec4b>(5, 5), cv::Vec4b(under[0], under[1], 200, under[3]));
    EXPECT_EQ(psd.at<cv::Vec4b>(6, 6), cv::Vec4b(under_psd[0], under_psd[1], 200, under_psd[3]));
    // A pixel the dot does not touch is the same with or without the layer.
    EXPECT_EQ(spec.at<cv::Vec4b>(5, 6), renderer->get_spec_image()->at<cv::Vec4b>(5, 6));
    EXPECT_TRUE(dot->seen_bounds.identical(view));
    EXPECT_TRUE(out.identical(view)) << "layers never move the view";
}

TEST_F(OverlayRendererTest, APanDragIsPreviewedOnBothPanesAndCommittedOnceOnRelease) {
    renderer->set_layer_visible("com.zelvane.axes", false);
    // Only alpha is non-zero; the layer is there to record the bounds it is given during the
    // preview.
    auto dot = std::make_shared<DotLayer>("com.example.dot", cv::Vec4b(0, 0, 0, 1));
    renderer->add_overlay(dot);
    renderer->set_layer_visible("com.example.dot", true);
    renderer->set_active_tool("com.zelvane.pan");
    auto area = test::gradient_area({400, 300}, view);
    PortalBounds out(view);
    // A frame without a mouse gives the unwarped image the preview is compared against.
    frame(area, nullptr, out);
    const cv::Mat still = renderer->get_spec_image()->clone();

    MouseState mouse;
    // Pressed at x 100 and held at x 200 over a 400 by 300 image: a drag of a quarter of the
    // width.
    test::drag(mouse, {100, 100}, {200, 100}, false);
    // Two held frames check that a preview neither commits nor builds up from frame to frame.
    for (int i = 0; i < 2; ++i) {
        renderer->render(area, &mouse, &out);
        EXPECT_TRUE(out.identical(view)) << "nothing is committed while the button is held";
        EXPECT_EQ(renderer->get_preview_state(), 1);
        EXPECT_GT(cv::norm(still, *renderer->get_spec_image(), cv::NORM_INF), 0.0) << "the image is warped";
        // Layers follow the tentative bounds: a quarter of the width to the right moves frequency down by 100 Hz.
        EXPECT_TRUE(test::bounds_near(dot->seen_bounds, {0, 300, 900, 1300, -10, 40}));
        // The PSD pass runs without a mouse and must keep the preview state it finds.
        renderer->render_psd(area, nullptr, &out);
    }
    // The pan moves content right by a quarter: column 150 now shows what column 50 showed.
    EXPECT_EQ(renderer->get_spec_image()->at<cv::Vec4b>(150, 150)[0], still.at<cv::Vec4b>(150, 50)[0]);

    // Same drag, now released in this frame, so the preview should be committed into out.
    test::drag(mouse, {100, 100}, {200, 100}, true);
    renderer->render(area, &mouse, &out);
    // The committed bounds equal the tentative bounds the layer saw while the button was held.
    EXPECT_TRUE(test::bounds_near(out, {0, 300, 900, 1300, -10, 40}));
    EXPECT_EQ(renderer->get_preview_state(), 0);
}

TEST_F(OverlayRendererTest, AReleaseWithoutChangeEndsThePreview) {
    renderer->set_active_tool("com.zelvane.pan");
    auto area = test::gradient_area({400, 300}, view);
    PortalBounds out(view);
    MouseState mouse;
    test::drag(mouse, {100, 100}, {200, 100}, false);
    renderer->render(area, &mouse, &out);
    ASSERT_EQ(renderer->get_preview_state(), 1);
    // Released where it was pressed: the drag has length zero.
    test::drag(mouse, {100, 100}, {100, 100}, true);
    renderer->render(area, &mouse, &out);
    EXPECT_EQ(renderer->get_preview_state(), 0);
    EXPECT_TRUE(out.identical(view));
}

TEST_F(OverlayRendererTest, TheTaggingToolQueuesACandidateOfThisViewAndEditModeHidesTheTool) {
    renderer->set_active_tool("com.zelvane.manual_tag");
    auto area = test::gradient_area({400, 300}, view);
    PortalBounds out(view);
    MouseState mouse;
    // Worked numbers: x 100..200 of 400 px over 1000..1400 Hz gives 1100..1200 Hz; y 150..225 of
    // 300 px over 0..300 s gives 150..225 s; power keeps the whole -10..40 dB.
    test::drag(mouse, {100, 150}, {200, 225}, true);
    frame(area, &mouse, out);
    auto &queue = renderer->get_candidate_tag_queue();
    ASSERT_EQ(queue.candidates.size(), 1u);
    const auto &candidate = *queue.candidates[0];
    // Each candidate gets a fresh UUID as its id.
    EXPECT_TRUE(is_uuid_text(candidate.uuid)) << candidate.uuid;
    EXPECT_EQ(candidate.backend_name, backend->get_name());
    EXPECT_EQ(candidate.collect_id, collection->basename());
    EXPECT_TRUE(candidate.view_bounds.identical(view));
    EXPECT_TRUE(test::bounds_near(candidate.tag_bounds, {150, 225, 1100, 1200, -10, 40}, 1e-6));
    EXPECT_EQ(candidate.image.size(), cv::Size(400, 300));
    // The test backend is a folder backend, so the candidate has no user name.
    EXPECT_EQ(candidate.username, "") << "no public backend, no user";
    EXPECT_TRUE(out.identical(view));

    // Turning on edit mode in the queue changes the name the renderer reports for its active tool.
    queue.edit_mode = true;
    EXPECT_EQ(renderer->get_active_tool(), "Edit Tags");
    test::drag(mouse, {10, 10}, {300, 200}, true);
    frame(area, &mouse, out);
    // A full drag in edit mode must not queue a second candidate.
    EXPECT_EQ(queue.candidates.size(), 1u) << "the tool is not drawn while candidates are edited";

    // With no candidates left, the next frame leaves edit mode and gives the tagging tool back.
    queue.candidates.clear();
    frame(area, nullptr, out);
    EXPECT_FALSE(queue.edit_mode);
    EXPECT_EQ(renderer->get_active_tool(), "com.zelvane.manual_tag");
}

TEST_F(OverlayRendererTest, EdgeHitsRecordTheClockForKnownEdgesOnly) {
    const double before = OverlayRenderer::clock_seconds();
    // An edge that was never hit reports a time more than 2 s before now.
    EXPECT_LT(renderer->get_edge_hit_time(3), before - 2.0);
    renderer->mark_edge_hit(3);
    renderer->mark_edge_hit(6);
    // Edge 6 and edge -1 must be ignored without failing; the check below shows edge 2 is still
    // unhit.
    renderer->mark_edge_hit(-1);
    EXPECT_GE(renderer->get_edge_hit_time(3), before);
    EXPECT_LT(renderer->get_edge_hit_time(2), before - 2.0);
}

// Each transform is a 2 by 3 affine matrix that takes a point of the current image to where it
// lands in the image of the tentative bounds.
TEST(PreviewTransform, MapsTheTentativeRectangleOntoTheWholeImage) {
    const PortalBounds current{0, 100, 0, 1000, 0, 50};
    const cv::Size size(200, 100);
    struct Case {
        const char *name;
        bool psd;
        int direction;
        PortalBounds tentative;
        cv::Point2d from; // this image point of the current image...
        cv::Point2d to;   // ...lands here
    };
    const Case cases[] = {
        // Frequency across (200 px for 1000 Hz), time down (100 px for 100 s).
        {"zoom into the right half", false, 0, {0, 100, 500, 1000, 0, 50}, {100, 0}, {0, 0}},
        {"pan down by 10 s", false, 0, {10, 110, 0, 1000, 0, 50}, {0, 10}, {0, 0}},
        {"time descending: later start is lower", false, 2, {0, 90, 0, 1000, 0, 50}, {0, 10}, {0, 0}},
        {"frequency descending", false, 4, {0, 100, 0, 500, 0, 50}, {100, 0}, {0, 0}},
        {"time across", false, 1, {50, 100, 0, 1000, 0, 50}, {100, 0}, {0, 0}},
        // Power grows upwards: a range of 0..25 dB fills the lower half, which moves to the top.
        {"PSD: lower power half", true, 0, {0, 100, 0, 1000, 0, 25}, {0, 50}, {0, 0}},
        {"PSD time across: power to the right", true, 1, {0, 100, 0, 1000, 25, 50}, {100, 0}, {0, 0}},
    };
    for (const Case &c : cases) {
        const cv::Mat m = c.psd ? psd_preview_transform(current, c.tentative, c.direction, size)
                                : spec_preview_transform(current, c.tentative, c.direction, size);
        ASSERT_EQ(m.size(), cv::Size(3, 2)) << c.name;
        // Applies the affine matrix by hand: x' = m00 x + m01 y + m02 and y' = m10 x + m11 y +
        // m12.
        const double x = m.at<double>(0, 0) * c.from.x + m.at<double>(0, 1) * c.from.y + m.at<double>(0, 2);
        const double y = m.at<double>(1, 0) * c.from.x + m.at<double>(1, 1) * c.from.y + m.at<double>(1, 2);
        EXPECT_NEAR(x, c.to.x, 1e-9) << c.name;
        EXPECT_NEAR(y, c.to.y, 1e-9) << c.name;
    }
    // An empty range keeps its axis as it is instead of dividing by zero.
    const cv::Mat flat = spec_preview_transform({0, 0, 0, 1000, 0, 50}, current, 0, size);
    EXPECT_EQ(flat.at<double>(1, 1), 1.0);
    EXPECT_EQ(flat.at<double>(1, 2), 0.0);
}

// The renderer's window in a real GUI frame, over views of real collections.
class OverlayRendererWindowTest : public test::ConfigFixture {
protected:
    // Tears down in reverse order of creation: the GUI harness first, then the view whose renderer
    // it draws, and only then the configuration singleton.
    void TearDown() override {
        harness.reset();
        view.reset();
        test::ConfigFixture::TearDown();
    }
    // The flag picks a collection with or without IQ data; without it the renderer has no
    // processing handler.
    void open(bool iq) {
        view = std::make_unique<test::TaggedView>(dir.path() / "data", iq);
        // Gives a view of the whole collection, 320 by 160 pixels.
        area = view->whole_view({320, 160});
    }
    // A fixed window position and size keep the saved screenshots comparable. A null mouse and
    // out-record draw a frame without a tool acting.
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(ImVec2(780, 400));
        view->renderer->render(area, nullptr, nullptr);
        view->renderer->render_psd(area, nullptr, nullptr);
    }

    // Its own share directory for the fonts the GUI harness writes.
    test::TempDir gui_share;
    std::unique_ptr<test::TaggedView> view;
    std::shared_ptr<DisplayArea> area;
    std::unique_ptr<test::GuiHarness> harness;
};

TEST_F(OverlayRendererWindowTest, StartingWithNoCandidateSelectedSaysSoAndRequestsNothing) {
    open(true);
    ASSERT_TRUE(view->renderer->has_iq());
    IQProcHandler *iq = view->renderer->get_iq_handler();
    ASSERT_NE(iq, nullptr);
    auto candidate = view->draw_box(area, {40, 40}, {120, 100});
    ASSERT_NE(candidate, nullptr);
    // Deselecting the only candidate makes the demodulation request find no selected tag.
    candidate->selected = false;

    harness = std::make_unique<test::GuiHarness>("client", test::program_font_settings(gui_share.path()));
    harness->frame([this] { draw(); });
    EXPECT_NE(ImGui::FindWindowByName("Candidate Tags"), nullptr);
    view->renderer->start_demodulation(iq->get_proc_name(0));
    harness->frame([this] { draw(); });
    const cv::Mat shot = harness->capture([this] { draw(); });
    test::GuiHarness::save_screenshot(shot, "renderer_no_tag_selected");
    ImGuiWindow *popup = ImGui::FindWindowByName("No Tag Selected");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->Active) << "the message stays until it is closed";
    // The handler stays IDLE, so the missing selection stopped the request before it reached
    // processing.
    EXPECT_EQ(iq->get_status().state, IQProcHandler::IDLE) << "nothing was requested";
}

// A box without width or height is named for what it is; it used to be reported as a shortage of memory.
TEST_F(OverlayRendererWindowTest, AZeroSizeRegionSaysItIsEmptyAndRequestsNothing) {
    open(true);
    IQProcHandler *iq = view->renderer->get_iq_handler();
    ASSERT_NE(iq, nullptr);
    auto candidate = view->draw_box(area, {40, 40}, {120, 100});
    ASSERT_NE(candidate, nullptr);
    harness = std::make_unique<test::GuiHarness>("client", test::program_font_settings(gui_share.path()));
    // The bounds of the drawn box; each case below flattens a copy of them.
    const PortalBounds drawn(candidate->tag_bounds);
    struct Case {
        const char *what;
        bool flat_time;
        bool flat_frequency;
    };
    for (const Case &c :
         {Case{"no duration", true, false}, Case{"no bandwidth", false, true}, Case{"a point", true, true}}) {
        PortalBounds flat(drawn);
        if (c.flat_time) {
            // A time range of zero length: start and end are the same value.
            flat.time.max = flat.time.min;
        }
        if (c.flat_frequency) {
            flat.freq.max = flat.freq.min;
        }
        candidate->tag_bounds = flat;
        candidate->selected = true;
        view->renderer->start_demodulation(iq->get_proc_name(0));
        harness->frame([this] { draw(); });
        harness->frame([this] { draw(); });
        ImGuiWindow *popup = ImGui::FindWindowByName("Empty Region");
        ASSERT_NE(popup, nullptr) << c.what;
        EXPECT_TRUE(popup->Active) << c.what;
        const ImGuiWindow *memory = ImGui::FindWindowByName("Not Enough Memory");
        // The memory message may exist from an earlier frame, but it must not be showing.
        EXPECT_TRUE(memory == nullptr || !memory->Active) << c.what;
        EXPECT_EQ(iq->get_status().state, IQProcHandler::IDLE) << c.what;
    }
    const cv::Mat shot = harness->capture([this] { draw(); });
    test::GuiHarness::save_screenshot(shot, "renderer_empty_region");
}

TEST_F(OverlayRendererWindowTest, StartingWithACandidateSelectedProcessesItsBoundsAndShowsTheStatus) {
    open(true);
    IQProcHandler *iq = view->renderer->get_iq_handler();
    ASSERT_NE(iq, nullptr);
    auto first = view->draw_box(area, {10, 10}, {20, 20});
    auto second = view->draw_box(area, {40, 40}, {120, 100});
    ASSERT_NE(second, nullptr);
    // Only the second box stays selected, so its bounds are the ones sent for processing.
    first->selected = false;

    harness = std::make_unique<test::GuiHarness>("client", test::program_font_settings(gui_share.path()));
    harness->frame([this] { draw(); });
    // As the window's button does it: inside the window, beside its controls.
    harness->frame([&] {
        draw();
        ImGui::Begin("Candidate Tags");
        view->renderer->start_demodulation(iq->get_proc_name(0));
        ImGui::End();
    });
    const IQProcHandler::Status status = iq->wait_until_settled(20000);
    // Any state but IDLE after waiting shows that the request reached the handler.
    EXPECT_NE(status.state, IQProcHandler::IDLE) << "the request was made";
    harness->frame([this] { draw(); });
    const cv::Mat shot = harness->capture([this] { draw(); });
    test::GuiHarness::save_screenshot(shot, "renderer_processing_raw_data");
    ImGuiWindow *popup = ImGui::FindWindowByName("Processing Raw Data");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->Active);
    // With a selected candidate, the "No Tag Selected" window is never created.
    EXPECT_EQ(ImGui::FindWindowByName("No Tag Selected"), nullptr);
}

TEST_F(OverlayRendererWindowTest, ACollectionWithoutIQHasNoProcessingHandler) {
    open(false);
    // Without IQ data, has_iq is false and the renderer gives back a null handler.
    EXPECT_FALSE(view->renderer->has_iq());
    EXPECT_EQ(view->renderer->get_iq_handler(), nullptr);
}

} // namespace
} // namespace zelvane
