#include "zelvane/server/level_n/parent_tile_builder.h"

#include "zelvane/server/level_0/db_factor.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_records.h"
#include "zelvane/zls_tile_generated.h"

#include "support/png_restamp.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>

namespace zelvane {
namespace {

// A child of `rows` x `cols` with the given linear power, maximum and mask (row-major), and the quantisation of the
// dB range [lo, hi].
InflatedZLS child(int rows, int cols, std::vector<float> power, std::vector<float> max, std::vector<uint8_t> mask,
                  double lo = 0.0, double hi = 40.0) {
    InflatedZLS tile;
    tile.power = cv::Mat(rows, cols, CV_32F, power.data()).clone();
    tile.max_power = cv::Mat(rows, cols, CV_32F, max.data()).clone();
    tile.mask = cv::Mat(rows, cols, CV_8U, mask.data()).clone();
    tile.scale = 255.0 / (hi - lo);
    tile.offset = -lo * tile.scale;
    return tile;
}

std::vector<float> values_of(const cv::Mat &image) {
    cv::Mat f;
    image.convertTo(f, CV_32F);
    return std::vector<float>(f.begin<float>(), f.end<float>());
}

TEST(ParentTileBuilder, PairsChildPixelsAlongTheZoomedAxis) {
    // Along time the children are two rows each, stacked: power [1, 3 | 2, 2], maximum [1, 5 | 2, 2], mask
    // [255, 0 | 255, 255]. Along frequency the same values lie in columns.
    for (const bool along_time : {true, false}) {
        SCOPED_TRACE(along_time ? "time children" : "frequency children");
        const int rows = along_time ? 2 : 1;
        const int cols = along_time ? 1 : 2;
        const InflatedZLS a = child(rows, cols, {1, 3}, {1, 5}, {255, 0});
        const InflatedZLS b = child(rows, cols, {2, 2}, {2, 2}, {255, 255});
        ParentTileBuilder builder(rows, cols);
        InflatedZLS parent;
        ASSERT_TRUE(builder.build(along_time, &a, &b, parent));
        EXPECT_EQ((std::vector<float>{2, 2}), values_of(parent.power));
        EXPECT_EQ((std::vector<float>{5, 2}), values_of(parent.max_power));
        EXPECT_EQ((std::vector<float>{128, 255}), values_of(parent.mask));
        EXPECT_TRUE(cv::countNonZero(builder.mask() != parent.mask) == 0);
    }
}

TEST(ParentTileBuilder, AnOddTileSizePairsPixelsAcrossTheTwoChildren) {
    // Three pixels along the zoomed axis: the children side by side are [1, 3, 5 | 7, 9, 11], so the middle parent
    // pixel pairs the last pixel of the first child with the first of the second.
    for (const bool along_time : {true, false}) {
        SCOPED_TRACE(along_time ? "time children" : "frequency children");
        const int rows = along_time ? 3 : 1;
        const int cols = along_time ? 1 : 3;
        const InflatedZLS a = child(rows, cols, {1, 3, 5}, {1, 3, 5}, {255, 255, 0});
        const InflatedZLS b = child(rows, cols, {7, 9, 11}, {8, 9, 7}, {255, 0, 0});
        ParentTileBuilder builder(rows, cols);
        InflatedZLS parent;
        ASSERT_TRUE(builder.build(along_time, &a, &b, parent));
        EXPECT_EQ((std::vector<float>{2, 6, 10}), values_of(parent.power));
        EXPECT_EQ((std::vector<float>{3, 8, 9}), values_of(parent.max_power));
        EXPECT_EQ((std::vector<float>{255, 128, 0}), values_of(parent.mask));
    }
}

TEST(ParentTileBuilder, AMissingChildLeavesItsHalfEmpty) {
    const float p = 100.0f; // 20 dB
    const InflatedZLS a = child(2, 2, {p, p, p, p}, {p, p, p, p}, {255, 255, 255, 255}, -10, 20);
    ParentTileBuilder builder(2, 2);
    InflatedZLS parent;
    ASSERT_TRUE(builder.build(true, &a, nullptr, parent));
    // Row 0 comes from the child's two rows, row 1 from the missing child.
    EXPECT_EQ((std::vector<float>{p, p, 0, 0}), values_of(parent.power));
    EXPECT_EQ((std::vector<float>{p, p, 0, 0}), values_of(parent.max_power));
    EXPECT_EQ((std::vector<float>{255, 255, 0, 0}), values_of(parent.mask));
    // The range [-10, 20] reaches above 0 dB already: scale 8.5, offset 85, 20 dB is pixel 255.
    EXPECT_DOUBLE_EQ(8.5, parent.scale);
    EXPECT_DOUBLE_EQ(85.0, parent.offset);
    EXPECT_EQ((std::vector<float>{255, 255, 0, 0}), values_of(builder.image()));
    EXPECT_EQ((std::vector<float>{255, 255, 0, 0}), values_of(builder.max_image()));
}

TEST(ParentTileBuilder, ParentRangeIsTheUnionOfItsChildrensRanges) {
    struct Case {
        const char *name;
        double lo0, hi0, lo1, hi1;
        double scale, offset;
    };
    const Case cases[] = {
        {"[-10, 20] and [0, 40]", -10, 20, 0, 40, 5.1, 51},
        {"wholly below 0 dB reaches up to 0 dB", -30, -5, -30, -5, 8.5, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const InflatedZLS a = child(1, 1, {1}, {1}, {255}, c.lo0, c.hi0);
        const InflatedZLS b = child(1, 1, {1}, {1}, {255}, c.lo1, c.hi1);
        ParentTileBuilder builder(1, 1);
        InflatedZLS parent;
        ASSERT_TRUE(builder.build(false, &a, &b, parent));
        EXPECT_NEAR(c.scale, parent.scale, 1e-9);
        EXPECT_NEAR(c.offset, parent.offset, 1e-9);
    }
}

TEST(ParentTileBuilder, StoresTheMeanPowerInDb) {
    // Children of 10 and 30 dB (powers 10 and 1000) average to 505, about 27.03 dB; with scale 5.1 and offset 51
    // (range [-10, 40]) that is pixel 189.
    const InflatedZLS a = child(1, 1, {10}, {10}, {255}, -10, 20);
    const InflatedZLS b = child(1, 1, {1000}, {1000}, {255}, 0, 40);
    ParentTileBuilder builder(1, 1);
    InflatedZLS parent;
    ASSERT_TRUE(builder.build(false, &a, &b, parent));
    const double db = std::log(505.0) * DB_FACTOR;
    EXPECT_EQ(std::lround(db * 5.1 + 51), builder.image().at<uint8_t>(0, 0));
    EXPECT_EQ(std::lround(30 * 5.1 + 51), builder.max_image().at<uint8_t>(0, 0));
}

// Random children of even and odd sizes along both axes: the parent's power and mask are bit for bit the image
// library's area halving of the two children side by side, and its maximum the larger of each pair.
TEST(ParentTileBuilder, HalvingGivesTheAreaInterpolationOfTheChildren) {
    struct Case {
        int rows;
        int cols;
        bool along_time;
    };
    const Case cases[] = {{16, 22, true}, {16, 22, false}, {7, 9, true}, {9, 7, false}};
    cv::RNG rng(5);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << (c.along_time ? " along time" : ""));
        InflatedZLS children[2];
        for (InflatedZLS &child : children) {
            child.power.create(c.rows, c.cols, CV_32F);
            child.max_power.create(c.rows, c.cols, CV_32F);
            child.mask.create(c.rows, c.cols, CV_8U);
            rng.fill(child.power, cv::RNG::UNIFORM, 0.001, 1000.0);
            rng.fill(child.max_power, cv::RNG::UNIFORM, 0.001, 1000.0);
            rng.fill(child.mask, cv::RNG::UNIFORM, 0, 256);
            child.scale = 5.1;
            child.offset = 51.0;
        }
        ParentTileBuilder builder(c.rows, c.cols);
        InflatedZLS parent;
        for (int round = 0; round < 2; ++round) { // the second with the work images the first one left
            ASSERT_TRUE(builder.build(c.along_time, &children[0], &children[1], parent));
            cv::Mat power, mask, max_power;
            const auto joined = [&](const cv::Mat &a, const cv::Mat &b, cv::Mat &out) {
                if (c.along_time)
                    cv::vconcat(a, b, out);
                else
                    cv::hconcat(a, b, out);
            };
            joined(children[0].power, children[1].power, power);
            joined(children[0].mask, children[1].mask, mask);
            joined(children[0].max_power, children[1].max_power, max_power);
            cv::resize(power, power, cv::Size(c.cols, c.rows), 0, 0, cv::INTER_AREA);
            cv::resize(mask, mask, cv::Size(c.cols, c.rows), 0, 0, cv::INTER_AREA);
            EXPECT_EQ(0, std::memcmp(parent.power.data, power.data, power.total() * sizeof(float)));
            EXPECT_EQ(0, cv::norm(parent.mask, mask, cv::NORM_INF));
            for (int r = 0; r < c.rows; ++r)
                for (int x = 0; x < c.cols; ++x) {
                    const int r0 = c.along_time ? 2 * r : r;
                    const int x0 = c.along_time ? x : 2 * x;
                    const int r1 = c.along_time ? r0 + 1 : r0;
                    const int x1 = c.along_time ? x0 : x0 + 1;
                    ASSERT_EQ(parent.max_power.at<float>(r, x),
                              std::max(max_power.at<float>(r0, x0), max_power.at<float>(r1, x1)));
                }
        }
    }
}

// Children whose rows repeat in runs (as the uncovered rows of a sparse tile do), with rows that differ from the one
// above only in their maximum, only in their mask, or only in one pixel, and some pixels without power, at widths
// that the builder takes row by row (a multiple of 64) and that it does not: the parent's linear images are the
// pairwise means and maxima, and its 8-bit images those of the whole-image steps.
TEST(ParentTileBuilder, RepeatedRowsGiveThePixelsOfTheWholeImage) {
    struct Case {
        int rows;
        int cols;
        bool along_time;
    };
    const Case cases[] = {{32, 128, true}, {32, 128, false}, {24, 66, true}, {24, 66, false}};
    cv::RNG rng(9);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << (c.along_time ? " along time" : ""));
        InflatedZLS children[2];
        for (InflatedZLS &child : children) {
            child.power.create(c.rows, c.cols, CV_32F);
            child.max_power.create(c.rows, c.cols, CV_32F);
            child.mask.create(c.rows, c.cols, CV_8U);
            rng.fill(child.power, cv::RNG::UNIFORM, 0.001, 1000.0);
            rng.fill(child.max_power, cv::RNG::UNIFORM, 0.001, 1000.0);
            rng.fill(child.mask, cv::RNG::UNIFORM, 0, 256);
            // Rows 4.. repeat row 3, with a few that differ in one image or one pixel.
            for (int r = 4; r < c.rows; ++r) {
                child.power.row(3).copyTo(child.power.row(r));
                child.max_power.row(3).copyTo(child.max_power.row(r));
                child.mask.row(3).copyTo(child.mask.row(r));
            }
            child.max_power.at<float>(9, 5) = 2000.0f;
            child.mask.at<uint8_t>(13, 1) = 3;
            child.power.at<float>(17, c.cols - 1) = 0.5f;
            child.power.at<float>(20, 2) = 0.0f; // no power
            child.scale = 5.1;
            child.offset = 51.0;
        }
        ParentTileBuilder builder(c.rows, c.cols);
        InflatedZLS parent;
        ASSERT_TRUE(builder.build(c.along_time, &children[0], &children[1], parent));
        for (int r = 0; r < c.rows; ++r)
            for (int x = 0; x < c.cols; ++x) {
                const int half = c.along_time ? c.rows / 2 : c.cols / 2;
                const int which = (c.along_time ? r : x) / half;
                const InflatedZLS &from = children[which];
                const int r0 = c.along_time ? 2 * (r - which * half) : r;
                const int x0 = c.along_time ? x : 2 * (x - which * half);
                const int r1 = c.along_time ? r0 + 1 : r0;
                const int x1 = c.along_time ? x0 : x0 + 1;
                ASSERT_EQ(parent.power.at<float>(r, x),
                          (from.power.at<float>(r0, x0) + from.power.at<float>(r1, x1)) * 0.5f);
                ASSERT_EQ(parent.max_power.at<float>(r, x),
                          std::max(from.max_power.at<float>(r0, x0), from.max_power.at<float>(r1, x1)));
                const unsigned sum = unsigned{from.mask.at<uint8_t>(r0, x0)} + from.mask.at<uint8_t>(r1, x1);
                ASSERT_EQ(parent.mask.at<uint8_t>(r, x), (sum >> 1) + (sum & (sum >> 1) & 1u));
            }
        const auto whole_image = [&](const cv::Mat &power) {
            cv::Mat no_power, db, image;
            cv::compare(power, 0.0, no_power, cv::CMP_LE);
            cv::log(power, db);
            db.convertTo(db, CV_32F, DB_FACTOR);
            db.convertTo(image, CV_8U, parent.scale, parent.offset);
            image.setTo(0, no_power);
            return image;
        };
        EXPECT_EQ(0, cv::norm(builder.image(), whole_image(parent.power), cv::NORM_INF));
        EXPECT_EQ(0, cv::norm(builder.max_image(), whole_image(parent.max_power), cv::NORM_INF));
    }
}

TEST(ParentTileBuilder, NoChildMakesNoParent) {
    ParentTileBuilder builder(2, 2);
    InflatedZLS parent;
    EXPECT_FALSE(builder.build(true, nullptr, nullptr, parent));
}

std::vector<uint8_t> zls_buffer(const cv::Mat &image, const cv::Mat &max_image, const cv::Mat &mask, float scale,
                                float offset) {
    std::vector<uint8_t> png, max_png, mask_png;
    encode_tile_png(image, png);
    encode_tile_png(max_image, max_png);
    encode_tile_png(mask, mask_png);
    flatbuffers::FlatBufferBuilder fbb;
    const auto a = fbb.CreateVector(png);
    const auto b = fbb.CreateVector(max_png);
    const auto c = fbb.CreateVector(mask_png);
    fbb.Finish(build_zls_tile(fbb, 0, 4, 5, 0, 0, scale, offset, a, b, c));
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

TEST(InflateTile, DecodesPixelsIntoLinearPower) {
    // scale 5.1, offset 51: pixel 51 is 0 dB (power 1), 153 is 20 dB (power 100).
    const cv::Mat image = (cv::Mat_<uint8_t>(1, 2) << 51, 153);
    const cv::Mat max_image = (cv::Mat_<uint8_t>(1, 2) << 153, 255);
    const cv::Mat mask = (cv::Mat_<uint8_t>(1, 2) << 255, 7);
    const auto bytes = zls_buffer(image, max_image, mask, 5.1f, 51.0f);
    InflatedZLS out;
    inflate_tile(*GetZLSTile(bytes.data()), 1, 2, out);
    EXPECT_NEAR(1.0, out.power.at<float>(0, 0), 1e-5);
    EXPECT_NEAR(100.0, out.power.at<float>(0, 1), 1e-3);
    EXPECT_NEAR(100.0, out.max_power.at<float>(0, 0), 1e-3);
    EXPECT_NEAR(std::pow(10.0, 4.0), out.max_power.at<float>(0, 1), 0.5);
    EXPECT_EQ(7, out.mask.at<uint8_t>(0, 1));
    EXPECT_FLOAT_EQ(5.1f, static_cast<float>(out.scale));
}

// Every pixel value, at positions the image library treats in vectors and one by one alike: the power is bit for bit
// that of converting the whole image step by step.
TEST(InflateTile, PowerIsThatOfTheStepByStepConversion) {
    struct Case {
        int rows;
        int cols;
        float scale;
        float offset;
    };
    const Case cases[] = {{1, 256, 5.1f, 51.0f}, {37, 301, 2.7f, 200.5f}, {64, 64, 0.37f, -3.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        cv::Mat image(c.rows, c.cols, CV_8U);
        for (int i = 0; i < c.rows * c.cols; ++i)
            image.at<uint8_t>(i / c.cols, i % c.cols) = static_cast<uint8_t>(i * 7 % 256);
        const auto bytes = zls_buffer(image, image, image, c.scale, c.offset);
        InflatedZLS out;
        inflate_tile(*GetZLSTile(bytes.data()), c.rows, c.cols, out);
        cv::Mat expected;
        image.convertTo(expected, CV_32F, 1.0 / c.scale, -static_cast<double>(c.offset) / c.scale);
        expected.convertTo(expected, CV_32F, 1.0 / DB_FACTOR);
        cv::exp(expected, expected);
        ASSERT_EQ(out.power.size(), expected.size());
        EXPECT_EQ(0, std::memcmp(out.power.data, expected.data, expected.total() * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(out.max_power.data, expected.data, expected.total() * sizeof(float)));
    }
}

TEST(InflateTile, RefusesTilesItCannotUse) {
    const cv::Mat small = cv::Mat::zeros(2, 2, CV_8U);
    const cv::Mat large = cv::Mat::zeros(2, 3, CV_8U);
    InflatedZLS out;
    try {
        const auto bytes = zls_buffer(small, small, large, 1.0f, 0.0f);
        inflate_tile(*GetZLSTile(bytes.data()), 2, 2, out);
        FAIL() << "a mask of another size was accepted";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ("tile sizes are different!", error.what());
    }
    const auto no_scale = zls_buffer(small, small, small, 0.0f, 0.0f);
    EXPECT_THROW(inflate_tile(*GetZLSTile(no_scale.data()), 2, 2, out), std::runtime_error);
}

// A few hundred bytes of record whose PNG claims 32768 x 32768 pixels would otherwise be decoded into a gigabyte.
TEST(InflateTile, PicturesLargerThanTheTileAreRefusedBeforeDecoding) {
    const cv::Mat small = cv::Mat::zeros(2, 2, CV_8U);
    struct Case {
        uint32_t width, height;
        uint8_t depth, color;
        const char *message;
    } cases[] = {
        {32768, 32768, 8, 0, "tile sizes are different!"},
        {3, 2, 8, 0, "tile sizes are different!"},
        {2, 3, 8, 0, "tile sizes are different!"},
        {2, 2, 16, 0, "that is not an 8-bit PNG"},
    };
    for (const auto &c : cases) {
        for (size_t nth = 0; nth < 3; ++nth) {
            SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << int(c.depth) << " #" << nth);
            auto bytes = zls_buffer(small, small, small, 1.0f, 0.0f);
            test::restamp_png(bytes, nth, c.width, c.height, c.depth, c.color);
            InflatedZLS out;
            try {
                inflate_tile(*GetZLSTile(bytes.data()), 2, 2, out);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error &error) {
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            }
        }
    }
}

} // namespace
} // namespace zelvane
