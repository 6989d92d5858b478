// The cloud account of a test: s3rver, dynalite and the identity/function stub on loopback ports, settings that
// point at them, and clients or a logged-in anonymous login over them. For test programs that link zelvane_cloud.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/cloud_service_stub.h"
#include "support/node_emulator.h"
#include "support/temp_dir.h"
#include "zelvane/common/cloud/anon_aws_authenticator.h"
#include "zelvane/common/cloud/cloud_settings.h"
#include "zelvane/common/cloud/dynamodb_client.h"
#include "zelvane/common/cloud/s3_client.h"
#include "zelvane/common/cloud/static_credentials_provider.h"

namespace zelvane::test {

class CloudTestEnvironment {
public:
    struct Services {
        bool storage;
        bool tables;
    };

    // `source_dir` holds node_modules (tests pass ZELVANE_SOURCE_DIR); both emulators run unless told otherwise.
    explicit CloudTestEnvironment(const std::filesystem::path &source_dir, Services services = {true, true}) {
        settings_.cognito_endpoint = stub_.endpoint();
        settings_.lambda_endpoint = stub_.endpoint();
        settings_.data_bucket = "test-data";
        settings_.tag_bucket = "test-tags";
        settings_.log_bucket = "test-logs";
        settings_.catalogue_bucket = "test-catalogue";
        // The emulators run beside the tests on a machine that may be loaded: a second without an answer is no sign
        // of trouble there, as it would be on the network.
        settings_.connect_timeout_ms = 10000;
        settings_.request_timeout_ms = 30000;
        settings_.max_attempts = 1;
        if (services.storage) {
            s3rver_ = NodeEmulator::start_s3rver(
                source_dir, data_.path(),
                {settings_.data_bucket, settings_.tag_bucket, settings_.log_bucket, settings_.catalogue_bucket});
            settings_.s3_endpoint = s3rver_->endpoint();
        }
        if (services.tables) {
            dynalite_ = NodeEmulator::start_dynalite(source_dir);
            settings_.dynamodb_endpoint = dynalite_->endpoint();
        }
    }

    // For a suite's set-up: the environment, or null with the reason in `error` (tests then fail, not crash).
    static CloudTestEnvironment *start(const std::filesystem::path &source_dir, Services services, std::string &error) {
        try {
            return new CloudTestEnvironment(source_dir, services);
        } catch (const std::exception &e) {
            error = e.what();
            return nullptr;
        }
    }

    const CloudSettings &settings() const { return settings_; }
    CloudServiceStub &stub() { return stub_; }

    // Clients with fixed keys (the emulators check none but s3rver's access key) for the tests' own set-up and
    // checks: a call that fails in a way that may pass (a time-out on a busy machine) is tried again.
    std::shared_ptr<S3Client> s3() const { return std::make_shared<S3Client>(setup_settings(), keys()); }
    std::shared_ptr<DynamoDbClient> dynamodb() const {
        return std::make_shared<DynamoDbClient>(setup_settings(), keys());
    }

    // A table keyed by a text hash key and, when given, a text range key.
    void create_table(const std::string &table, const std::string &hash_key, const std::string &range_key = {}) {
        nlohmann::json body = {{"TableName", table},
                               {"AttributeDefinitions", {{{"AttributeName", hash_key}, {"AttributeType", "S"}}}},
                               {"KeySchema", {{{"AttributeName", hash_key}, {"KeyType", "HASH"}}}},
                               {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}};
        if (!range_key.empty()) {
            body["AttributeDefinitions"].push_back({{"AttributeName", range_key}, {"AttributeType", "S"}});
            body["KeySchema"].push_back({{"AttributeName", range_key}, {"KeyType", "RANGE"}});
        }
        const auto outcome = dynamodb()->call("CreateTable", body.dump());
        if (!outcome.is_success()) {
            throw std::runtime_error("CreateTable " + table + ": " + outcome.get_error().message);
        }
        // Even with no creation delay the table turns ACTIVE a moment after the answer.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto described = dynamodb()->call("DescribeTable", nlohmann::json{{"TableName", table}}.dump());
            if (described.is_success()) {
                const auto answer = nlohmann::json::parse(described.get_result(), nullptr, false);
                if (answer.is_object() && answer.value("/Table/TableStatus"_json_pointer, "") == "ACTIVE") {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw std::runtime_error("table " + table + " did not become active");
    }

    // An anonymous login that reached state 3 against this account; throws when it did not.
    std::shared_ptr<AnonAwsAuthenticator> logged_in(const std::string &name = "Zelvane Public") {
        auto login = std::make_shared<AnonAwsAuthenticator>(name, settings_);
        login->login(AnonAwsCredentials("anonymous"), YAML::Node());
        if (login->wait_for_login(std::chrono::seconds(20)) != LOGGED_IN) {
            throw std::runtime_error("the anonymous test login failed");
        }
        return login;
    }

private:
    CloudSettings setup_settings() const {
        CloudSettings settings = settings_;
        settings.max_attempts = 3;
        return settings;
    }
    std::shared_ptr<CredentialsProvider> keys() const {
        return std::make_shared<StaticCredentialsProvider>(AwsCredentials{"S3RVER", "S3RVER", ""});
    }

    CloudSettings settings_;
    TempDir data_;
    CloudServiceStub stub_;
    std::unique_ptr<NodeEmulator> s3rver_;
    std::unique_ptr<NodeEmulator> dynalite_;
};

// A test suite on one cloud account, started before the suite's first test and stopped after its last (the
// emulators take a while to start). A suite's SetUpTestSuite calls start with the services it needs; when the account
// could not start, every test fails with the reason. `Suite` is the deriving class, so each suite has its own account.
template <class Suite> class CloudSuite : public ::testing::Test {
protected:
    static void start(CloudTestEnvironment::Services services) {
        environment = CloudTestEnvironment::start(ZELVANE_SOURCE_DIR, services, start_error);
    }
    static void TearDownTestSuite() {
        delete environment;
        environment = nullptr;
    }
    void SetUp() override { ASSERT_NE(environment, nullptr) << start_error; }

    static inline CloudTestEnvironment *environment = nullptr;
    static inline std::string start_error = "no cloud account was started for the suite";
};

} // namespace zelvane::test
