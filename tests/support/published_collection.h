// Real collections for the Explorer's tests: synthetic raw files run through the Engine's stages one to three and
// laid out in a data directory's "public" folder the way a finished job leaves them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zelvane {
struct ZLCMetadata;
}

namespace zelvane::test {

struct EngineCollection;

struct PublishedCollection {
    std::string basename;
    std::string uuid;
    bool iq = false;
    std::shared_ptr<const ZLCMetadata> metadata; // the description as written into the ".zlc" file
    std::string zlc_hash;                        // blake3 hex of the plain ".zlc" file: the collection's central hash
    std::filesystem::path source;                // the folder holding the made files (read-only for tests)
};

// Made on first use in this process (a few hundred milliseconds) and kept for the process's life. The collection has
// 8 x 8 level-0 tiles of 32 x 32 pixels over four 1 MHz channels with two tones, a zoom pyramid above them and, with
// `iq`, IQ tiles.
const PublishedCollection &published_collection(bool iq);

// Lays out a collection made by make_engine_collection in `published` (made when missing) as a finished job leaves
// it: index and data files, the plain ".zlc" and the ".uuid". Throws std::runtime_error when the description cannot
// be written or read back.
PublishedCollection publish_engine_collection(const EngineCollection &engine, const std::filesystem::path &published);

// Copies the collection's files into `data_directory`/public (made when missing): the ".zlc", ".uuid", index and data
// files. Returns the public folder.
std::filesystem::path publish_copy(const PublishedCollection &collection, const std::filesystem::path &data_directory);

} // namespace zelvane::test
