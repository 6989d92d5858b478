// A backend over a collection folder written by the Engine's stages, with tiles that can be made missing,
// unreadable or replaced, and a count of the tile reads.
#pragma once

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/common/base/base_authenticator.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/collection_file_names.h"
#include "zelvane/common/collection/tile_index_loaders.h"

#include "support/engine_collection.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

namespace zelvane::test {

class AlwaysLoggedIn : public BaseAuthenticator {
public:
    AlwaysLoggedIn() : BaseAuthenticator("folder") {}
    void login(const BaseCredentials &, const YAML::Node &) override {}
    void logout() override {}
    std::int32_t get_login_state() const override { return LOGGED_IN; }
};

using TileKey = std::tuple<int64_t, int64_t, int64_t, int64_t>; // ti, fi, tz, fz

class FolderBackend : public BaseBackendClient {
public:
    explicit FolderBackend(bool check_hash = true)
        : BaseBackendClient(std::make_shared<AlwaysLoggedIn>(), 1), check_hash(check_hash) {
        logger = get_logger("ZLSAssembler");
    }

    // Enters the collection as loaded, its index without the tiles in `dropped`; `metadata` replaces the
    // collection's description when given (a damaged copy, say).
    void load(const EngineCollection &made, const std::vector<TileKey> &dropped = {},
              std::shared_ptr<ZLCMetadata> metadata = {}) {
        folder = made.folder;
        basename = made.metadata->basename;
        auto described = metadata ? metadata : made.metadata;
        auto index = loadZLM(get_zlm_path(folder, made.metadata->basename, false), false, logger, -1, "");
        {
            std::lock_guard lock(mutex);
            for (const auto &record : *index) {
                keys[{record->file, record->startByte}] = {record->ti, record->fi, record->tz, record->fz};
            }
        }
        for (const auto &[ti, fi, tz, fz] : dropped) {
            index->erase(std::make_shared<ZelMetadatum>(ti, fi, tz, fz));
        }
        store_loaded(described->basename, std::make_shared<ZelCollection>(described), index, nullptr,
                     std::make_shared<CollectionROI>(described->basename, described->bounds));
    }

    // The bytes the backend hands out for this tile from now on, before any digest check.
    void replace(const TileKey &key, std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex);
        replaced[key] = std::move(bytes);
    }
    // A tile whose bytes cannot be had (a failed read).
    void make_unreadable(const TileKey &key) {
        std::lock_guard lock(mutex);
        unreadable.insert(key);
    }

    // The stored bytes of a tile.
    std::vector<uint8_t> stored(const ZelMetadatum &record) const {
        return stored_at(record.file, record.startByte, record.sizeBytes);
    }
    std::vector<uint8_t> stored_at(uint64_t file, uint64_t start, uint64_t size) const {
        std::ifstream in(get_zls_path(folder, basename, file, false), std::ios::binary);
        std::vector<uint8_t> bytes(size);
        in.seekg(static_cast<std::streamoff>(start));
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!in) {
            bytes.clear();
        }
        return bytes;
    }

    int get_provider() const override { return 1; }
    bool get_check_data_hash() const override { return check_hash; }
    int get_ssl_mode() const override { return SSL_NONE; }
    void query_zlcs() override {}
    // The bytes of the tile at `start` of data file `file`, as a real backend reads them; the base class checks
    // them (digest, record, key) before any caller sees them.
    void read_tile(const char *, bool iq, const std::string &collect_id, uint64_t file, uint64_t start, uint64_t size,
                   const std::string &, std::vector<uint8_t> &out) override {
        ++reads;
        out.clear();
        if (iq || collect_id != basename) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            const auto at = keys.find({file, start});
            if (at == keys.end() || unreadable.count(at->second) != 0) {
                return;
            }
            const auto found = replaced.find(at->second);
            if (found != replaced.end()) {
                out = found->second;
                return;
            }
        }
        out = stored_at(file, start, size);
    }
    void join_load_worker() override {}
    bool save_tag(const std::shared_ptr<Tag> &) override { return true; }

    std::atomic<int64_t> reads{0};

protected:
    void start_load_worker(std::shared_ptr<CollectionROI>) override {}
    void load_collection_worker(std::shared_ptr<CollectionROI>) override {}

private:
    bool check_hash;
    std::string folder;
    std::string basename;
    std::mutex mutex;
    std::map<TileKey, std::vector<uint8_t>> replaced;
    std::set<TileKey> unreadable;
    std::map<std::pair<uint64_t, uint64_t>, TileKey> keys; // (file, start byte) of every indexed tile
};

} // namespace zelvane::test
