// Makes a local data directory with one collection for trying the Explorer without the cloud: synthetic raw files
// with tones run through the Engine's tiling stages (spectra and level-0 tiles, merge, pyramid, with IQ tiles), laid
// out in the directory's "public" folder the way a finished job leaves them, and a configuration in a fresh share
// directory whose one local backend is that directory.
//
//   zelvane_demo_collection <share dir> <data dir>
#include "support/engine_collection.h"
#include "support/published_collection.h"
#include "zelvane/common/config/config_struct.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;
using namespace zelvane;

namespace {

constexpr double BIN_HZ = 15625.0; // 1 MHz channels, 64-bin spectra

// Two files: a steady tone in channel 1 throughout, and a second tone that moves from channel 2 to channel 0.
test::EngineCollectionSpec demo_spec() {
    test::EngineCollectionSpec spec;
    spec.file_tones = {{{1, 8 * BIN_HZ, 30.0, -1, 0.0}, {2, -12 * BIN_HZ, 20.0, -1, 0.0}},
                       {{1, 8 * BIN_HZ, 30.0, -1, 0.0}, {0, 5 * BIN_HZ, 25.0, -1, 0.0}}};
    spec.blocks_per_file = 64;
    spec.iq = true;
    spec.raw_stem = "demo_guppi";
    return spec;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <share dir> <data dir>\n";
        return 2;
    }
    const fs::path share = fs::absolute(argv[1]);
    const fs::path data = fs::absolute(argv[2]);
    std::string basename;
    try {
        fs::create_directories(share);
        fs::create_directories(data);
        const test::EngineCollection engine = test::make_engine_collection(data, demo_spec());
        engine.metadata->description = "DEMO-SYNTH";
        const test::PublishedCollection published = test::publish_engine_collection(engine, data / "public");
        basename = published.basename;
        // The work folder of the stages is not part of a finished data directory.
        fs::remove_all(data / "prep");
        fs::create_directories(data / "prep");

        // The defaults of this share directory with the demo data directory as the one local backend. No cloud
        // is asked for the collection's central hash, so the backend does not check data hashes.
        setenv("ZELVANE_SHARE", share.c_str(), 1);
        ConfigStruct config;
        config.server_local_backends = {LocalBackendConfig("demo", data.string(), false)};
        std::ofstream(share / "zelvane_config.yml") << YAML::Dump(config.to_yaml()) << "\n";
    } catch (const std::exception &e) {
        std::cerr << "zelvane_demo_collection: " << e.what() << "\n";
        return 1;
    }
    std::cout << "Collection " << basename << " in " << (data / "public").string() << ", configuration in "
              << share.string() << "\n";
    return 0;
}
