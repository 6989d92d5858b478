// A backend over a collection folder written by the Engine's stages, with tiles that can be made missing,
// unreadable or replaced, and a count of the tile reads.
#pragma once

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/common/base_authenticator.h"
#include "zelvane/common/collection_file_names.h"
#include "zelvane/common/hashing.h"
#include "zelvane/common/loggers.h"
#include "zelvane/common/tile_index_loaders.h"

#include "support/engine_collection.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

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
        std::ifstream in(get_zls_path(folder, basename, record.file, false), std::ios::binary);
        std::vector<uint8_t> bytes(record.sizeBytes);
        in.seekg(static_cast<std::streamoff>(record.startByte));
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
    void get_zls(const std::string &collect_id, const std::shared_ptr<ZelMetadatum> &record,
                 std::vector<uint8_t> &out) override {
        ++reads;
        out.clear();
        if (collect_id != basename) {
            return;
        }
        std::vector<uint8_t> bytes;
        {
            std::lock_guard lock(mutex);
            if (unreadable.count({record->ti, record->fi, record->tz, record->fz}) != 0) {
                return;
            }
            auto found = replaced.find({record->ti, record->fi, record->tz, record->fz});
            if (found != replaced.end()) {
                bytes = found->second;
            }
        }
        if (bytes.empty()) {
            bytes = stored(*record);
        }
        if (check_hash) {
            uint8_t digest[DIGEST_SIZE];
            blake3_digest(bytes.data(), bytes.size(), digest);
            if (digest_differs(digest, record->digest.data()) != 0) {
                logger->error("get_zls: digest mismatch for {}", record->key_text());
                return;
            }
        }
        out = std::move(bytes);
    }
    void get_iq(const std::string &, const std::shared_ptr<IQMetadatum> &, std::vector<uint8_t> &out) override {
        out.clear();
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
};

} // namespace zelvane::test
