// Makes a small archive for trying the Engine without the cloud: synthetic raw files of one object with tones and
// noise, the catalogue file "oda_files_valid.fb" that lists them at a web address, and a configuration for
// local-only work in a fresh share directory.
//
//   zelvane_demo_archive <share dir> <raw dir> <base url>
#include "support/catalogue_writer.h"
#include "support/guppi_writer.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/config/config_struct.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;
using namespace zelvane;

namespace {

constexpr int FILES = 3;
constexpr int64_t SAMPLES_PER_BLOCK = 32768;
constexpr int64_t BLOCKS_PER_FILE = 16;
constexpr double CHANNEL_MHZ = 0.01; // 10 kHz channels: the default 10 Hz resolution is a 1000-point transform

test::SyntheticGuppiConfig demo_config(int file) {
    test::SyntheticGuppiConfig config;
    config.nchan = 4;
    config.npol = 2;
    config.obsfreq_mhz = 1420.0;
    config.chan_bw_mhz = CHANNEL_MHZ;
    config.samples_per_block = SAMPLES_PER_BLOCK;
    config.noise_rms = 4.0;
    config.seed = 7 + static_cast<uint64_t>(file);
    // A steady narrowband tone in channel 1, and one that moves channel by channel from file to file.
    test::GuppiTone steady;
    steady.channel = 1;
    steady.offset_hz = 1250.0;
    steady.amplitude = 20.0;
    test::GuppiTone moving;
    moving.channel = file % 4;
    moving.offset_hz = -2000.0 + 1000.0 * file;
    moving.amplitude = 30.0;
    config.tones = {steady, moving};
    return config;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " <share dir> <raw dir> <base url>\n";
        return 2;
    }
    const fs::path share = fs::absolute(argv[1]);
    const fs::path raw = fs::absolute(argv[2]);
    const std::string base_url = argv[3];
    try {
        fs::create_directories(share);
        fs::create_directories(raw);
        std::vector<std::shared_ptr<OpenDataArchiveFile>> entries;
        const int64_t span = SAMPLES_PER_BLOCK * BLOCKS_PER_FILE;
        for (int i = 0; i < FILES; ++i) {
            const test::SyntheticGuppiWriter writer(demo_config(i));
            const std::string name = "demo_guppi_" + std::to_string(59000 + i) + ".0000.raw";
            const int64_t first = i * span;
            writer.write_file(raw / name, writer.contiguous_blocks(first, BLOCKS_PER_FILE));
            auto entry = std::make_shared<OpenDataArchiveFile>();
            entry->index = static_cast<uint64_t>(i);
            entry->object = "DEMO-SYNTH";
            entry->telescope = "GBT";
            entry->file_type = "baseband data";
            entry->download_link = base_url + "/" + name;
            entry->md5_sum = md5_file_hex((raw / name).string());
            entry->size_bytes = fs::file_size(raw / name);
            entry->center_frequency = 1420.0;
            entry->bandwidth = 4 * CHANNEL_MHZ;
            entry->tbin = 1.0 / writer.sample_rate_hz();
            entry->start_utc =
                static_cast<double>(writer.unix_start_sec()) + static_cast<double>(first) / writer.sample_rate_hz();
            entry->duration = static_cast<double>(span) / writer.sample_rate_hz();
            entry->utc_time = "demo";
            entry->bounds();
            entries.push_back(entry);
        }
        const auto bytes = test::catalogue_buffer(entries);
        std::ofstream(share / "oda_files_valid.fb", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

        // The defaults of this share directory, set to work with local resources only.
        setenv("ZELVANE_SHARE", share.c_str(), 1);
        ConfigStruct config;
        config.server_zelvane_public_local = "require";
        std::ofstream(share / "zelvane_config.yml") << YAML::Dump(config.to_yaml()) << "\n";
    } catch (const std::exception &e) {
        std::cerr << "zelvane_demo_archive: " << e.what() << "\n";
        return 1;
    }
    std::cout << FILES << " raw files in " << raw.string() << ", catalogue and configuration in " << share.string()
              << "\n";
    return 0;
}
