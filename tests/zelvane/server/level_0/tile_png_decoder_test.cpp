// Fast decoding of grey tile PNGs: the image library's pixels for every filter, and a refusal (for the library to
// decide) for whatever else a stored picture may hold.
#include "zelvane/server/level_0/tile_png_decoder.h"

#include "level0_fixtures.h"
#include "zelvane/server/level_0/tile_png.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelvane {
namespace {

void put_u32(std::vector<uint8_t> &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void put_chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &body) {
    put_u32(out, static_cast<uint32_t>(body.size()));
    const size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put_u32(out, static_cast<uint32_t>(crc32(0L, out.data() + type_at, static_cast<uInt>(body.size() + 4))));
}

// A grey PNG whose row r is filtered with filters[r % size] (the filtering done here, independently of the decoder),
// its image data split into `parts` chunks; the header may claim another colour type or number of rows.
std::vector<uint8_t> make_png(const cv::Mat &image, const std::vector<int> &filters, int parts = 1,
                              uint8_t color_type = 0, int declared_rows = 0) {
    std::vector<uint8_t> raw;
    for (int r = 0; r < image.rows; ++r) {
        const int filter = filters[static_cast<size_t>(r) % filters.size()];
        raw.push_back(static_cast<uint8_t>(filter));
        const uint8_t *row = image.ptr<uint8_t>(r);
        const uint8_t *up = r > 0 ? image.ptr<uint8_t>(r - 1) : nullptr;
        for (int x = 0; x < image.cols; ++x) {
            const int a = x > 0 ? row[x - 1] : 0;
            const int b = up ? up[x] : 0;
            const int c = up && x > 0 ? up[x - 1] : 0;
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int predictors[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : (pb <= pc ? b : c)};
            raw.push_back(static_cast<uint8_t>(row[x] - (filter <= 4 ? predictors[filter] : 0)));
        }
    }
    std::vector<uint8_t> compressed(compressBound(static_cast<uLong>(raw.size())));
    uLongf compressed_size = compressed.size();
    EXPECT_EQ(Z_OK, compress2(compressed.data(), &compressed_size, raw.data(), raw.size(), 6));
    compressed.resize(compressed_size);

    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    put_u32(header, static_cast<uint32_t>(image.cols));
    put_u32(header, static_cast<uint32_t>(declared_rows > 0 ? declared_rows : image.rows));
    header.insert(header.end(), {8, color_type, 0, 0, 0});
    put_chunk(png, "IHDR", header);
    const size_t step = (compressed.size() + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
    for (size_t at = 0; at < compressed.size(); at += step)
        put_chunk(png, "IDAT",
                  std::vector<uint8_t>(compressed.begin() + static_cast<long>(at),
                                       compressed.begin() + static_cast<long>(std::min(at + step, compressed.size()))));
    put_chunk(png, "IEND", {});
    return png;
}

cv::Mat noise(int rows, int cols, int seed) {
    cv::Mat image(rows, cols, CV_8U);
    cv::RNG rng(static_cast<uint64_t>(seed));
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Every filter, alone and mixed row by row, in one or several image chunks, and the writers' own PNGs: the same
// pixels as the image library gives, and as were encoded.
TEST(TilePngDecoder, GivesTheImageLibrarysPixelsForEveryFilter) {
    struct Case {
        const char *name;
        std::vector<int> filters;
        int parts;
    };
    const Case cases[] = {{"none", {0}, 1},         {"sub", {1}, 1},   {"up", {2}, 1},
                          {"average", {3}, 1},      {"paeth", {4}, 1}, {"mixed", {4, 0, 3, 2, 1}, 1},
                          {"split data", {2, 4}, 3}};
    const cv::Mat image = noise(23, 41, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> png = make_png(image, c.filters, c.parts);
        cv::Mat decoded(5, 5, CV_8U, cv::Scalar(9)); // another size: the buffer is remade
        ASSERT_TRUE(decode_grey_tile_png(png.data(), png.size(), image.rows, image.cols, decoded));
        EXPECT_TRUE(test::same_mat(decoded, image));
        EXPECT_TRUE(test::same_mat(decoded, test::decode_png(png.data(), png.size())));
    }
    // The writers' PNGs: unfiltered and "up" rows, long runs.
    cv::Mat tile = noise(64, 96, 5);
    tile.rowRange(20, 64).setTo(0);
    tile.row(3).copyTo(tile.row(4));
    std::vector<uint8_t> png;
    encode_tile_png(tile, png);
    cv::Mat decoded;
    ASSERT_TRUE(decode_grey_tile_png(png.data(), png.size(), tile.rows, tile.cols, decoded));
    EXPECT_TRUE(test::same_mat(decoded, tile));
}

// Anything but a sound grey 8-bit PNG of the expected size is left to the image library.
TEST(TilePngDecoder, RefusesWhatItDoesNotKnowOrWhatIsDamaged) {
    const cv::Mat image = noise(16, 24, 7);
    const std::vector<uint8_t> good = make_png(image, {0, 2});
    const auto with_byte = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[at] = value;
        return bytes;
    };
    std::vector<uint8_t> colour;
    cv::Mat colour_image(16, 24, CV_8UC3, cv::Scalar(1, 2, 3));
    encode_tile_png(colour_image, colour);
    std::vector<uint8_t> with_text = good;
    {
        std::vector<uint8_t> end(with_text.end() - 12, with_text.end());
        with_text.resize(with_text.size() - 12);
        put_chunk(with_text, "tEXt", {'a', 0, 'b'});
        with_text.insert(with_text.end(), end.begin(), end.end());
    }
    struct Case {
        const char *name;
        std::vector<uint8_t> png;
        int rows;
        int cols;
    };
    const Case cases[] = {
        {"colour", colour, 16, 24},
        {"other height", good, 15, 24},
        {"other width", good, 16, 25},
        {"damaged header checksum", with_byte(29, static_cast<uint8_t>(good[29] ^ 1)), 16, 24},
        {"damaged image data", with_byte(45, static_cast<uint8_t>(good[45] ^ 0x40)), 16, 24},
        {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 20), 16, 24},
        {"not a PNG", with_byte(1, 'Q'), 16, 24},
        {"unknown filter", make_png(image, {0, 5}), 16, 24},
        {"grey and alpha", make_png(image, {0}, 1, 4), 16, 24},
        {"other chunk", with_text, 16, 24},
        {"rows missing from the data", make_png(image.rowRange(0, 15), {0}, 1, 0, 16), 16, 24},
        {"rows beyond the data", make_png(image, {0}, 1, 0, 15), 15, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat decoded;
        EXPECT_FALSE(decode_grey_tile_png(c.png.data(), c.png.size(), c.rows, c.cols, decoded));
    }
    cv::Mat decoded;
    EXPECT_TRUE(decode_grey_tile_png(good.data(), good.size(), 16, 24, decoded));
}

} // namespace
} // namespace zelvane
