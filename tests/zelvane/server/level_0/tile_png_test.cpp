// PNG encoding of tile images: what decodes from it, and the filter each row is given.
#include "zelvane/server/level_0/tile_png.h"

#include "level0_fixtures.h"
#include "support/png_image_data.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelvane {
namespace {

// The filter byte of every row, from the inflated data of the PNG's image chunks.
std::vector<int> row_filters(const std::vector<uint8_t> &png, int rows, size_t row_bytes) {
    const std::vector<uint8_t> compressed = test::png_image_data(png);
    std::vector<uint8_t> raw(static_cast<size_t>(rows) * (row_bytes + 1));
    uLongf raw_size = raw.size();
    EXPECT_EQ(Z_OK, uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()));
    EXPECT_EQ(raw.size(), raw_size);
    std::vector<int> filters;
    for (int r = 0; r < rows; ++r)
        filters.push_back(raw[static_cast<size_t>(r) * (row_bytes + 1)]);
    return filters;
}

// A row is filtered "up" (2) when it differs little from the row above, and stays unfiltered (0) when its own bytes
// are smaller (as signed values) than its differences from the row above.
TEST(TilePng, RowsAreFilteredUpOnlyWhereTheRowAboveForetellsThem) {
    cv::Mat image(6, 64, CV_8U);
    for (int i = 0; i < 64; ++i) {
        image.at<uint8_t>(0, i) = static_cast<uint8_t>(i % 8);       // first row: nothing above
        image.at<uint8_t>(1, i) = static_cast<uint8_t>(128 + i % 8); // differs by 128 from the row above
        image.at<uint8_t>(3, i) = static_cast<uint8_t>(i * 3 % 8);   // small, far from the row above
        image.at<uint8_t>(5, i) = 0;                                 // zeros
    }
    image.row(1).copyTo(image.row(2)); // a repeat
    image.row(3).copyTo(image.row(4)); // nearly a repeat
    image.at<uint8_t>(4, 10) += 1;
    std::vector<uint8_t> png;
    encode_tile_png(image, png);
    EXPECT_EQ(row_filters(png, image.rows, 64), (std::vector<int>{0, 0, 2, 0, 2, 0}));
}

// The choice follows the sums of the bytes and of the differences, taken as signed magnitudes, for rows of any
// width and bytes anywhere in their range: random rows, each either near the row above or not, whose sums often tie.
TEST(TilePng, EachRowTakesTheFilterWhoseSignedMagnitudesSumLess) {
    const auto magnitude = [](uint8_t byte) { return byte < 128 ? int{byte} : 256 - int{byte}; };
    for (const int cols : {1, 15, 16, 17, 47, 300}) {
        SCOPED_TRACE(cols);
        cv::Mat image(64, cols, CV_8U);
        cv::RNG rng(static_cast<uint64_t>(cols));
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        for (int r = 1; r < image.rows; ++r) {
            if (r % 3 == 0)
                continue;
            // Near the row above: a few steps either way, across the ends of the byte range.
            for (int c = 0; c < cols; ++c)
                image.at<uint8_t>(r, c) = static_cast<uint8_t>(image.at<uint8_t>(r - 1, c) + rng.uniform(-3, 4));
        }
        std::vector<int> expected{0};
        for (int r = 1; r < image.rows; ++r) {
            int unfiltered = 0;
            int up = 0;
            for (int c = 0; c < cols; ++c) {
                unfiltered += magnitude(image.at<uint8_t>(r, c));
                up += magnitude(static_cast<uint8_t>(image.at<uint8_t>(r, c) - image.at<uint8_t>(r - 1, c)));
            }
            expected.push_back(up < unfiltered ? 2 : 0);
        }
        std::vector<uint8_t> png;
        encode_tile_png(image, png);
        EXPECT_EQ(row_filters(png, image.rows, static_cast<size_t>(cols)), expected);
        EXPECT_TRUE(test::same_mat(test::decode_png(png.data(), png.size()), image));
    }
}

// Grey, colour and colour with alpha come back byte for byte (colours in the image library's blue-first order);
// the same image always gives the same bytes. Random bytes, which no compressor makes smaller, as well.
TEST(TilePng, DecodesToTheImageAndRepeatsItsBytes) {
    struct Case {
        int type;
        int rows;
        int cols;
    };
    const Case cases[] = {
        {CV_8UC1, 37, 53}, {CV_8UC3, 16, 9}, {CV_8UC4, 5, 300}, {CV_8UC1, 1, 1}, {CV_8UC1, 1024, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " type " << c.type);
        cv::Mat image(c.rows, c.cols, c.type);
        cv::RNG rng(static_cast<uint64_t>(c.rows));
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        if (c.rows > 4)
            image.row(1).copyTo(image.row(2));
        std::vector<uint8_t> png;
        std::vector<uint8_t> again;
        encode_tile_png(image, png);
        encode_tile_png(image.clone(), again);
        EXPECT_EQ(png, again);
        EXPECT_TRUE(test::same_mat(test::decode_png(png.data(), png.size()), image));
    }
}

// The filtered rows compressed by zlib itself, at the fastest level with the given strategy, a 32 kB window and its
// default memory.
std::vector<uint8_t> zlib_stream(const std::vector<uint8_t> &raw, int strategy) {
    z_stream stream{};
    EXPECT_EQ(Z_OK, deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, strategy));
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(raw.size())));
    stream.next_in = const_cast<Bytef *>(raw.data());
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// The image data is a deflate stream of the filtered rows, chosen by their runs: masks and images of long runs are
// the stream that zlib itself makes with run-length matching, smooth images (a spectrum spread over many pixel rows,
// whose short runs only cost matches, unless long runs fill much of them) zlib's coding byte by byte, both at the
// fastest level with a 32 kB window and its default memory, so that stored tiles keep their bytes whoever writes the
// wrapper. Noise goes to the fast compressor, whose stream is as small as zlib's, unless the image is small (one row
// of noise: coded byte by byte). Each comes out no larger than zlib's other choice.
TEST(TilePng, ImageDataIsTheDeflateStreamTheRowsCallFor) {
    constexpr int FAST = -1;
    struct Case {
        const char *name;
        int rows;
        int cols;
        int noisy_rows;
        bool smooth;
        int coding; // a zlib strategy, or FAST
    };
    const Case cases[] = {{"noise", 512, 512, 512, false, FAST},
                          {"smooth", 256, 1024, 256, true, Z_HUFFMAN_ONLY},
                          {"smooth, half uncovered", 256, 1024, 128, true, Z_RLE},
                          {"mostly runs", 1024, 1024, 16, false, Z_RLE},
                          {"one row", 1, 7, 1, false, Z_HUFFMAN_ONLY}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image(c.rows, c.cols, CV_8U, cv::Scalar(0));
        cv::RNG rng(5);
        rng.fill(image.rowRange(0, c.noisy_rows), cv::RNG::NORMAL, 128, 20);
        if (c.smooth) {
            // Every 32nd row is a spectrum; the rows between go linearly from one to the next.
            for (int r = 0; r < c.noisy_rows; ++r) {
                const int from = r / 32 * 32;
                const int to = std::min(from + 32, c.noisy_rows - 1);
                const double t = to == from ? 0.0 : static_cast<double>(r - from) / (to - from);
                for (int k = 0; k < c.cols; ++k)
                    image.at<uint8_t>(r, k) =
                        cv::saturate_cast<uint8_t>((1 - t) * image.at<uint8_t>(from, k) + t * image.at<uint8_t>(to, k));
            }
        }
        std::vector<uint8_t> png;
        encode_tile_png(image, png);
        const std::vector<uint8_t> data = test::png_image_data(png);

        std::vector<uint8_t> raw(static_cast<size_t>(c.rows) * (static_cast<size_t>(c.cols) + 1));
        uLongf raw_size = raw.size();
        ASSERT_EQ(Z_OK, uncompress(raw.data(), &raw_size, data.data(), data.size()));
        ASSERT_EQ(raw.size(), raw_size);
        const std::vector<uint8_t> runs = zlib_stream(raw, Z_RLE);
        const std::vector<uint8_t> bytes = zlib_stream(raw, Z_HUFFMAN_ONLY);
        if (c.coding == FAST) {
            EXPECT_NE(data, runs);
            EXPECT_NE(data, bytes);
            EXPECT_LE(data.size(), std::min(runs.size(), bytes.size()) * 101 / 100);
        } else {
            EXPECT_EQ(data, c.coding == Z_RLE ? runs : bytes);
            EXPECT_LE(data.size(), (c.coding == Z_RLE ? bytes : runs).size());
        }
    }
}

TEST(TilePng, RefusesWhatIsNotAnImageOfBytes) {
    std::vector<uint8_t> png;
    EXPECT_THROW(encode_tile_png(cv::Mat(4, 4, CV_32F, cv::Scalar(1)), png), std::runtime_error);
    EXPECT_THROW(encode_tile_png(cv::Mat(4, 4, CV_8UC2, cv::Scalar(1, 2)), png), std::runtime_error);
    EXPECT_THROW(encode_tile_png(cv::Mat(), png), std::runtime_error);
}

} // namespace
} // namespace zelvane
