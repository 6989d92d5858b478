// Published collections made by the Engine's own stages, once per process.
#include "support/published_collection.h"

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include "zelvane/common/collection_file_names.h"
#include "zelvane/common/hashing.h"
#include "zelvane/common/identifiers.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/zlc_file.h"
#include "zelvane/common/zlc_metadata.h"
#include "zelvane/server/engine/collection_description_writer.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/tiler0.h"
#include "zelvane/server/level_n/tile0_merger.h"
#include "zelvane/server/level_n/tiler_n.h"

#include <opencv2/core/utility.hpp>

#include <mutex>
#include <stdexcept>

namespace zelvane::test {
namespace {

namespace fs = std::filesystem;

// 1 MHz channels, 64-bin spectra 32 samples apart, tiles of 32 x 32 pixels: 500 kHz by 1.024 ms, one pixel per bin
// and per row, as IQ tiles require.
constexpr int64_t NFFT = 64;
constexpr int64_t STEP = 32;
constexpr int32_t TILE = 32;
constexpr double SAMPLE_RATE = 1e6;
constexpr double GRID_HZ = TILE * SAMPLE_RATE / NFFT;
constexpr double GRID_SEC = TILE * STEP / SAMPLE_RATE;
constexpr int64_t BLOCK = 1024;
constexpr int64_t BLOCKS = 8;
constexpr float MEMORY_GB = 0.5f;

struct Made {
    TempDir dir;
    PublishedCollection collection;
};

void make(Made &made, bool iq) {
    ensure_engine_loggers();
    const fs::path downloads = made.dir / "downloads";
    const fs::path prep = made.dir / "prep";
    const fs::path published = made.dir / "public";
    fs::create_directories(downloads);
    fs::create_directories(published);

    SyntheticGuppiConfig config;
    config.nchan = 4;
    config.obsfreq_mhz = 1500.0;
    config.chan_bw_mhz = 1.0;
    config.samples_per_block = BLOCK;
    config.tones = {{1, 8 * SAMPLE_RATE / NFFT, 30.0, -1, 0.0}, {2, -12 * SAMPLE_RATE / NFFT, 20.0, -1, 0.0}};
    config.noise_rms = 3.0;
    config.seed = 11;
    SyntheticGuppiWriter writer(config);
    const std::string raw_name = "synthetic.0000.raw";
    writer.write_file(downloads / raw_name, writer.contiguous_blocks(0, BLOCKS));

    auto collection = make_zlc_metadata({{raw_name, md5_hex(read_file_bytes(downloads / raw_name))}}, iq, false, false,
                                        0, NFFT, NFFT - STEP, TileSize{TILE, TILE}, GRID_HZ, GRID_SEC);
    if (!generate_key_iv(collection->encryption_key.data(), collection->encryption_iv.data()))
        throw std::runtime_error("published_collection: no random key");
    collection->uuid = new_uuid_text();
    collection->description = iq ? "synthetic collection with IQ" : "synthetic collection";

    // The collection is tiny: OpenCV's worker pool (whose locks race detectors cannot see) is not needed for it.
    const int opencv_threads = cv::getNumThreads();
    cv::setNumThreads(0);
    StageProgress progress;
    Tiler0(downloads.string(), prep.string(), collection, false, MEMORY_GB).run(&progress);
    Tile0Merger(prep.string(), prep.string(), collection).process(progress);
    TilerN(collection, prep.string(), MEMORY_GB).process(progress);
    cv::setNumThreads(opencv_threads);

    // What the finished job moves to "public": the index and data files, then the plain description and the uuid.
    const std::string &basename = collection->basename;
    for (const auto &entry : fs::directory_iterator(prep)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && name.rfind(basename, 0) == 0 &&
            (ext == ".zlm" || ext == ".zls" || ext == ".iqm" || ext == ".iqs"))
            fs::copy_file(entry.path(), published / name);
    }
    if (!write_collection_details(published.string(), collection, get_logger("Engine"), false))
        throw std::runtime_error("published_collection: description not written");
    write_file_bytes(get_uuid_path(published.string(), basename), collection->uuid + "\n");

    auto loaded = load_zlc_file(get_zlc_path(published.string(), basename), get_logger("Engine"));
    if (!loaded)
        throw std::runtime_error("published_collection: description does not load");
    made.collection.basename = basename;
    made.collection.uuid = collection->uuid;
    made.collection.iq = iq;
    made.collection.metadata = loaded->metadata;
    made.collection.zlc_hash = blake3_file_hex(get_zlc_path(published.string(), basename));
    made.collection.source = published;
}

} // namespace

const PublishedCollection &published_collection(bool iq) {
    static std::mutex mutex;
    static std::unique_ptr<Made> made[2];
    std::lock_guard lock(mutex);
    auto &slot = made[iq ? 1 : 0];
    if (!slot) {
        auto fresh = std::make_unique<Made>();
        make(*fresh, iq);
        slot = std::move(fresh);
    }
    return slot->collection;
}

fs::path publish_copy(const PublishedCollection &collection, const fs::path &data_directory) {
    const fs::path published = data_directory / "public";
    fs::create_directories(published);
    for (const auto &entry : fs::directory_iterator(collection.source))
        fs::copy_file(entry.path(), published / entry.path().filename(), fs::copy_options::overwrite_existing);
    return published;
}

} // namespace zelvane::test
