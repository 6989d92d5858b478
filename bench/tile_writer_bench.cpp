// Level-0 tile writing speed: quantisation, PNG encoding, record building, digest and checked writes of 512 x 512
// tiles, with the PNG settings and the whole-index re-digest it replaced as baselines; and a row of the sparse tiles
// of a short recording at the Engine's default resolution (1024 x 1024 tiles with 16 rows of spectra), against the
// bare PNG encoding of each tile's image and mask.
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/server/level_0/iq_tile.h"
#include "zelvane/server/level_0/iq_tile_writer.h"
#include "zelvane/server/level_0/ordered_parallel_runner.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"
#include "zelvane/server/level_0/tile_png.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fstream>

namespace zelvane {
namespace {

constexpr int SIZE = 512;
const std::string COLLECTION_ID = "0123456789abcdef0123456789abcdef";

// A spectrogram-like tile: noise around a slope, a few narrow-band lines, fully covered.
std::shared_ptr<Tile0> spectrogram_tile() {
    test::ensure_engine_loggers();
    auto tile = std::make_shared<Tile0>(get_logger("Stage1Plane"), 0, 0, PrecTime(10.0), 500000.0, SIZE, SIZE);
    tile->reset(160000000, 2800);
    cv::RNG rng(7);
    rng.fill(tile->power, cv::RNG::NORMAL, 0.0, 2.0);
    for (int r = 0; r < SIZE; ++r)
        for (int c = 0; c < SIZE; ++c)
            tile->power.at<float>(r, c) += -30.0f + 0.01f * c + (c % 61 == 0 ? 25.0f : 0.0f);
    tile->mask.setTo(255);
    return tile;
}

void BM_WriteSpectrogramTile(benchmark::State &state) {
    test::ensure_engine_loggers();
    test::TempDir dir;
    Tile0Writer writer(dir.path().string(), 0, COLLECTION_ID);
    const auto tile = spectrogram_tile();
    double min = 0, max = 0;
    for (auto _ : state)
        writer.writeTile(tile, min, max);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * SIZE * SIZE); // one byte per 8-bit pixel
    state.counters["record_bytes"] = double(writer.data_pos()) / double(state.iterations());
}
BENCHMARK(BM_WriteSpectrogramTile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WriteIQTile(benchmark::State &state) {
    test::ensure_engine_loggers();
    test::TempDir dir;
    IQTileWriter writer(dir.path().string(), 0, COLLECTION_ID);
    auto tile = std::make_shared<IQTile>(PrecTime(0.25), 262144.0, SIZE, SIZE, 2, get_logger("IQPlane"));
    tile->setRegion(3, 1, 0, 7, PrecTime(1600000000.0), 1.4e9);
    cv::RNG rng(9);
    for (auto &plane : tile->planes)
        rng.fill(plane, cv::RNG::NORMAL, 0.0, 50.0);
    tile->mask.setTo(255);
    for (auto _ : state)
        writer.writeTile(tile);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * SIZE * SIZE * 4);
}
BENCHMARK(BM_WriteIQTile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// PNG settings for the 8-bit image and the mask of one tile: 0 ours, 1 level 1 named explicitly, 2 Huffman only,
// 3 no compression.
void BM_PngImageAndMask(benchmark::State &state) {
    const auto tile = spectrogram_tile();
    cv::Mat image;
    cv::normalize(tile->power, image, 0, 255, cv::NORM_MINMAX, CV_8U);
    const std::vector<int> settings[] = {
        {},
        {cv::IMWRITE_PNG_COMPRESSION, 1},
        {cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_HUFFMAN_ONLY},
        {cv::IMWRITE_PNG_COMPRESSION, 0},
    };
    const auto choice = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> image_png, mask_png;
    for (auto _ : state) {
        if (choice == 0) {
            encode_tile_png(image, image_png);
            encode_tile_png(tile->mask, mask_png);
        } else {
            cv::imencode(".png", image, image_png, settings[choice]);
            cv::imencode(".png", tile->mask, mask_png, settings[choice]);
        }
    }
    state.SetBytesProcessed(state.iterations() * SIZE * SIZE);
    state.counters["png_bytes"] = double(image_png.size() + mask_png.size());
}
BENCHMARK(BM_PngImageAndMask)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

constexpr int SPARSE_SIZE = 1024;
constexpr int SPARSE_ROWS = 16;
constexpr int SPARSE_ROW_TILES = 32;

// A row of tiles as a recording of 16 spectra leaves them: noise and a few lines in rows 500 to 515 (the first and
// last covered in part), nothing elsewhere.
std::vector<std::shared_ptr<Tile0>> sparse_row() {
    test::ensure_engine_loggers();
    std::vector<std::shared_ptr<Tile0>> row;
    cv::RNG rng(5);
    for (int64_t fi = 0; fi < SPARSE_ROW_TILES; ++fi) {
        auto tile = std::make_shared<Tile0>(get_logger("Stage1Plane"), 0, 0, PrecTime(91.62596898), 5722.0458984375,
                                            SPARSE_SIZE, SPARSE_SIZE);
        tile->reset(19000000, 262000 + fi);
        const cv::Range rows(500, 500 + SPARSE_ROWS);
        cv::Mat power = tile->power.rowRange(rows);
        rng.fill(power, cv::RNG::NORMAL, 12.0, 1.5);
        power.col(static_cast<int>(fi * 37 % SPARSE_SIZE)) += 20.0f;
        tile->mask.rowRange(rows).setTo(255);
        power.row(0) *= 0.4f;
        tile->mask.row(rows.start).setTo(102);
        power.row(SPARSE_ROWS - 1) *= 0.7f;
        tile->mask.row(rows.end - 1).setTo(178);
        row.push_back(tile);
    }
    return row;
}

// The row written through the writer on the calling thread alone.
void BM_WriteSparseRow(benchmark::State &state) {
    const auto row = sparse_row();
    test::TempDir dir;
    Tile0Writer writer(dir.path().string(), 0, COLLECTION_ID);
    writer.set_workers(std::make_shared<OrderedParallelRunner>(0));
    std::vector<std::pair<double, double>> ranges;
    for (auto _ : state) {
        writer.start_empty();
        writer.writeTiles(row, ranges);
    }
    state.SetItemsProcessed(state.iterations() * SPARSE_ROW_TILES);
}
BENCHMARK(BM_WriteSparseRow)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Baseline: the PNG encoding alone of each tile's 8-bit image and mask, as a writer encoding both would spend it.
void BM_SparseRowPngOnly(benchmark::State &state) {
    const auto row = sparse_row();
    std::vector<cv::Mat> images;
    for (const auto &tile : row) {
        cv::Mat image;
        tile->power.convertTo(image, CV_8U, 10.0, 20.0);
        images.push_back(image);
    }
    std::vector<uint8_t> image_png, mask_png;
    for (auto _ : state)
        for (size_t i = 0; i < row.size(); ++i) {
            encode_tile_png(images[i], image_png);
            encode_tile_png(row[i]->mask, mask_png);
        }
    state.SetItemsProcessed(state.iterations() * SPARSE_ROW_TILES);
}
BENCHMARK(BM_SparseRowPngOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// What checking the index by digesting the whole file after every tile cost, at an index of this many tiles.
void BM_WholeIndexRedigest(benchmark::State &state) {
    test::TempDir dir;
    const std::string path = (dir / "index.zlm").string();
    {
        std::ofstream out(path, std::ios::binary);
        const std::string record(88, 'x');
        for (int64_t i = 0; i < state.range(0); ++i)
            out.write(record.data(), 88);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(blake3_file_hex(path));
}
BENCHMARK(BM_WholeIndexRedigest)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zelvane

BENCHMARK_MAIN();
