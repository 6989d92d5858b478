// Shared helpers of the backend tests: a local backend over a copy of a real collection, a stand-in for the public
// backend's central hashes, waits on the workers' states and small tags.
#pragma once

#include "zelvane/client/backends/local_authenticator.h"
#include "zelvane/client/backends/local_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/collection/tag.h"

#include "support/log_capture.h"
#include "support/published_collection.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zelvane::test {

// Both programs' loggers, once per process.
inline void ensure_backend_loggers() {
    const auto names = logger_names();
    if (std::find(names.begin(), names.end(), "Local") == names.end())
        add_explorer_logger_names();
    ensure_engine_loggers();
}

// The central hashes the public backend would give, by collect id; counts the requests.
class StubCentralHashes : public CentralHashSource {
public:
    std::string get_plain_zlc_hash(const std::string &uuid, const std::string &collect_id) override {
        std::lock_guard lock(mutex);
        ++requests;
        last_uuid = uuid;
        auto found = hashes.find(collect_id);
        return found == hashes.end() ? std::string() : found->second;
    }
    void set(const std::string &collect_id, const std::string &hash) {
        std::lock_guard lock(mutex);
        hashes[collect_id] = hash;
    }

    std::mutex mutex;
    std::map<std::string, std::string> hashes;
    int requests = 0;
    std::string last_uuid;
};

// Installs a public backend for the test's life.
class ScopedCentralHashes {
public:
    ScopedCentralHashes() : stub(std::make_shared<StubCentralHashes>()) {
        std::lock_guard lock(zel_backend().mutex);
        zel_backend().hashes = stub;
    }
    ~ScopedCentralHashes() {
        std::lock_guard lock(zel_backend().mutex);
        zel_backend().hashes.reset();
    }
    std::shared_ptr<StubCentralHashes> stub;
};

// Waits (up to 20 s) until the state is no longer RUNNING; returns it.
template <typename Read> int wait_until_settled(Read read) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int state = read();
    while (state == RUNNING && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = read();
    }
    return state;
}

inline int wait_for_query(BaseBackendClient &backend) {
    return wait_until_settled([&] { return backend.get_query_state(); });
}
inline int wait_for_load(BaseBackendClient &backend) {
    return wait_until_settled([&] { return backend.get_load_state(); });
}

// Loads the collection and takes its request back off the queue; empty when none was queued.
inline std::shared_ptr<CollectionROI> load_and_take(BaseBackendClient &backend, const std::string &id,
                                                    int expected_state) {
    auto request = std::make_shared<CollectionROI>(id, zelvane_plugins::PortalBounds());
    EXPECT_TRUE(backend.load_collection(request));
    EXPECT_EQ(wait_for_load(backend), expected_state);
    backend.join_load_worker();
    std::shared_ptr<CollectionROI> queued;
    EXPECT_TRUE(backend.peek_loaded_collection(queued));
    backend.pop_loaded_collection();
    return queued;
}

inline std::shared_ptr<LocalBackendClient> make_local_backend(const std::filesystem::path &data_directory,
                                                              bool check_data_hash, const std::string &name = "disk") {
    ensure_backend_loggers();
    LocalBackendConfig entry;
    entry.name = name;
    entry.data_directory = data_directory.string();
    entry.check_data_hash = check_data_hash;
    return std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>(name), entry);
}

// A local backend with hash checks over `data_directory` that has listed its collections and loaded the indexes of
// `basename`; null (the test failed) when either does not end done.
inline std::shared_ptr<LocalBackendClient> loaded_local_backend(const std::filesystem::path &data_directory,
                                                                const std::string &basename) {
    auto backend = make_local_backend(data_directory, true);
    backend->query_zlcs();
    if (wait_for_query(*backend) != DONE) {
        ADD_FAILURE() << "the listing of " << data_directory << " did not end done";
        return nullptr;
    }
    const bool queued =
        backend->load_collection(std::make_shared<CollectionROI>(basename, zelvane_plugins::PortalBounds()));
    if (!queued || wait_for_load(*backend) != DONE) {
        ADD_FAILURE() << "the indexes of " << basename << " did not load";
        return nullptr;
    }
    backend->join_load_worker();
    return backend;
}

// A tag with small images, as the tag-accepting worker makes it.
inline std::shared_ptr<Tag> make_tag(const std::string &uuid, const std::string &collect_id) {
    zelvane_plugins::PortalBounds bounds;
    auto tag = std::make_shared<Tag>(uuid, "disk", collect_id, bounds, 1, 0, "anonymous", "a tone", now_ms());
    tag->spectrum_image = cv::Mat(4, 4, CV_32FC1, cv::Scalar(-20.0f));
    tag->mask_image = cv::Mat(4, 4, CV_8UC1, cv::Scalar(255));
    tag->candidate_image = cv::Mat(4, 4, CV_8UC1, cv::Scalar(7));
    tag->thumbnail_image = cv::Mat(8, 8, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    return tag;
}

} // namespace zelvane::test
