// The IQ content of a plane: slice sizes and extent, coverage, and decoding of IQ tile records (the inverse of the
// Engine's log-magnitude and phase quantisation).
#include "zelvane/client/frontend/view/iq_plane_content.h"

#include "zelvane/client/frontend/view/iq_fixtures.h"

#include "zelvane/common/collection/zlc_metadata.h"

#include "support/largest_mat_allocation.h"
#include "support/png_restamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace zelvane {
namespace {

using zelvane_plugins::PortalBounds;

// One front-end setting starting at 100 s with two channels of 1 MHz; tiles of 2 s x 0.5 MHz.
ZLCMetadata two_channel_description() {
    // Tile ti spans 100 + 2ti to 102 + 2ti s, and tile fi of a channel starts fi x 0.5 MHz above
    // that channel's lower edge; the extents checked below follow from this.
    ZLCMetadata md({}, true, false, false, 0, 64, 32, TileSize{4, 2}, 0.5e6, 2.0);
    // One setting: its time range, its frequency range, then the frequency ranges of its two
    // channels, 1 MHz each.
    md.frontEndSettings = {{{100.0, 120.0}, {1e9, 1.002e9}, {{1e9, 1.001e9}, {1.001e9, 1.002e9}}}};
    return md;
}

// The reference points into bytes, so the vector must outlive every use of the record.
const IQSTile &record(const std::vector<uint8_t> &bytes) {
    return *flatbuffers::GetRoot<IQSTile>(bytes.data());
}

// Rows are the tile's height and columns its width, and every pixel holds the same four bytes in
// the channel order iq_record_bytes uses.
cv::Mat iq_image(int rows, int cols, uint8_t mag_x, uint8_t mag_y, uint8_t phase_x, uint8_t phase_y) {
    return cv::Mat(rows, cols, CV_8UC4, cv::Scalar(mag_x, mag_y, phase_x, phase_y));
}

TEST(IQPlaneContentTest, SlicesGetImagesOfTheirTilesAndTheExtentSpansThemAll) {
    test::ensure_iq_loggers();
    IQPlaneContent content(1024, 1024, "sizes");
    const ZLCMetadata md = two_channel_description();
    // 2 x 1 tiles (time x frequency) in channel 0 and 1 x 1 in channel 1.
    content.set_slices({Slice({3, 4}, {1, 1}, 0, 0), Slice({2, 2}, {0, 0}, 0, 1)}, md);
    // Per channel, iq holds two CV_32FC2 images of complex samples (X and Y) and masks holds one
    // mask. Width is the tile width times the frequency tiles and height the tile height times the
    // time tiles, so channel 0, with two time tiles, has 2048 rows.
    ASSERT_EQ(2u, content.iq.size());
    EXPECT_EQ(cv::Size(1024, 2048), content.iq[0][0].size());
    EXPECT_EQ(cv::Size(1024, 2048), content.iq[0][1].size());
    EXPECT_EQ(CV_32FC2, content.iq[0][1].type());
    EXPECT_EQ(cv::Size(1024, 1024), content.iq[1][0].size());
    EXPECT_EQ(cv::Size(1024, 1024), content.masks[1].size());
    // The extent is the union of the slices: channel 1's ti 2 starts at 100 + 2 x 2 = 104 s,
    // channel 0's ti 4 ends at 100 + 5 x 2 = 110 s, channel 0's fi 1 starts at 1.0005 GHz and
    // channel 1's fi 0 ends at 1.0015 GHz.
    EXPECT_DOUBLE_EQ(104.0, content.time_min);
    EXPECT_DOUBLE_EQ(110.0, content.time_max);
    EXPECT_DOUBLE_EQ(1.0005e9, content.freq_min);
    EXPECT_DOUBLE_EQ(1.0015e9, content.freq_max);

    // Bounds equal to the extent are covered, so both ends are inclusive; going past any single
    // edge by a little is not covered.
    EXPECT_TRUE(content.covers(PortalBounds(104.0, 110.0, 1.0005e9, 1.0015e9, 0, 0)));
    const PortalBounds outside[] = {{103.999, 110.0, 1.0005e9, 1.0015e9, 0, 0},
                                    {104.0, 110.001, 1.0005e9, 1.0015e9, 0, 0},
                                    {104.0, 110.0, 1.0004999e9, 1.0015e9, 0, 0},
                                    {104.0, 110.0, 1.0005e9, 1.0015001e9, 0, 0}};
    for (const auto &b : outside) {
        EXPECT_FALSE(content.covers(b)) << b.to_string();
    }
    // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                content.set_slices({}, md);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ("set_slices: slices is empty", e.what());
                throw;
            }
        },
        std::runtime_error);
}

TEST(IQPlaneContentTest, PixelsDecodeToMagnitudeAndPhaseAsTheEngineQuantisedThem) {
    test::ensure_iq_loggers();
    // Tiles are 4 columns by 2 rows, and the slice holds one time tile and frequency tiles 0 and
    // 1. Each image is therefore 2 x 8, and fi 1 owns columns 4 to 7.
    IQPlaneContent content(4, 2, "decode");
    const ZLCMetadata md = two_channel_description();
    content.set_slices({Slice({0, 0}, {0, 1}, 0, 0)}, md);
    const float scale = 20.0f;
    const float offset = 40.0f;
    // Magnitude decodes as exp((pixel - offset) / scale) and phase as pixel x 2 pi / 255. Pixel 60
    // gives exp(20 / 20) = e, pixel 0 gives exp(-40 / 20) = e^-2, and phase 64 gives about 1.577
    // rad.
    struct Case {
        uint8_t magnitude, phase;
        double expected_magnitude, expected_phase;
    } cases[] = {
        {40, 0, 1.0, 0.0},                    // a pixel equal to the offset is magnitude 1
        {40, 255, 1.0, 2 * std::numbers::pi}, // 255 is a full turn
        {60, 64, std::exp(1.0), 64 * 2 * std::numbers::pi / 255},
        {0, 128, std::exp(-2.0), 128 * 2 * std::numbers::pi / 255},
    };
    for (const auto &c : cases) {
        // X carries the case; Y the same magnitude a quarter turn on.
        const auto bytes = test::iq_record_bytes(
            0, 1, scale, offset, iq_image(2, 4, c.magnitude, c.magnitude, c.phase, static_cast<uint8_t>(c.phase / 2)),
            cv::Mat(2, 4, CV_8UC1, cv::Scalar(255)));
        content.set_iq_data(record(bytes), 0);
        // Row 1, column 3 of tile fi 1 lands at column 4 + 3 of the channel image.
        const auto x = content.iq[0][0].at<std::complex<float>>(1, 4 + 3);
        const auto y = content.iq[0][1].at<std::complex<float>>(0, 4);
        // The tolerance is relative, which holds e^-2 and e to the same precision; Y is checked
        // only for its magnitude.
        EXPECT_NEAR(c.expected_magnitude, std::abs(x), 1e-5 * c.expected_magnitude);
        const std::complex<double> expected = std::polar(c.expected_magnitude, c.expected_phase);
        EXPECT_NEAR(expected.real(), x.real(), 1e-5);
        EXPECT_NEAR(expected.imag(), x.imag(), 1e-5);
        EXPECT_NEAR(c.expected_magnitude, std::abs(y), 1e-5 * c.expected_magnitude);
        EXPECT_EQ(255, content.masks[0].at<uint8_t>(1, 5));
        // The tile at fi 1 leaves fi 0's columns alone.
        EXPECT_EQ(std::complex<float>(0, 0), content.iq[0][0].at<std::complex<float>>(0, 3));
        EXPECT_EQ(0, content.masks[0].at<uint8_t>(0, 3));
    }
}

TEST(IQPlaneContentTest, ATileOfTheWrongSizeFailsWithItsTextAndWritesNothing) {
    test::ensure_iq_loggers();
    IQPlaneContent content(1024, 1024, "wrong");
    // One tile of 1024 x 1024; each case breaks exactly one dimension of the spectrum or of the
    // mask.
    content.set_slices({Slice({0, 0}, {0, 0}, 0, 0)}, two_channel_description());
    struct Case {
        cv::Mat image, mask;
        const char *error;
    } cases[] = {
        {iq_image(512, 1024, 9, 9, 9, 9), cv::Mat(1024, 1024, CV_8UC1, cv::Scalar(255)),
         "IQPlaneContent::set_iq_data: Decoded spectrum has wrong height: 512 != 1024"},
        {iq_image(1024, 1000, 9, 9, 9, 9), cv::Mat(1024, 1024, CV_8UC1, cv::Scalar(255)),
         "IQPlaneContent::set_iq_data: Decoded spectrum has wrong width: 1000 != 1024"},
        {iq_image(1024, 1024, 9, 9, 9, 9), cv::Mat(1000, 1024, CV_8UC1, cv::Scalar(255)),
         "IQPlaneContent::set_zls_data: Decoded mask has wrong height: 1000 != 1024"},
    };
    for (const auto &c : cases) {
        const auto bytes = test::iq_record_bytes(0, 0, 1.0f, 0.0f, c.image, c.mask);
        try {
            content.set_iq_data(record(bytes), 0);
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(c.error, e.what());
        }
        // In the third case the spectrum has the right size, yet its real part stays zero too. A
        // refused mask therefore keeps the valid spectrum from being written as well.
        EXPECT_EQ(0, cv::countNonZero(content.masks[0]));
        cv::Mat magnitude;
        // Channel 0 of the complex image is the real part.
        cv::extractChannel(content.iq[0][0], magnitude, 0);
        EXPECT_EQ(0, cv::countNonZero(magnitude));
    }
}

// Tiles come from servers: a few bytes whose header claims 16384 x 16384 RGBA pixels would make the decoder allocate
// a gigabyte before the size check refused them. Pictures larger than a tile are refused before decoding.
TEST(IQPlaneContentTest, APictureClaimingMoreThanATileIsRefusedBeforeItIsDecoded) {
    test::ensure_iq_loggers();
    // A 4 x 2 tile, so that every claimed header exceeds it.
    IQPlaneContent content(4, 2, "bomb");
    content.set_slices({Slice({0, 0}, {0, 0}, 0, 0)}, two_channel_description());
    struct Case {
        bool picture; // else the mask
        uint32_t width, height;
        uint8_t color_type;
        const char *error;
    };
    // Colour type 6 is PNG RGBA and 0 is greyscale. The 65536 x 2 claim has the right height and
    // would decode to only 512 KiB, yet it is refused for its width. The reported height of 0
    // shows that nothing was decoded.
    const Case cases[] = {
        {true, 16384, 16384, 6, "IQPlaneContent::set_iq_data: Decoded spectrum has wrong height: 0 != 2"},
        {true, 65536, 2, 6, "IQPlaneContent::set_iq_data: Decoded spectrum has wrong height: 0 != 2"},
        {false, 16384, 16384, 0, "IQPlaneContent::set_zls_data: Decoded mask has wrong height: 0 != 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        auto bytes = test::iq_record_bytes(0, 0, 1.0f, 0.0f, iq_image(2, 4, 9, 9, 9, 9), cv::Mat(2, 4, CV_8UC1, 255));
        // The PNGs are found in the order in which they lie in the record.
        const bool picture_first = record(bytes).image()->data() < record(bytes).mask()->data();
        // Rewrites the header of the chosen PNG to claim the case's width, height, bit depth 8 and
        // colour type.
        test::restamp_png(bytes, c.picture == picture_first ? 0 : 1, c.width, c.height, 8, c.color_type);
        // Records the largest Mat allocation made while it lives. The 1 MiB bound is far below the
        // 16384 x 16384 x 4 = 1 GiB that decoding the claim would need.
        const test::LargestMatAllocation largest;
        try {
            content.set_iq_data(record(bytes), 0);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(c.error, e.what());
        }
        EXPECT_LT(largest.bytes(), 1u << 20);
        EXPECT_EQ(0, cv::countNonZero(content.masks[0]));
    }
}

TEST(IQPlaneContentTest, EveryAssemblyStartsFromClearedImagesSoOldSamplesNeverLeak) {
    test::ensure_iq_loggers();
    IQPlaneContent content(4, 2, "clear");
    const ZLCMetadata md = two_channel_description();
    const Slice slice({0, 0}, {0, 0}, 0, 0);
    content.set_slices({slice}, md);
    // With offset 0 and scale 1, pixel 50 decodes to magnitude exp(50), far above 1, so the
    // clearing below has something to remove.
    content.set_iq_data(
        record(test::iq_record_bytes(0, 0, 1.0f, 0.0f, iq_image(2, 4, 50, 50, 0, 0), cv::Mat(2, 4, CV_8UC1, 255))), 0);
    ASSERT_GT(std::abs(content.iq[0][0].at<std::complex<float>>(0, 0)), 1.0f);
    // An unchanged data pointer shows the buffer was reused, so the zeros checked below come from
    // clearing and not from a fresh allocation.
    const uchar *before = content.iq[0][0].data;
    content.set_slices({slice}, md); // same size: the images are kept, but cleared
    EXPECT_EQ(before, content.iq[0][0].data);
    EXPECT_EQ(0, cv::countNonZero(content.masks[0]));
    // k runs over X and Y; only the real part of each is checked.
    for (int k = 0; k < 2; ++k) {
        cv::Mat part;
        cv::extractChannel(content.iq[0][k], part, 0);
        EXPECT_EQ(0, cv::countNonZero(part));
    }
}

} // namespace
} // namespace zelvane
