// Tick sets by nice numbers: steps and ends for both directions, the boundaries of the mantissas, short and
// degenerate axes, fitting the tick count to the labels, and drawing along the edges.
#include "zelvane/client/frontend/view/heckbert.h"

#include "zelvane/client/frontend/overlay_fixtures.h"
#include "zelvane/client/frontend/view/tick_dimens.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zelvane {
namespace {

class HeckbertTest : public test::ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        // The shared tick style uses the default font from the share directory and draws in opaque
        // white.
        dims = std::make_shared<TickDimens>(13, 10, 2, 5, 1, 5, (get_share_dir() / DEFAULT_FONT).string(),
                                            cv::Scalar(255, 255, 255, 255), -1, 8);
    }
    std::shared_ptr<TickDimens> dims;
};

TEST_F(HeckbertTest, StepsAndEndsFollowTheWishedCountInEitherDirection) {
    struct Case {
        double start;
        double end;
        int64_t n;
        double step;
        double first;
        double last;
    };
    // With a wish of 3 ticks, 0..5 gets step 2, so the last tick rounds up past 5 to 6. With 4
    // ticks, -40..10 gets step 20 and ends at -40 and 20, both multiples of the step that enclose
    // the range.
    const Case cases[] = {
        {0, 10, 3, 5, 0, 10},      {0, 10, 11, 1, 0, 10},
        {10, 0, 3, -5, 10, 0},     {0, 2, 3, 1, 0, 2}, // a range of exactly 2 x 10^e uses the factor 2
        {0, 5, 3, 2, 0, 6},                            // of exactly 5 x 10^e the factor 5 (raw 2.5 rounds to 2)
        {0.3, 9.7, 3, 5, 0, 10},   {1420.0, 1421.0, 6, 0.2, 1420.0, 1421.0},
        {-40, 10, 4, 20, -40, 20}, {0, 100, 2, 100, 0, 100},
    };
    for (const Case &c : cases) {
        const Heckbert t(c.start, c.end, 500, c.n, 0, dims);
        EXPECT_NEAR(t.step, c.step, 1e-9) << c.start << ".." << c.end << " n " << c.n;
        EXPECT_NEAR(t.first.value, c.first, 1e-9) << c.start << ".." << c.end;
        EXPECT_NEAR(t.last.value, c.last, 1e-9) << c.start << ".." << c.end;
        // In each case the step equals the nice mantissa times the unit.
        EXPECT_NEAR(t.nice * t.unit, t.step, 1e-12);
    }
}

TEST_F(HeckbertTest, PixelsGrowWithTheTickIndexOnADescendingAxis) {
    // On 10..0 over 500 px the step is -5, so the ticks at 10, 5 and 0 land at 0, 250 and 500 px:
    // pixels still grow with the tick index.
    const Heckbert down(10, 0, 500, 3, 0, dims);
    EXPECT_DOUBLE_EQ(down.value_to_pixel(down.major_tick(0).value), 0.0);
    EXPECT_DOUBLE_EQ(down.value_to_pixel(down.major_tick(1).value), 250.0);
    EXPECT_DOUBLE_EQ(down.value_to_pixel(down.major_tick(2).value), 500.0);
    EXPECT_DOUBLE_EQ(down.minor_value(0), 15.0); // first - step
    EXPECT_DOUBLE_EQ(down.minor_value(1), 14.0); // one unit further down
}

TEST_F(HeckbertTest, AWishBelowTwoTicksStillGivesTwoAndEqualEndsAreRefused) {
    const Heckbert two(0, 10, 500, 2, 0, dims);
    // Wishes of 1, 0 or -3 ticks give the same step and last tick as a wish of two.
    for (int64_t n : {1, 0, -3}) {
        const Heckbert t(0, 10, 500, n, 0, dims);
        EXPECT_EQ(t.step, two.step) << n;
        EXPECT_EQ(t.last.value, two.last.value) << n;
    }
    try {
        // Equal ends throw with exactly this message, and an infinite end throws as well.
        Heckbert(3, 3, 500, 3, 0, dims);
        FAIL() << "equal ends must throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Developer error: start == end");
    }
    EXPECT_THROW(Heckbert(0, std::numeric_limits<double>::infinity(), 500, 3, 0, dims), std::runtime_error);
}

TEST_F(HeckbertTest, AVerticalAxisAsksForOneTickPerTwoLabelHeights) {
    ASSERT_LE(dims->text_size("5").height, 13) << "the text height must be the font height for this case";
    const Heckbert fitted = fit_vertical_ticks(0, 100, 200, 0, dims); // (200 / 13) / 2 = 7 ticks
    // The fitted step must match seven ticks and differ from wishes of 4 and 10, so the count
    // really follows from the label height.
    EXPECT_EQ(fitted.step, Heckbert(0, 100, 200, 7, 0, dims).step);
    EXPECT_NE(fitted.step, Heckbert(0, 100, 200, 4, 0, dims).step);
    EXPECT_NE(fitted.step, Heckbert(0, 100, 200, 10, 0, dims).step);
    EXPECT_NO_THROW(fit_vertical_ticks(0, 100, 20, 0, dims)) << "an axis shorter than four label heights";
}

TEST_F(HeckbertTest, HorizontalLabelsKeepTheWidthOfTwoDigitsApart) {
    // The width of two digits is the gap that each pair of neighbouring labels must keep.
    const int w00 = dims->text_size("00").width;
    int64_t previous_count = 0;
    for (uint64_t pixels : {60u, 150u, 450u, 1000u, 3000u}) {
        const Heckbert t = fit_horizontal_ticks(1420.0, 1421.0, pixels, 0, dims);
        int widest = 0;
        int64_t count = 0;
        // The loop counts the major ticks up to the axis end and finds the widest label among
        // them.
        for (int64_t i = 0; t.value_to_pixel(t.major_tick(i).value) <= static_cast<double>(pixels); ++i) {
            widest = std::max(widest, dims->text_size(t.major_tick(i).label()).width);
            ++count;
        }
        // This is the pixel distance between neighbouring ticks: the step as a share of the value
        // range, times the axis length.
        const double spacing = static_cast<double>(pixels) * t.step / (t.end - t.start);
        // The gap is only checked when there are more than two ticks.
        if (count > 2) {
            EXPECT_GE(spacing - widest, w00) << pixels << " px";
        }
        EXPECT_GE(count, previous_count) << "a wider axis never gets fewer ticks";
        previous_count = count;
    }
    // The widest axis, at 3000 px, must end up with more than five ticks.
    EXPECT_GT(previous_count, 5);
    EXPECT_NO_THROW(fit_horizontal_ticks(0, 1, 1, 0, dims)) << "an axis narrower than one label";
}

TEST_F(HeckbertTest, TicksAreDrawnAlongTheBottomAndLeftEdges) {
    cv::Mat bottom(100, 400, CV_8UC4, cv::Scalar::all(0));
    // With 0..10 over 400 px and 3 ticks the step is 5, and the minor ticks fall every unit, 40 px
    // apart.
    const Heckbert horizontal(0, 10, 400, 3, 0, dims); // ticks at 0, 200 and 400 px
    horizontal.draw_horizontal_axis(bottom, *dims);
    // Row 95 lies within the 10 px major tick rising from the bottom edge, and row 85 lies beyond
    // it.
    EXPECT_EQ(bottom.at<cv::Vec4b>(95, 200), cv::Vec4b(255, 255, 255, 255)) << "major tick at the middle";
    EXPECT_EQ(bottom.at<cv::Vec4b>(85, 200), cv::Vec4b(0, 0, 0, 0)) << "a major tick is 10 px long";
    // Column 40 holds the first minor tick, and rows 97 and 93 bracket its 5 px length.
    EXPECT_EQ(bottom.at<cv::Vec4b>(97, 40), cv::Vec4b(255, 255, 255, 255)) << "minor tick every unit";
    EXPECT_EQ(bottom.at<cv::Vec4b>(93, 40), cv::Vec4b(0, 0, 0, 0)) << "a minor tick is 5 px long";
    EXPECT_GT(cv::countNonZero(bottom(cv::Rect(180, 60, 40, 25)).reshape(1)), 10) << "the label \"5\" above it";
    // The top 50 rows stay blank.
    EXPECT_EQ(cv::countNonZero(bottom(cv::Rect(0, 0, 400, 50)).reshape(1)), 0) << "nothing far from the edge";

    cv::Mat left(400, 100, CV_8UC4, cv::Scalar::all(0));
    const Heckbert vertical(0, 10, 400, 3, 0, dims);
    vertical.draw_vertical_axis(left, *dims);
    // On the left axis, the major tick at row 200 reaches column 5 but not column 14, and the
    // right half stays blank.
    EXPECT_EQ(left.at<cv::Vec4b>(200, 5), cv::Vec4b(255, 255, 255, 255));
    EXPECT_EQ(left.at<cv::Vec4b>(200, 14), cv::Vec4b(0, 0, 0, 0));
    EXPECT_GT(cv::countNonZero(left(cv::Rect(15, 190, 30, 20)).reshape(1)), 10) << "the label beside the tick";
    EXPECT_EQ(cv::countNonZero(left(cv::Rect(50, 0, 50, 400)).reshape(1)), 0);
}

TEST_F(HeckbertTest, FontProblemsAreReportedAndALaterFontDrawsWithTheFirst) {
    struct Case {
        std::string path;
        const char *message;
    };
    // An empty path and a path to a file that does not exist each throw their own message.
    const Case cases[] = {{"", "axisFontPath must not be empty!"},
                          {(dir / "missing.ttf").string(), "axisFontPath must exist!"}};
    for (const Case &c : cases) {
        try {
            TickDimens(13, 10, 2, 5, 1, 5, c.path, cv::Scalar::all(255), -1, 8);
            FAIL() << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Text measured through a second TickDimens built on another font still matches the fixture's
    // sizes.
    const TickDimens other(13, 10, 2, 5, 1, 5, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", cv::Scalar::all(255),
                           -1, 8);
    EXPECT_EQ(other.text_size("iiiiWWWW"), dims->text_size("iiiiWWWW"));
}

// A label is drawn only where it stands wholly on its axis and clear of the labels drawn before (the other axis's):
// neither axis's end labels are cut, and the two axes' labels never meet in their shared corner.
TEST_F(HeckbertTest, LabelsThatWouldLeaveTheirAxisOrMeetTheOtherAxisAreLeftOut) {
    // This is the label box height shared by every label below.
    const int h = dims->text_size("0").height;
    // A bottom-axis label in the lower left corner of a 400 x 400 image, as the other axis drew it.
    const AxisLabel corner{"1420.0", 16, 400 - 5 - 10, dims->text_size("1420.0").width, h};
    // These are the labels of the 21-tick left axis (step 0.5) without its two end ticks, whose
    // boxes would leave the image.
    const std::vector<std::string> halves = {"0.5", "1.0", "1.5", "2.0", "2.5", "3.0", "3.5", "4.0", "4.5",
                                             "5.0", "5.5", "6.0", "6.5", "7.0", "7.5", "8.0", "8.5", "9.0"};
    std::vector<std::string> halves_to_9_5 = halves;
    // Only with the corner label present is 9.5 dropped.
    halves_to_9_5.push_back("9.5");
    struct Case {
        const char *what;
        bool horizontal;
        double start;
        double end;
        int64_t n;
        std::vector<AxisLabel> taken;
        std::vector<std::string> expected;
    } cases[] = {
        // Ticks at 0, 200 and 400 px: the end labels would stick out by half their size.
        {"bottom axis, ends at the image's edges", true, 0, 10, 3, {}, {"5"}},
        {"bottom axis, descending", true, 10, 0, 3, {}, {"5"}},
        {"left axis, ends at the image's edges", false, 0, 10, 3, {}, {"5"}},
        // Ticks every 20 px: the label at 380 px stands clear of the bottom edge, but not of the corner label.
        {"left axis, nothing drawn before", false, 0, 10, 21, {}, halves_to_9_5},
        {"left axis, a bottom label in the corner", false, 0, 10, 21, {corner}, halves},
        {"left axis, a bottom label elsewhere",
         false,
         0,
         10,
         21,
         {{"1420.5", 200, 385, corner.width, h}},
         halves_to_9_5},
    };
    for (const auto &c : cases) {
        const Heckbert ticks(c.start, c.end, 400, c.n, 0, dims);
        // Each axis takes the labels already drawn and returns only those it may draw.
        const std::vector<AxisLabel> labels = c.horizontal ? ticks.horizontal_labels(400, 400, *dims, c.taken)
                                                           : ticks.vertical_labels(400, 400, *dims, c.taken);
        std::vector<std::string> texts;
        for (const AxisLabel &label : labels) {
            texts.push_back(label.text);
            // A box spans x to x + width across and y - height to y down, and it must lie within
            // the 400 x 400 image.
            EXPECT_GE(label.x, 0) << c.what << ": " << label.text;
            EXPECT_LE(label.x + label.width, 400) << c.what << ": " << label.text;
            EXPECT_GE(label.y - label.height, 0) << c.what << ": " << label.text;
            EXPECT_LE(label.y, 400) << c.what << ": " << label.text;
            for (const AxisLabel &other : c.taken) {
                EXPECT_FALSE(label.overlaps(other)) << c.what << ": " << label.text;
            }
        }
        // The texts come out in tick order.
        EXPECT_EQ(c.expected, texts) << c.what;
    }
    // Overlap is of the text boxes, both ways round; touching boxes do not overlap.
    const AxisLabel a{"a", 10, 20, 10, 10};
    EXPECT_TRUE(a.overlaps({"b", 15, 25, 10, 10}));
    EXPECT_TRUE((AxisLabel{"b", 15, 25, 10, 10}).overlaps(a));
    EXPECT_FALSE(a.overlaps({"c", 20, 20, 10, 10}));
    EXPECT_FALSE(a.overlaps({"d", 10, 30, 10, 10}));
}

} // namespace
} // namespace zelvane
