// The single-candidate layer of tag pictures: the candidate's box with the colour file's width and colours, and a
// candidate outside the view.
#include "zelvane/client/frontend/overlays/single_candidate_tag_layer.h"

#include "zelvane/client/frontend/tag_fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

// Unlike the candidate layer, this layer gets no queue and is not reloaded in SetUp, so each test
// chooses which files exist first.
class SingleCandidateTagLayerTest : public test::TagConfigFixture {
protected:
    void SetUp() override {
        TagConfigFixture::SetUp();
        layer_ = std::make_unique<SingleCandidateTagLayer>();
    }
    void draw(int direction = 0) {
        canvas = cv::Mat(400, 400, CV_8UC4, cv::Scalar::all(0));
        layer_->render_spec(&direction, &view, nullptr, &canvas, nullptr);
    }
    // This layer reads the shared colour file. Its own path is only passed to reload_config, and
    // no file is created there.
    std::filesystem::path colour_file = dir / "com.zelvane.tag_bbox.yaml";
    std::string own = (dir / "com.zelvane.single_candidate_tag.yaml").string();
    std::unique_ptr<SingleCandidateTagLayer> layer_;
    PortalBounds view{0, 400, 0, 400, -10, 40};
    cv::Mat canvas;
};

TEST_F(SingleCandidateTagLayerTest, TheCandidateIsDrawnWithTheColourFilesWidthAndColour) {
    // Both the width and the colours come from the shared colour file.
    test::write_file_bytes(colour_file, "linewidth: 6\ncolors:\n  - {id: 2, red: 1, green: 0, blue: 1}\n");
    layer_->reload_config(own);
    EXPECT_EQ(layer_->linewidth(), 6);
    draw();
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0) << "no candidate yet";
    layer_->set_candidate(test::make_test_candidate({100, 200, 100, 300, 0, 0}, 2));
    draw();
    // Colour (1, 0, 1) for label 2 becomes (255, 0, 255) with zero alpha on the canvas.
    EXPECT_EQ(test::pixel(canvas, 100, 150), cv::Vec4b(255, 0, 255, 0));
    // The pixel 3 px left of the edge at x 100 is still lit, because the line is six pixels wide.
    EXPECT_EQ(test::pixel(canvas, 97, 150), cv::Vec4b(255, 0, 255, 0)) << "six pixels wide";
    EXPECT_EQ(test::drawn_in(canvas, {110, 110, 180, 80}), 0);
    EXPECT_FALSE(std::filesystem::exists(own)) << "the layer has no file of its own";
}

TEST_F(SingleCandidateTagLayerTest, ACandidateOutsideTheViewIsNotDrawnAndWarns) {
    layer_->reload_config(own);
    // Time 500..600 lies beyond the view's 0..400.
    layer_->set_candidate(test::make_test_candidate({500, 600, 100, 300, 0, 0}, 2));
    test::LogCapture log({"SingleCandidateTagBbox"});
    draw();
    EXPECT_EQ(log.count("warning", "Tag is not in the bounds"), 1);
    EXPECT_EQ(cv::countNonZero(canvas.reshape(1)), 0);
}

TEST_F(SingleCandidateTagLayerTest, MissingAndFaultyColourFilesGiveTheDefaults) {
    // A file with a width and an empty colour list is accepted, and its width of 6 is used.
    test::write_file_bytes(colour_file, "linewidth: 6\ncolors: []\n");
    layer_->reload_config(own);
    ASSERT_EQ(layer_->linewidth(), 6);
    std::filesystem::remove(colour_file);
    {
        test::LogCapture log({"SingleCandidateTagBbox"});
        layer_->reload_config(own);
        EXPECT_EQ(log.count("info", "Tag bbox config file not found: " + colour_file.string()), 1);
        // Once the colour file is gone, the reload sets the width back to 2 instead of keeping 6.
        EXPECT_EQ(layer_->linewidth(), 2) << "the default width goes with the default colours";
        EXPECT_EQ(layer_->colors().drawing_colors().size(), 6u);
    }
    // This file has an empty colour list but no linewidth. It is rejected with an error, and the
    // defaults are kept.
    test::write_file_bytes(colour_file, "colors: []\n");
    test::LogCapture log({"SingleCandidateTagBbox"});
    layer_->reload_config(own);
    EXPECT_EQ(log.count("error", "Failed to load tag bbox colors: "), 1);
    EXPECT_EQ(layer_->linewidth(), 2);
    layer_->set_candidate(test::make_test_candidate({100, 200, 100, 300, 0, 0}, 4));
    draw();
    // Label 4 is drawn in its default colour, which is not transparent black.
    EXPECT_EQ(test::pixel(canvas, 100, 150), test::as_pixel(layer_->colors().drawing_color(4)));
    EXPECT_NE(test::pixel(canvas, 100, 150), cv::Vec4b(0, 0, 0, 0));
}

} // namespace
} // namespace zelvane
