// Shared helpers of the merge and pyramid tests: collections with a fixed key, per-pass level-0 tiles written by the
// level-0 writers, reading tiles back as dB, and byte snapshots of a prep folder.
#pragma once

#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/zlc_metadata.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/iq_tile.h"
#include "zelvane/server/level_0/iq_tile_writer.h"
#include "zelvane/server/level_0/tile0.h"
#include "zelvane/server/level_0/tile0_writer.h"
#include "zelvane/server/level_n/tile0_merger.h"
#include "zelvane/zls_tile_generated.h"

#include "zelvane/server/level_0/level0_fixtures.h"

#include "support/memory_temp_dir.h"
#include "support/scoped_env.h"

#include <opencv2/core.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

// A collection of tiles `rows` x `cols` under a fixed key and IV, so that two runs write identical files.
inline std::shared_ptr<ZLCMetadata> test_collection(int rows, int cols, bool iq = false) {
    auto collection = make_zlc_metadata({{"pass.raw", "0123456789abcdef0123456789abcdef"}}, iq, false, false, 0, 64, 0,
                                        TileSize{cols, rows}, 1000.0, 0.5);
    for (size_t i = 0; i < collection->encryption_key.size(); ++i)
        collection->encryption_key[i] = static_cast<uint8_t>(i + 1);
    for (size_t i = 0; i < collection->encryption_iv.size(); ++i)
        collection->encryption_iv[i] = static_cast<uint8_t>(0xa0 + i);
    return collection;
}

// One level-0 tile as a pass of stage one makes it: dB image (float32) and coverage mask (8-bit).
struct Level0Tile {
    int64_t ti = 0;
    int64_t fi = 0;
    cv::Mat db;
    cv::Mat mask;
};

// A fully covered tile whose dB values are the integers `low`, `low` + 1, ... wrapping at 256 values, so that the
// level-0 writer quantises them with scale 1 and reads them back exactly when they span 255 dB.
inline Level0Tile full_tile(int64_t ti, int64_t fi, int rows, int cols, float low = 0.0f, uint64_t seed = 1) {
    Level0Tile tile{ti, fi, cv::Mat(rows, cols, CV_32F), cv::Mat(rows, cols, CV_8U, cv::Scalar(255))};
    cv::RNG rng(seed);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            tile.db.at<float>(r, c) = low + static_cast<float>(rng.uniform(0, 256));
    // The range is pinned at both ends so that the quantisation is exact.
    tile.db.at<float>(0, 0) = low;
    tile.db.at<float>(rows - 1, cols - 1) = low + 255.0f;
    return tile;
}

// Writes the tiles in order into the fragmented folder of `prep`, as the passes of stage one do, and leaves the
// fragmented index digest in the collection, where stage one leaves it.
inline void write_fragmented(const std::string &prep, ZLCMetadata &collection, const std::vector<Level0Tile> &tiles,
                             TileFileOptions options = {}) {
    ensure_engine_loggers();
    Tile0Writer writer(prep, 0, collection.basename, std::move(options));
    writer.start_empty();
    for (const auto &source : tiles) {
        auto tile = std::make_shared<Tile0>(get_logger("Stage1Plane"), 0, 0, PrecTime(collection.gridSec),
                                            collection.gridHz, collection.tileSize.height, collection.tileSize.width);
        tile->reset(source.ti, source.fi);
        source.db.copyTo(tile->power);
        source.mask.copyTo(tile->mask);
        double min = 0;
        double max = 0;
        writer.writeTile(tile, min, max);
    }
    collection.zlmHash = writer.meta_hash();
}

// IQ tiles of the given keys (ti, fi, fes, ci), random samples, fully covered.
inline void write_fragmented_iq(const std::string &prep, ZLCMetadata &collection,
                                const std::vector<std::array<int64_t, 4>> &keys) {
    ensure_engine_loggers();
    IQTileWriter writer(prep, 0, collection.basename);
    writer.start_empty();
    uint64_t seed = 7;
    for (const auto &key : keys) {
        auto tile =
            std::make_shared<IQTile>(PrecTime(collection.gridSec), collection.gridHz, collection.tileSize.height,
                                     collection.tileSize.width, 2, get_logger("IQPlane"));
        tile->setRegion(key[0], key[1], key[2], key[3], PrecTime(0.0), 0.0);
        cv::RNG rng(seed++);
        for (auto &plane : tile->planes)
            rng.fill(plane, cv::RNG::UNIFORM, -1.0, 1.0);
        tile->mask.setTo(255);
        writer.writeTile(tile);
    }
    collection.iqmHash = writer.meta_hash();
}

// Stage two to its end.
inline void merge(const std::string &prep, const std::shared_ptr<ZLCMetadata> &collection, TileFileOptions options = {},
                  size_t workers = 0) {
    Tile0Merger merger(prep, prep, collection, std::move(options), workers);
    StageProgress progress;
    merger.process(progress);
}

// The dB image of a stored tile: (pixel - offset) / scale.
inline cv::Mat tile_db(const ZLSTile &tile) {
    const cv::Mat image = decode_png(tile.image()->data(), tile.image()->size());
    cv::Mat db;
    image.convertTo(db, CV_32F, 1.0 / tile.scale(), -tile.offset() / tile.scale());
    return db;
}

inline cv::Mat tile_mask(const ZLSTile &tile) {
    return decode_png(tile.mask()->data(), tile.mask()->size());
}

} // namespace zelvane::test
