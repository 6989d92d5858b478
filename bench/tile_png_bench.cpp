// PNG settings of tile images, on tiles made by the level-0 gridding from synthetic spectra at the shapes the Engine
// meets: one spectrum row and bin per pixel (the default resolution over a long recording), 32 pixel rows per
// spectrum row with 32 bins a pixel (long spectra over a short recording), and a tile of which only 16 rows are
// covered (a recording shorter than a tile). For each tile's 8-bit image (quantised as the writer does) and its
// coverage mask: encoding time, PNG bytes, and decoding time through the image library, with the tiles' encoding of
// before (the image library's encoder, run-length deflate, "sub" filter) as the baseline in the same run. The table
// at the end gives each figure's ratio to the baseline, and the decoding time of today's PNG through the merge's and
// the pyramid's own decoder (fast dec) with its ratio to the image library's decoding of the same PNG. A last table
// compares deflate settings on today's filtered rows: what the choice of zlib's fastest run-length setting rests on.
#include <benchmark/benchmark.h>

#include "support/log_capture.h"
#include "support/png_image_data.h"
#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"
#include "zelvane/server/level_0/tile_png.h"
#include "zelvane/server/level_0/tile_png_decoder.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zelvane {
namespace {

constexpr int TILE = 1024;
const std::string COLLECTION_ID = "0123456789abcdef0123456789abcdef";

struct TileShape {
    const char *name;
    int bins_per_pixel;
    int pixel_rows_per_spectrum; // pixel rows one spectrum row spans
    int covered_rows;            // pixel rows the spectra reach
};

constexpr TileShape SHAPES[] = {
    {"fine", 1, 1, TILE},
    {"stretched", 32, 32, TILE},
    {"sparse", 1, 1, 16},
    // The last time rows of a band: a few rows uncovered.
    {"edge", 1, 1, 960},
    {"stretched edge", 32, 32, 960},
    // Half a time row.
    {"half", 1, 1, 512},
    {"stretched half", 32, 32, 512},
};

// A tile gridded from spectra of noise around a slope with a few narrow-band lines, as stage one grids them, and its
// 8-bit image as the writer quantises it.
struct Images {
    cv::Mat image;
    cv::Mat mask;
};

Images make_images(const TileShape &shape) {
    test::ensure_engine_loggers();
    set_sink_level(0, 6);
    const double grid_hz = 1e6;
    const PrecTime grid_sec(1.0);
    Tile0 tile(get_logger("Stage1Plane"), 0, 0, grid_sec, grid_hz, TILE, TILE);
    tile.reset(0, 0);
    const int bins = TILE * shape.bins_per_pixel + 2;
    const int rows = shape.covered_rows / shape.pixel_rows_per_spectrum + 1;
    cv::Mat power(rows, bins, CV_32F);
    cv::RNG rng(17);
    rng.fill(power, cv::RNG::NORMAL, 0.0, 2.0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < bins; ++c)
            power.at<float>(r, c) += -30.0f + 10.0f * static_cast<float>(c) / static_cast<float>(bins) +
                                     (c % 397 == 0 || (c + r) % 1021 == 0 ? 25.0f : 0.0f);
    const cv::Mat coverage(rows, bins, CV_8U, cv::Scalar(255));
    const double bin_hz = grid_hz / (TILE * shape.bins_per_pixel);
    const double row_seconds = static_cast<double>(shape.pixel_rows_per_spectrum) / TILE;
    cv::Mat power_scratch, coverage_scratch;
    tile.addSpectrum(power, coverage, power_scratch, coverage_scratch, PrecTime(0.0), 0.0, rows * row_seconds,
                     bins * bin_hz);
    // Rows the spectra did not reach are uncovered.
    if (shape.covered_rows < TILE) {
        tile.mask.rowRange(shape.covered_rows, TILE).setTo(0);
        tile.power.rowRange(shape.covered_rows, TILE).setTo(0);
    }
    test::TempDir dir;
    Tile0Writer writer(dir.path().string(), 0, COLLECTION_ID);
    float scale = 0, offset = 0;
    double min = 0, max = 0;
    writer.to_8bit(tile.power, tile.mask, scale, offset, min, max);
    return {writer.image_8bit().clone(), tile.mask.clone()};
}

const Images &images_of(int shape) {
    static std::map<int, Images> made;
    auto found = made.find(shape);
    if (found == made.end())
        found = made.emplace(shape, make_images(SHAPES[shape])).first;
    return found->second;
}

// The encoding tiles had before: the image library's PNG encoder with run-length deflate, which picks its fastest
// level and the "sub" filter.
void encode_before(const cv::Mat &image, std::vector<uint8_t> &out) {
    static const std::vector<int> params{cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_RLE};
    cv::imencode(".png", image, out, params);
}

void encode(bool baseline, const cv::Mat &image, std::vector<uint8_t> &out) {
    if (baseline)
        encode_before(image, out);
    else
        encode_tile_png(image, out);
}

struct Figures {
    double encode_ms = 0;
    double decode_ms = 0;
    double fast_decode_ms = 0;
    double bytes = 0;
};

std::string key_of(int shape, bool mask) {
    return std::string(SHAPES[shape].name) + (mask ? " mask" : " image");
}

// Args: shape, 0 image or 1 mask, 0 today's encoding or 1 the baseline.
void BM_Encode(benchmark::State &state) {
    const Images &images = images_of(static_cast<int>(state.range(0)));
    const cv::Mat &image = state.range(1) != 0 ? images.mask : images.image;
    const bool baseline = state.range(2) != 0;
    std::vector<uint8_t> png;
    for (auto _ : state)
        encode(baseline, image, png);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total()));
    state.counters["png_bytes"] = static_cast<double>(png.size());
    state.SetLabel(key_of(static_cast<int>(state.range(0)), state.range(1) != 0) + (baseline ? " baseline" : ""));
}

void BM_Decode(benchmark::State &state) {
    const Images &images = images_of(static_cast<int>(state.range(0)));
    const cv::Mat &image = state.range(1) != 0 ? images.mask : images.image;
    const bool baseline = state.range(2) != 0;
    std::vector<uint8_t> png;
    encode(baseline, image, png);
    cv::Mat decoded;
    for (auto _ : state)
        cv::imdecode(png, cv::IMREAD_GRAYSCALE, &decoded);
    if (cv::norm(decoded, image, cv::NORM_INF) != 0)
        state.SkipWithError("the decoded image differs");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total()));
    state.SetLabel(key_of(static_cast<int>(state.range(0)), state.range(1) != 0) + (baseline ? " baseline" : ""));
}

// Today's PNG through the decoder of the merge and the pyramid, which inflates it in one call.
void BM_DecodeFast(benchmark::State &state) {
    const Images &images = images_of(static_cast<int>(state.range(0)));
    const cv::Mat &image = state.range(1) != 0 ? images.mask : images.image;
    std::vector<uint8_t> png;
    encode(false, image, png);
    cv::Mat decoded;
    for (auto _ : state) {
        if (!decode_grey_tile_png(png.data(), png.size(), image.rows, image.cols, decoded)) {
            state.SkipWithError("the PNG was not decoded");
            return;
        }
    }
    if (cv::norm(decoded, image, cv::NORM_INF) != 0)
        state.SkipWithError("the decoded image differs");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total()));
    state.SetLabel(key_of(static_cast<int>(state.range(0)), state.range(1) != 0));
}

const auto SHAPE_ARGS = benchmark::CreateDenseRange(0, static_cast<int>(std::size(SHAPES)) - 1, 1);
BENCHMARK(BM_Encode)
    ->ArgsProduct({SHAPE_ARGS, {0, 1}, {1, 0}})
    ->ArgNames({"shape", "mask", "baseline"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)
    ->ArgsProduct({SHAPE_ARGS, {0, 1}, {1, 0}})
    ->ArgNames({"shape", "mask", "baseline"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFast)->ArgsProduct({SHAPE_ARGS, {0, 1}})->ArgNames({"shape", "mask"})->Unit(benchmark::kMillisecond);

// The table of ratios to the baseline, timed again here on one thread so that both encodings meet the same load.
void print_table() {
    constexpr int REPEATS = 20;
    std::printf("\n%-22s %12s %12s %12s %12s %12s %12s %12s %12s\n", "tile", "bytes", "bytes/base", "encode ms",
                "enc/base", "decode ms", "dec/base", "fast dec ms", "fast/dec");
    for (int s = 0; s < static_cast<int>(std::size(SHAPES)); ++s) {
        for (const bool mask : {false, true}) {
            const Images &images = images_of(s);
            const cv::Mat &image = mask ? images.mask : images.image;
            Figures f[2];
            for (int round = 0; round < REPEATS; ++round) {
                for (const int baseline : {1, 0}) {
                    std::vector<uint8_t> png;
                    const auto t0 = std::chrono::steady_clock::now();
                    encode(baseline != 0, image, png);
                    const auto t1 = std::chrono::steady_clock::now();
                    cv::Mat decoded = cv::imdecode(png, cv::IMREAD_GRAYSCALE);
                    const auto t2 = std::chrono::steady_clock::now();
                    f[baseline].encode_ms += std::chrono::duration<double, std::milli>(t1 - t0).count() / REPEATS;
                    f[baseline].decode_ms += std::chrono::duration<double, std::milli>(t2 - t1).count() / REPEATS;
                    f[baseline].bytes = static_cast<double>(png.size());
                    if (baseline == 0) {
                        const auto t3 = std::chrono::steady_clock::now();
                        const bool decoded_fast =
                            decode_grey_tile_png(png.data(), png.size(), image.rows, image.cols, decoded);
                        const auto t4 = std::chrono::steady_clock::now();
                        if (!decoded_fast || cv::norm(decoded, image, cv::NORM_INF) != 0)
                            std::printf("%s: the fast decoder does not give the image\n", key_of(s, mask).c_str());
                        f[0].fast_decode_ms += std::chrono::duration<double, std::milli>(t4 - t3).count() / REPEATS;
                    }
                }
            }
            std::printf("%-22s %12.0f %12.3f %12.3f %12.3f %12.3f %12.3f %12.3f %12.3f\n", key_of(s, mask).c_str(),
                        f[0].bytes, f[0].bytes / f[1].bytes, f[0].encode_ms, f[0].encode_ms / f[1].encode_ms,
                        f[0].decode_ms, f[0].decode_ms / f[1].decode_ms, f[0].fast_decode_ms,
                        f[0].fast_decode_ms / f[0].decode_ms);
        }
    }
}

// The filtered rows of a PNG: the inflated data of its image chunks.
std::vector<uint8_t> filtered_rows(const std::vector<uint8_t> &png, size_t raw_bytes) {
    const std::vector<uint8_t> compressed = test::png_image_data(png);
    std::vector<uint8_t> raw(raw_bytes);
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK || raw_size != raw.size())
        std::printf("the image data does not inflate\n");
    return raw;
}

// The storage library's fast compressor at `level`, as the encoder calls it, into a zlib stream; its length.
size_t isal_compress(const std::vector<uint8_t> &raw, std::vector<uint8_t> &packed, int level) {
    static std::vector<uint8_t> level_buffer(ISAL_DEF_LVL1_DEFAULT);
    static isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    stream.gzip_flag = IGZIP_ZLIB;
    stream.level = static_cast<uint32_t>(level);
    stream.level_buf = level_buffer.data();
    stream.level_buf_size = static_cast<uint32_t>(level_buffer.size());
    stream.next_in = const_cast<uint8_t *>(raw.data());
    stream.avail_in = static_cast<uint32_t>(raw.size());
    stream.next_out = packed.data();
    stream.avail_out = static_cast<uint32_t>(packed.size());
    if (isal_deflate_stateless(&stream) != COMP_OK)
        std::printf("the fast compressor failed\n");
    return stream.total_out;
}

// Deflate settings for today's filtered rows, against zlib's fastest level with run-length matching, a 32 kB window
// and memory level 8 (the encoder picks that, zlib's coding byte by byte or the storage library's fast compressor at
// level 1 by the rows' runs: the first table shows its pick). Each is timed (best of a few rounds, on one thread) for
// compression, and for decompression by zlib (the image library's decoder, the Explorer's) and by the one-call
// inflater that the merge and the pyramid use; with the compressed bytes.
void print_settings_table() {
    struct Setting {
        const char *name;
        int level;    // zlib level, libdeflate's when memory is 0, the fast compressor's when it is -1
        int memory;   // zlib memory level; 0: libdeflate; -1: the fast compressor
        int strategy; // zlib strategy
    };
    const Setting settings[] = {{"zlib 1 rle m8", 1, 8, Z_RLE},
                                {"zlib 1 rle m9", 1, 9, Z_RLE},
                                {"zlib 1 rle m7", 1, 7, Z_RLE},
                                {"zlib 1 huffman m8", 1, 8, Z_HUFFMAN_ONLY},
                                {"zlib 1 default m8", 1, 8, Z_DEFAULT_STRATEGY},
                                {"libdeflate 1", 1, 0, 0},
                                {"libdeflate 6", 6, 0, 0},
                                {"isa-l 1", 1, -1, 0}};
    constexpr int ROUNDS = 5;
    std::printf("\n%-22s %-18s %10s %10s %12s %12s %12s\n", "tile", "deflate", "bytes", "bytes/rle", "encode ms",
                "zlib inf ms", "one-call ms");
    libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    for (int s = 0; s < static_cast<int>(std::size(SHAPES)); ++s) {
        for (const bool mask : {false, true}) {
            const Images &images = images_of(s);
            const cv::Mat &image = mask ? images.mask : images.image;
            std::vector<uint8_t> png;
            encode_tile_png(image, png);
            const std::vector<uint8_t> raw = filtered_rows(png, image.total() + static_cast<size_t>(image.rows));
            std::vector<uint8_t> packed(compressBound(static_cast<uLong>(raw.size())) + 64);
            std::vector<uint8_t> back(raw.size());
            double rle_bytes = 0;
            for (const Setting &setting : settings) {
                double encode_ms = 1e30;
                double zlib_ms = 1e30;
                double one_call_ms = 1e30;
                size_t bytes = 0;
                // Set up once, as the writers keep theirs.
                libdeflate_compressor *compressor =
                    setting.memory == 0 ? libdeflate_alloc_compressor(setting.level) : nullptr;
                z_stream stream{};
                if (setting.memory > 0)
                    deflateInit2(&stream, setting.level, Z_DEFLATED, 15, setting.memory, setting.strategy);
                for (int round = 0; round < ROUNDS; ++round) {
                    const auto t0 = std::chrono::steady_clock::now();
                    if (setting.memory == -1) {
                        bytes = isal_compress(raw, packed, setting.level);
                    } else if (compressor != nullptr) {
                        bytes =
                            libdeflate_zlib_compress(compressor, raw.data(), raw.size(), packed.data(), packed.size());
                    } else {
                        deflateReset(&stream);
                        stream.next_in = const_cast<Bytef *>(raw.data());
                        stream.avail_in = static_cast<uInt>(raw.size());
                        stream.next_out = packed.data();
                        stream.avail_out = static_cast<uInt>(packed.size());
                        deflate(&stream, Z_FINISH);
                        bytes = packed.size() - stream.avail_out;
                    }
                    const auto t1 = std::chrono::steady_clock::now();
                    uLongf back_size = back.size();
                    const bool inflated = uncompress(back.data(), &back_size, packed.data(), bytes) == Z_OK;
                    const auto t2 = std::chrono::steady_clock::now();
                    const bool one_call = libdeflate_zlib_decompress(inflater, packed.data(), bytes, back.data(),
                                                                     back.size(), nullptr) == LIBDEFLATE_SUCCESS;
                    const auto t3 = std::chrono::steady_clock::now();
                    if (!inflated || !one_call || back != raw)
                        std::printf("%s: does not inflate back\n", setting.name);
                    encode_ms = std::min(encode_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
                    zlib_ms = std::min(zlib_ms, std::chrono::duration<double, std::milli>(t2 - t1).count());
                    one_call_ms = std::min(one_call_ms, std::chrono::duration<double, std::milli>(t3 - t2).count());
                }
                if (compressor != nullptr)
                    libdeflate_free_compressor(compressor);
                else if (setting.memory > 0)
                    deflateEnd(&stream);
                if (rle_bytes == 0)
                    rle_bytes = static_cast<double>(bytes);
                std::printf("%-22s %-18s %10zu %10.3f %12.3f %12.3f %12.3f\n", key_of(s, mask).c_str(), setting.name,
                            bytes, static_cast<double>(bytes) / rle_bytes, encode_ms, zlib_ms, one_call_ms);
            }
        }
    }
    libdeflate_free_decompressor(inflater);
}

} // namespace
} // namespace zelvane

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    zelvane::print_table();
    zelvane::print_settings_table();
    benchmark::Shutdown();
    return 0;
}
