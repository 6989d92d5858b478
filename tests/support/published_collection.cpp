// Published collections made by the Engine's own stages, once per process.
#include "support/published_collection.h"

#include "support/engine_collection.h"
#include "support/temp_dir.h"

#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/zlc_file.h"
#include "zelvane/server/engine/collection_description_writer.h"

#include <mutex>
#include <stdexcept>

namespace zelvane::test {
namespace {

namespace fs = std::filesystem;

constexpr double BIN_HZ = 15625.0; // 1 MHz channels, 64-bin spectra

// Keeps the temporary folder together with the collection whose `source` lies inside it, so the
// files last as long as the record.
struct Made {
    TempDir dir;
    PublishedCollection collection;
};

void make(Made &made, bool iq) {
    EngineCollectionSpec spec;
    // The two tone frequencies are whole multiples of BIN_HZ: +8 bins is 125 kHz, -12 bins is
    // -187.5 kHz.
    spec.file_tones = {{{1, 8 * BIN_HZ, 30.0, -1, 0.0}, {2, -12 * BIN_HZ, 20.0, -1, 0.0}}};
    spec.iq = iq;
    const EngineCollection engine = make_engine_collection(made.dir.path(), spec);
    // `metadata` is changed through a pointer, so the description set here is the one written into
    // the published ".zlc".
    engine.metadata->description = iq ? "synthetic collection with IQ" : "synthetic collection";
    made.collection = publish_engine_collection(engine, made.dir / "public");
}

} // namespace

// There is one record per IQ choice, made under the mutex on its first request; every later call,
// from any thread, gets the same reference.
const PublishedCollection &published_collection(bool iq) {
    static std::mutex mutex;
    static std::unique_ptr<Made> made[2];
    std::lock_guard lock(mutex);
    auto &slot = made[iq ? 1 : 0];
    // `fresh` goes into the slot only after make returns, so if make throws the slot stays empty
    // and the next call tries again.
    if (!slot) {
        auto fresh = std::make_unique<Made>();
        make(*fresh, iq);
        slot = std::move(fresh);
    }
    return slot->collection;
}

PublishedCollection publish_engine_collection(const EngineCollection &engine, const fs::path &published) {
    fs::create_directories(published);
    const auto &collection = engine.metadata;
    // What the finished job moves to "public": the index and data files, then the plain description and the uuid.
    const std::string &basename = collection->basename;
    // Copies only regular files whose name starts with the basename and whose extension is one of
    // the four index and data types.
    for (const auto &entry : fs::directory_iterator(engine.folder)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && name.rfind(basename, 0) == 0 &&
            (ext == ".zlm" || ext == ".zls" || ext == ".iqm" || ext == ".iqs"))
            fs::copy_file(entry.path(), published / name, fs::copy_options::overwrite_existing);
    }
    if (!write_collection_details(published.string(), collection, get_logger("Engine"), false))
        throw std::runtime_error("published_collection: description not written");
    write_file_bytes(get_uuid_path(published.string(), basename), collection->uuid);

    // Reads the ".zlc" back, so `metadata` is what a reader of the file gets rather than the
    // description held in memory.
    auto loaded = load_zlc_file(get_zlc_path(published.string(), basename), get_logger("Engine"));
    if (!loaded)
        throw std::runtime_error("published_collection: description does not load");
    PublishedCollection made;
    made.basename = basename;
    made.uuid = collection->uuid;
    made.iq = collection->enableIQ;
    made.metadata = loaded->metadata;
    // The hash is taken from the file as written to disk.
    made.zlc_hash = blake3_file_hex(get_zlc_path(published.string(), basename));
    made.source = published;
    return made;
}

// Copies every entry of `source`, with no filtering, overwriting files of the same name.
fs::path publish_copy(const PublishedCollection &collection, const fs::path &data_directory) {
    const fs::path published = data_directory / "public";
    fs::create_directories(published);
    for (const auto &entry : fs::directory_iterator(collection.source))
        fs::copy_file(entry.path(), published / entry.path().filename(), fs::copy_options::overwrite_existing);
    return published;
}

} // namespace zelvane::test
