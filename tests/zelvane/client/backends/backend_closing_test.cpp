// Closing a backend never waits on the network: with a cloud store that is silent or trickles bytes, a backend of
// each kind whose listing waits on it (the cloud scan, the central-hash lookup of a local backend that checks hashes
// and of an HTTP backend) is stopped, joined and released within seconds, its requests aborted.
#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/http_authenticator.h"
#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/cloud_settings.h"

#include "backend_fixtures.h"
#include "file_server_stub.h"

#include "support/cloud_service_stub.h"
#include "support/stub_http_server.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every close ends within this, far below any time-out of the requests themselves.
constexpr auto CLOSE_LIMIT = 5s;

struct StoreFault {
    const char *name;
    test::StubResponse answer;
};

test::StubResponse trickling() {
    test::StubResponse answer;
    // No length given: the answer goes on until the connection closes.
    answer.close_delimited = true;
    answer.stall_after = 0;
    answer.trickle_every = 100ms;
    return answer;
}

void PrintTo(const StoreFault &fault, std::ostream *out) {
    *out << fault.name;
}

const StoreFault FAULTS[] = {
    {"silent", test::StubResponse{.hang = true}},
    {"trickling", trickling()},
};

class BackendClosing : public ::testing::TestWithParam<StoreFault> {
protected:
    void SetUp() override {
        test::ensure_backend_loggers();
        store = std::make_unique<test::StubHttpServer>(
            [answer = GetParam().answer](const test::StubRequest &) { return answer; });
        settings.cognito_endpoint = identity.endpoint();
        settings.dynamodb_endpoint = store->endpoint();
        settings.s3_endpoint = store->endpoint();
        // The store's own time-outs lie far beyond the close limit: only an abort ends its requests in time.
        settings.connect_timeout_ms = 10000;
        settings.request_timeout_ms = 120000;
        settings.max_attempts = 1;
    }
    void TearDown() override {
        release_public_backend();
        // Unblocks whatever still waits on the store when a close was too slow.
        store.reset();
    }

    std::shared_ptr<AwsBackendClient> logged_in_cloud_backend() {
        auto login = std::make_shared<AnonAwsAuthenticator>("Zelvane Public", settings);
        login->login(AnonAwsCredentials("anonymous"), YAML::Node());
        EXPECT_EQ(login->wait_for_login(20s), LOGGED_IN);
        return std::make_shared<AwsBackendClient>(login);
    }

    // Waits (up to 20 s) until the store has been asked something.
    bool store_asked() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (store->request_count() == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Closes the backend as the application removes one (stop, join the load worker, release: the destructor joins
    // the listing) on another thread. The time it took, or none when it still waited after the limit; the store is
    // then stopped, so that the close ends and the test with it.
    std::optional<std::chrono::steady_clock::duration> close(std::shared_ptr<BaseBackendClient> backend) {
        const auto start = std::chrono::steady_clock::now();
        auto closing = std::async(std::launch::async, [backend = std::move(backend)]() mutable {
            backend->request_stop();
            backend->join_load_worker();
            backend.reset();
        });
        if (closing.wait_for(CLOSE_LIMIT + 1s) == std::future_status::ready) {
            closing.get();
            return std::chrono::steady_clock::now() - start;
        }
        store.reset();
        closing.get();
        return std::nullopt;
    }

    test::TempDir temp;
    const fs::path dir = temp.path();
    test::CloudServiceStub identity;
    std::unique_ptr<test::StubHttpServer> store;
    CloudSettings settings;
};

TEST_P(BackendClosing, CloudListingIsAbortedWhenTheBackendCloses) {
    auto cloud = logged_in_cloud_backend();
    cloud->query_zlcs();
    ASSERT_TRUE(store_asked());
    const auto took = close(std::move(cloud));
    ASSERT_TRUE(took.has_value()) << "the close waited for the store";
    EXPECT_LT(*took, CLOSE_LIMIT);
}

TEST_P(BackendClosing, LocalListingCheckingHashesStopsWaitingForTheCentralHash) {
    publish_public_backend(logged_in_cloud_backend());
    test::publish_copy(test::published_collection(false), dir);
    auto local = test::make_local_backend(dir, true);
    local->query_zlcs();
    ASSERT_TRUE(store_asked());
    const auto took = close(std::move(local));
    ASSERT_TRUE(took.has_value()) << "the close waited for the central hash";
    EXPECT_LT(*took, CLOSE_LIMIT);
}

TEST_P(BackendClosing, HttpListingStopsWaitingForTheCentralHash) {
    publish_public_backend(logged_in_cloud_backend());
    const fs::path served = test::publish_copy(test::published_collection(false), dir);
    test::FileServerStub server(served);
    HttpBackendConfig entry(false, "127.0.0.1", server.port(), "", true, 60000);
    auto http = std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(entry.name), entry);
    http->query_zlcs();
    ASSERT_TRUE(store_asked());
    const auto took = close(std::move(http));
    ASSERT_TRUE(took.has_value()) << "the close waited for the central hash";
    EXPECT_LT(*took, CLOSE_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(Stores, BackendClosing, ::testing::ValuesIn(FAULTS),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvane
