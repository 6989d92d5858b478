// The Explorer's teardown under Xvfb with a cloud store that never answers or trickles bytes: the public backend's
// listing and a hash-checking local backend's central-hash lookup wait on it, and the application still ends within
// seconds, its requests aborted rather than waited for.
#include "zelvane/client/app/client.h"

#include "support/cloud_service_stub.h"
#include "support/published_collection.h"
#include "support/scoped_env.h"
#include "support/share_dir_fixture.h"
#include "support/stub_http_server.h"
#include "support/xvfb_display.h"
#include "zelvane/client/backends/aws_backend_client.h"
#include "zelvane/client/backends/zel_backend.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/config/config.h"
#include "zelvane/common/config/eula.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zelvane {
namespace {

// Generous for a loaded machine; the store's own time-outs lie far beyond it.
constexpr auto CLOSE_LIMIT = 10s;

class ClientClosing : public test::ShareDirFixture {
protected:
    void SetUp() override {
        test::shared_xvfb();
        // The loggers as the Explorer makes them, whatever an earlier test of this process left.
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
    }
    void TearDown() override {
        client.reset();
        release_public_backend();
        zel_backend().start_public_backend = false;
        Config::release_instance();
        store.reset();
        clear_loggers();
    }

    // Starts the Explorer with a local backend that checks hashes, over a cloud store that answers every request with
    // `answer`, and logs the public backend in. Returns once both the public backend's listing and the local
    // backend's central-hash lookup wait on the store.
    void start_waiting_on(const test::StubResponse &answer) {
        store = std::make_unique<test::StubHttpServer>([answer](const test::StubRequest &) { return answer; });
        CloudSettings cloud;
        cloud.cognito_endpoint = identity.endpoint();
        cloud.dynamodb_endpoint = store->endpoint();
        cloud.s3_endpoint = store->endpoint();
        cloud.connect_timeout_ms = 10000;
        cloud.request_timeout_ms = 120000;
        cloud.max_attempts = 1;

        const fs::path data = dir / "data";
        test::publish_copy(test::published_collection(false), data);
        fs::create_directories(share);
        {
            ConfigStruct defaults;
            defaults.server_local_backends = {LocalBackendConfig("demo", data.string(), true)};
            std::ofstream(share / CONFIG_FILE_NAME) << YAML::Dump(defaults.to_yaml()) << "\n";
        }
        Config::create_instance();
        Eula(Config::config_struct()->share_path).set_explorer_accepted(true);
        client = std::make_unique<Client>(cloud);

        // As the add-backend wizard does once the user logged in.
        auto login = std::make_shared<AnonAwsAuthenticator>("Zelvane Public", cloud);
        login->login(AnonAwsCredentials("anonymous"), YAML::Node());
        ASSERT_EQ(login->wait_for_login(20s), LOGGED_IN);
        client->add_backend(std::make_shared<AwsBackendClient>(login));

        // The scan of the collection table and the central hash of the local collection.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (store->request_count() < 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << store->request_count() << " requests";
            std::this_thread::sleep_for(5ms);
        }
    }

    // Ends the application as main does after its window closed (the Client, then the public backend), on this
    // thread as the window wants it; the time it took, or none when it still waited after the limit (a watchdog then
    // stops the store, so that the teardown and the test end).
    std::optional<std::chrono::steady_clock::duration> close() {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        bool too_slow = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, CLOSE_LIMIT + 1s, [&] { return done; })) {
                too_slow = true;
                store.reset();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        release_public_backend();
        const auto took = std::chrono::steady_clock::now() - start;
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        return too_slow ? std::nullopt : std::optional(took);
    }

    // No sound card is needed for the test tones.
    test::ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};
    test::CloudServiceStub identity;
    std::unique_ptr<test::StubHttpServer> store;
    std::unique_ptr<Client> client;
};

TEST_F(ClientClosing, ASilentStoreDoesNotHoldTheTeardown) {
    start_waiting_on(test::StubResponse{.hang = true});
    const auto took = close();
    ASSERT_TRUE(took.has_value()) << "the teardown waited for the store";
    EXPECT_LT(*took, CLOSE_LIMIT);
}

TEST_F(ClientClosing, ATricklingStoreDoesNotHoldTheTeardown) {
    test::StubResponse trickle;
    // No length given: the answer goes on until the connection closes.
    trickle.close_delimited = true;
    trickle.stall_after = 0;
    trickle.trickle_every = 100ms;
    start_waiting_on(trickle);
    const auto took = close();
    ASSERT_TRUE(took.has_value()) << "the teardown waited for the store";
    EXPECT_LT(*took, CLOSE_LIMIT);
}

} // namespace
} // namespace zelvane
