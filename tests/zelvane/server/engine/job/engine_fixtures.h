// Shared helpers of the job controller's tests, its child program and its benchmark: an installed configuration with
// a data directory of its own, synthetic raw files in its downloads folder with their catalogue entries, fixed uuids
// and keys for runs that must match byte for byte, and the checks of a published collection.
#pragma once

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tile_index_loaders.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/common/config/config.h"
#include "zelvane/server/engine/job/engine.h"
#include "zelvane/server/engine/local_raw_files.h"
#include "zelvane/server/engine/open_data_archive_file.h"

#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/memory_temp_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::test {

// 1 MHz channels; a 20 kHz resolution gives 64-point FFTs 32 samples apart, so a 1024-row tile spans 32768 samples.
inline constexpr double JOB_SAMPLE_RATE = 1e6;
inline constexpr float JOB_BIN_HZ = 20000.0f;

struct JobFile {
    std::string name;
    double obsfreq_mhz = 1500.0;
    int64_t first_sample = 0;
    int64_t blocks = 4;
    std::vector<GuppiTone> tones;
    int64_t npol = 2;
};

inline GuppiTone job_tone(int64_t channel, double offset_hz) {
    GuppiTone tone;
    tone.channel = channel;
    tone.offset_hz = offset_hz;
    tone.amplitude = 30.0;
    return tone;
}

// Two files at 1500 MHz with a gap of half a tile row between them, and one at 1510 MHz.
inline std::vector<JobFile> standard_job_files(int64_t blocks_per_file = 4, int64_t samples_per_block = 8192) {
    const int64_t span = blocks_per_file * samples_per_block;
    return {{"obs.0000.raw", 1500.0, 0, blocks_per_file, {job_tone(1, 100e3)}},
            {"obs.0001.raw", 1500.0, span + 16384, blocks_per_file, {job_tone(2, -200e3)}},
            {"obs.0002.raw", 1510.0, 2 * span + 16384, blocks_per_file, {job_tone(0, 50e3)}}};
}

inline SyntheticGuppiConfig job_file_config(const JobFile &file, uint64_t index, int64_t samples_per_block) {
    SyntheticGuppiConfig config;
    config.nchan = 4;
    config.npol = file.npol;
    config.obsfreq_mhz = file.obsfreq_mhz;
    config.chan_bw_mhz = JOB_SAMPLE_RATE / 1e6;
    config.samples_per_block = samples_per_block;
    config.tones = file.tones;
    config.noise_rms = 3.0;
    config.seed = 11 + index;
    return config;
}

// The catalogue entries of raw files already in `downloads` (MD5 sums included).
inline ODAFileSet job_file_entries(const std::filesystem::path &downloads, const std::vector<JobFile> &files,
                                   int64_t samples_per_block = 8192) {
    ODAFileSet set;
    uint64_t index = 0;
    for (const JobFile &file : files) {
        const SyntheticGuppiWriter writer(job_file_config(file, index, samples_per_block));
        const auto path = downloads / file.name;
        auto entry = std::make_shared<OpenDataArchiveFile>();
        entry->index = index++;
        entry->object = "SYNTH-1";
        entry->download_link = "https://archive.test/raw/" + file.name;
        entry->md5_sum = md5_file_hex(path.string());
        entry->tbin = 1.0 / JOB_SAMPLE_RATE;
        entry->center_frequency = file.obsfreq_mhz;
        entry->start_utc = static_cast<double>(writer.unix_start_sec()) + file.first_sample / JOB_SAMPLE_RATE;
        set.insert(entry);
    }
    return set;
}

// Writes the raw files into `downloads` and returns their catalogue entries.
inline ODAFileSet write_job_files(const std::filesystem::path &downloads, const std::vector<JobFile> &files,
                                  int64_t samples_per_block = 8192) {
    std::filesystem::create_directories(downloads);
    uint64_t index = 0;
    for (const JobFile &file : files) {
        const SyntheticGuppiWriter writer(job_file_config(file, index++, samples_per_block));
        writer.write_file(downloads / file.name, writer.contiguous_blocks(file.first_sample, file.blocks));
    }
    return job_file_entries(downloads, files, samples_per_block);
}

// The job panel's parameters for the test files.
inline JobParams job_params(bool iq = true) {
    JobParams params(iq);
    params.desired_bin_size = JOB_BIN_HZ;
    return params;
}

// An installed configuration in a share folder of its own, with its default data directory; removed at the end.
class EngineConfig {
public:
    explicit EngineConfig(const std::filesystem::path &share) : env_("ZELVANE_SHARE", share.string()) {
        ensure_engine_loggers();
        Config::create_instance();
    }
    ~EngineConfig() { Config::release_instance(); }
    EngineConfig(const EngineConfig &) = delete;
    EngineConfig &operator=(const EngineConfig &) = delete;

    std::filesystem::path data_dir() const {
        return Config::snapshot()->server_local_backends.at(0).data_directory_path();
    }
    std::filesystem::path downloads() const { return data_dir() / "downloads"; }
    std::filesystem::path prep() const { return data_dir() / "prep"; }
    std::filesystem::path published() const { return data_dir() / "public"; }

private:
    ScopedEnv env_;
};

// A fixed uuid and key, so that two runs of one job publish identical files; no pauses between stages. The disk-space
// monitor sees a terabyte free, so no job stops because the test machine's disk is nearly full.
inline EngineOptions test_engine_options() {
    EngineOptions options;
    options.stage_pause = std::chrono::milliseconds(0);
    options.free_space = [](const std::filesystem::path &) { return std::uintmax_t{1'000'000'000'000}; };
    options.memory_gb = 0.2f;
    options.new_collection_uuid = [] { return std::string("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"); };
    options.key_generator = [](uint8_t *key, uint8_t *iv) {
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<uint8_t>(3 * i + 1);
        for (int i = 0; i < 16; ++i)
            iv[i] = static_cast<uint8_t>(5 * i + 2);
        return true;
    };
    return options;
}

// What is wrong with the collection published in `dir`, or nothing: its description in clear whose index digests
// match the index files, index records whose digests match the bytes they name, and the uuid file.
inline std::vector<std::string> published_problems(const std::filesystem::path &dir, const std::string &id, bool iq) {
    std::vector<std::string> problems;
    const auto logger = get_logger("Engine");
    const auto collection = load_zlc_file(get_zlc_path(dir.string(), id), logger);
    if (!collection) {
        return {"no readable description " + get_zlc_path(dir.string(), id)};
    }
    const ZLCMetadata &metadata = *collection->metadata;
    if (read_file_bytes(get_uuid_path(dir.string(), id)) != metadata.uuid || metadata.uuid.size() != 36)
        problems.push_back("uuid file does not hold the description's uuid");
    const auto check_bytes = [&](const std::string &path, uint64_t start, uint64_t size, const uint8_t *digest) {
        const std::string data = read_file_bytes(path);
        if (start + size > data.size()) {
            problems.push_back("record beyond the end of " + path);
            return;
        }
        uint8_t actual[DIGEST_SIZE];
        blake3_digest(data.data() + start, size, actual);
        if (std::memcmp(actual, digest, DIGEST_SIZE) != 0)
            problems.push_back("digest mismatch in " + path);
    };
    const std::string zlm = get_zlm_path(dir.string(), id, false);
    if (blake3_file_hex(zlm) != metadata.zlmHash || metadata.zlmHash.empty())
        problems.push_back("zlmHash does not match " + zlm);
    const auto records = loadZLM(zlm, false, logger, 0, "");
    if (!records || records->empty())
        problems.push_back("no tile records");
    else
        for (const auto &record : *records)
            check_bytes(get_zls_path(dir.string(), id, record->file, false), record->startByte, record->sizeBytes,
                        record->digest.data());
    if (iq) {
        const std::string iqm = get_iqm_path(dir.string(), id, false);
        if (blake3_file_hex(iqm) != metadata.iqmHash || metadata.iqmHash.empty())
            problems.push_back("iqmHash does not match " + iqm);
        const auto iq_records = loadIQM(iqm, false, logger, 0, "");
        if (!iq_records || iq_records->empty())
            problems.push_back("no IQ records");
        else
            for (const auto &record : *iq_records)
                check_bytes(get_iqs_path(dir.string(), id, record->file, false), record->startByte, record->sizeBytes,
                            record->digest.data());
    }
    return problems;
}

} // namespace zelvane::test
