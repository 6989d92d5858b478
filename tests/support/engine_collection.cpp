// Runs the Engine's tiling stages on synthetic raw files.
#include "support/engine_collection.h"

#include "support/log_capture.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/server/engine/job_progress.h"
#include "zelvane/server/level_0/tiler0.h"
#include "zelvane/server/level_n/tile0_merger.h"
#include "zelvane/server/level_n/tiler_n.h"

#include "support/temp_dir.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/identifiers.h"

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include <algorithm>
#include <limits>

namespace zelvane::test {

namespace fs = std::filesystem;

// Each spectrum has 64 bins and spectra start 32 samples apart, so consecutive spectra overlap by
// NFFT - STEP = 32 samples.
EngineCollection make_engine_collection(const fs::path &dir, const EngineCollectionSpec &spec) {
    constexpr int64_t NFFT = 64;
    constexpr int64_t STEP = 32;
    constexpr int64_t BLOCK = 1024;
    ensure_engine_loggers();
    const fs::path downloads = dir / "downloads";
    const fs::path prep = dir / "prep";
    fs::create_directories(downloads);
    fs::create_directories(prep);

    EngineCollection made;
    std::vector<IQFile> files;
    int64_t first_sample = 0;
    // Each file gets seed 11 + n, so its noise differs from the other files but is the same on
    // every run.
    for (size_t n = 0; n < spec.file_tones.size(); ++n) {
        SyntheticGuppiConfig config;
        config.nchan = spec.channels;
        config.obsfreq_mhz = 1500.0;
        config.chan_bw_mhz = 1.0;
        config.samples_per_block = BLOCK;
        config.tones = spec.file_tones[n];
        config.noise_rms = spec.noise_rms;
        config.seed = 11 + n;
        SyntheticGuppiWriter writer(config);
        const std::string name = fmt::format("{}.{:04}.raw", spec.raw_stem, n);
        // Each file's blocks start at the running first_sample, so file n+1 continues exactly
        // where file n ended.
        writer.write_file(downloads / name, writer.contiguous_blocks(first_sample, spec.blocks_per_file));
        // Each file is listed by name and the MD5 of its bytes as written.
        files.push_back({name, md5_hex(read_file_bytes(downloads / name))});
        made.sample_rate_hz = writer.sample_rate_hz();
        made.file_start_sec.push_back(static_cast<double>(writer.unix_start_sec()) +
                                      static_cast<double>(first_sample) / made.sample_rate_hz);
        // The next file starts blocks_per_file × step_samples later: with 8 blocks of 1024
        // samples, that is 8192 samples on.
        first_sample += spec.blocks_per_file * writer.step_samples();
        // After the last file, one more boundary is pushed: its end. So file_start_sec has one
        // entry more than there are files. The channel centres come from this last writer, since
        // every file uses the same channel settings.
        if (n + 1 == spec.file_tones.size()) {
            made.file_start_sec.push_back(static_cast<double>(writer.unix_start_sec()) +
                                          static_cast<double>(first_sample) / made.sample_rate_hz);
            for (int64_t channel = 0; channel < config.nchan; ++channel) {
                made.channel_centre_hz.push_back(writer.channel_centre_hz(channel));
            }
        }
    }
    // At the 1 MHz rate, 1e6 / 64 = 15625 Hz per bin and 32 / 1e6 = 32 µs per row.
    made.bin_hz = made.sample_rate_hz / NFFT;
    made.row_sec = STEP / made.sample_rate_hz;
    // One front-end setting per raw file, as the job's preparation derives them from the headers.
    std::vector<FrontEndSetting> settings;
    // Consecutive boundaries give each file its time span, so this loop runs once per file.
    for (size_t n = 0; n + 1 < made.file_start_sec.size(); ++n) {
        FrontEndSetting setting{{made.file_start_sec[n], made.file_start_sec[n + 1]}, {}, {}};
        for (const double centre : made.channel_centre_hz) {
            // Each channel spans its centre ± half the sample rate. The overall range runs from
            // the lowest centre minus half to the highest plus half.
            setting.channelsHz.push_back({centre - made.sample_rate_hz / 2, centre + made.sample_rate_hz / 2});
        }
        const auto [low, high] = std::minmax_element(made.channel_centre_hz.begin(), made.channel_centre_hz.end());
        setting.freqHz = {*low - made.sample_rate_hz / 2, *high + made.sample_rate_hz / 2};
        settings.push_back(setting);
    }

    // Tile grid steps are tile pixels times the bin and row sizes: with tile 32 that is 500000 Hz
    // and 1.024 ms per tile.
    auto collection =
        make_zlc_metadata(files, spec.iq, false, false, 0, NFFT, NFFT - STEP, TileSize{spec.tile, spec.tile},
                          spec.tile * made.bin_hz, spec.tile * made.row_sec);
    collection->provider = Provider::LOCAL;
    collection->frontEndSettings = settings;
    collection->uuid = new_uuid_text();
    if (!generate_key_iv(collection->encryption_key.data(), collection->encryption_iv.data())) {
        throw std::runtime_error("make_engine_collection: no random key");
    }
    // Test collections are small: OpenCV's worker pool (whose locks race detectors cannot see) is not needed.
    const int opencv_threads = cv::getNumThreads();
    cv::setNumThreads(0);
    StageProgress progress;
    // The stages run in this order because each one reads what the one before wrote into prep:
    // level-0 tiles, then the merge in place, then the pyramid.
    Tiler0(downloads.string(), prep.string(), collection, false, 0.5f).run(&progress);
    Tile0Merger(prep.string(), prep.string(), collection).process(progress);
    TilerN(collection, prep.string(), 0.5f).process(progress);
    cv::setNumThreads(opencv_threads);

    // The extent the level-0 tiles cover.
    const auto index =
        loadZLM(get_zlm_path(prep.string(), collection->basename, false), false, get_logger("Stage3"), -1, "");
    // The minima start at the largest int64 and the maxima at the smallest, so the first level-0
    // record sets all four.
    int64_t ti_min = std::numeric_limits<int64_t>::max();
    int64_t ti_max = std::numeric_limits<int64_t>::min();
    int64_t fi_min = ti_min;
    int64_t fi_max = ti_max;
    for (const auto &record : *index) {
        // Only records with tz and fz both zero are level-0 tiles. Pyramid tiles are left out of
        // the extent.
        if (record->tz == 0 && record->fz == 0) {
            ti_min = std::min(ti_min, record->ti);
            ti_max = std::max(ti_max, record->ti);
            fi_min = std::min(fi_min, record->fi);
            fi_max = std::max(fi_max, record->fi);
        }
    }
    // An index marks the start of its tile, so the upper edge uses max + 1: time indices 0 to 3
    // give 0 to 4 × gridSec.
    collection->bounds.time = {static_cast<double>(ti_min) * collection->gridSec,
                               static_cast<double>(ti_max + 1) * collection->gridSec};
    collection->bounds.freq = {static_cast<double>(fi_min) * collection->gridHz,
                               static_cast<double>(fi_max + 1) * collection->gridHz};
    made.metadata = collection;
    made.folder = prep.string();
    return made;
}

} // namespace zelvane::test
