// The registered backends: entered under the digest of their name, and stopped and joined whenever they leave,
// whether replaced, removed or all at the end.
#include "zelvane/client/app/backend_registry.h"

#include "zelvane/client/backends/base_backend_client.h"
#include "zelvane/client/backends/local_authenticator.h"
#include "zelvane/common/base/hashing.h"
#include "zelvane/common/base/loggers.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace zelvane {
namespace {

// A backend that counts its queries and joins and lists nothing.
class CountingBackend : public BaseBackendClient {
public:
    // Both backends named "disk" get the same registry key, md5_hex("disk"), so adding the second
    // one replaces the first in the steps below.
    explicit CountingBackend(const std::string &name)
        : BaseBackendClient(std::make_shared<LocalAuthenticator>(name), 1) {
        logger = get_logger("Local");
        build_label();
    }
    int get_provider() const override { return 1; }
    bool get_check_data_hash() const override { return false; }
    int get_ssl_mode() const override { return SSL_NONE; }
    // Counts the queries the registry makes. Only the add call with true as its second argument is
    // expected to make one, so first ends at 1 and second at 0.
    void query_zlcs() override { ++queries; }
    // Counts joins. The checks below expect the registry to request a stop on a backend whenever
    // it joins it.
    void join_load_worker() override { ++joins; }
    bool save_tag(const std::shared_ptr<Tag> &) override { return false; }

    int queries = 0;
    int joins = 0;

protected:
    void load_collection_worker(std::shared_ptr<CollectionROI>) override {}
};

TEST(BackendRegistry, ABackendThatLeavesIsStoppedAndJoined) {
    // The Explorer's loggers as its other tests make them, so that their order does not matter.
    const auto names = logger_names();
    // The Explorer's logger names are added only when "Client" is missing, so a test run before
    // this one that already made them causes no duplicates.
    if (std::find(names.begin(), names.end(), "Client") == names.end()) {
        add_explorer_logger_names();
    }
    test::ensure_engine_loggers();
    BackendRegistry registry;
    auto first = std::make_shared<CountingBackend>("disk");
    auto second = std::make_shared<CountingBackend>("disk");
    auto other = std::make_shared<CountingBackend>("server");

    // Each row acts on the registry, then gives the backend expected under the "disk" key and the
    // join counts so far. Rows run in order and the counts build up: after the replacement row,
    // first stays at 1 join.
    struct Step {
        const char *what;
        std::function<void()> act;
        std::shared_ptr<CountingBackend> registered_under_disk; // empty: none
        int first_joins;
        int second_joins;
    } steps[] = {
        {"a first backend, queried at once", [&] { EXPECT_EQ(registry.add(first, true), md5_hex("disk")); }, first, 0,
         0},
        {"the same backend again is no replacement", [&] { registry.add(first, false); }, first, 0, 0},
        {"another of the same name replaces and stops it", [&] { registry.add(second, false); }, second, 1, 0},
        {"removing an unknown key changes nothing", [&] { EXPECT_FALSE(registry.remove("nothing")); }, second, 1, 0},
        {"removing stops it", [&] { EXPECT_TRUE(registry.remove(md5_hex("disk"))); }, nullptr, 1, 1},
    };
    for (const Step &step : steps) {
        step.act();
        // The checks read a copy of the map, not the live registry.
        const BackendMap copy = registry.snapshot();
        const auto found = copy.find(md5_hex("disk"));
        // A missing key becomes nullptr, which matches the empty expectation in the last row.
        EXPECT_EQ(found == copy.end() ? nullptr : found->second, step.registered_under_disk) << step.what;
        EXPECT_EQ(registry.contains(md5_hex("disk")), step.registered_under_disk != nullptr) << step.what;
        EXPECT_EQ(first->joins, step.first_joins) << step.what;
        EXPECT_EQ(second->joins, step.second_joins) << step.what;
        // A stop is requested exactly when the backend has been joined at least once.
        EXPECT_EQ(first->stop_is_requested(), step.first_joins > 0) << step.what;
        EXPECT_EQ(second->stop_is_requested(), step.second_joins > 0) << step.what;
    }
    EXPECT_EQ(first->queries, 1) << "only the registration that asked for it queries";
    EXPECT_EQ(second->queries, 0);

    // Second was already joined once when it was removed. remove_all joins it again, bringing it
    // to 2, and other to 1.
    registry.add(second, false);
    registry.add(other, false);
    EXPECT_FALSE(registry.empty());
    // The capture is attached before remove_all, so both "deleted backend" lines are counted, one
    // for each of the two backends.
    test::LogCapture log({"Client"});
    registry.remove_all(*get_logger("Client"));
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(second->joins, 2);
    EXPECT_EQ(other->joins, 1);
    EXPECT_TRUE(other->stop_is_requested());
    EXPECT_EQ(log.count("debug", "deleted backend"), 2);
}

} // namespace
} // namespace zelvane
