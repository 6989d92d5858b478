// The tile assembler over an HTTP backend whose server stops answering tile reads (silent, or a byte now and then):
// closing the view ends its reads at once instead of waiting for the backend's time-out.
#include "zelvane/client/frontend/view/zls_assembler.h"

#include "zelvane/client/frontend/view/view_fixtures.h"

#include "zelvane/client/backends/backend_fixtures.h"
#include "zelvane/client/backends/file_server_stub.h"
#include "zelvane/client/backends/http_authenticator.h"
#include "zelvane/client/backends/http_backend_client.h"
#include "zelvane/common/config/config_struct.h"

#include "support/published_collection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace zelvane {
namespace {

using namespace std::chrono_literals;
using zelvane_plugins::PortalBounds;

TEST(ZLSAssemblerHttp, ClosingTheViewEndsTileReadsOfAStalledServer) {
    test::ensure_backend_loggers();
    test::ensure_view_loggers();
    test::StubResponse trickle;
    trickle.close_delimited = true;
    trickle.stall_after = 0;
    trickle.trickle_every = 100ms;
    const struct {
        const char *name;
        test::StubResponse tile_answer;
    } cases[] = {{"silent", test::StubResponse{.hang = true}}, {"trickling", trickle}};
    const auto &made = test::published_collection(false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::ScopedEnv share{"ZELVANE_SHARE", (dir.path() / "share").string()};
        test::ScopedCentralHashes hashes;
        hashes.stub->set(made.basename, made.zlc_hash);
        auto server = std::make_unique<test::FileServerStub>(test::publish_copy(made, dir.path()));
        server->set_override([&](const test::StubRequest &request) -> std::optional<test::StubResponse> {
            if (request.path.find(".zls") != std::string::npos)
                return c.tile_answer;
            return std::nullopt;
        });
        // The backend's own time-out lies far beyond the close limit.
        HttpBackendConfig entry(false, "127.0.0.1", server->port(), "", true, 120000);
        auto backend = std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(entry.name), entry);
        backend->query_zlcs();
        ASSERT_EQ(DONE, test::wait_for_query(*backend)) << backend->get_query_error();
        ASSERT_TRUE(backend->load_collection(std::make_shared<CollectionROI>(made.basename, PortalBounds())));
        ASSERT_EQ(DONE, test::wait_for_load(*backend));
        backend->join_load_worker();

        auto assembler = std::make_unique<ZLSAssembler>(backend, made.basename, cv::Size(256, 64), "http",
                                                        std::make_shared<ConfigStruct>());
        const auto &e = made.metadata->bounds;
        assembler->request_portal_bounds(
            PortalBounds(e.time.min, e.time.max, e.freq.min, e.freq.max, e.power.min, e.power.max));
        const auto asked_by = std::chrono::steady_clock::now() + 20s;
        auto tile_asked = [&] {
            for (const auto &request : server->requests())
                if (request.path.find(".zls") != std::string::npos)
                    return true;
            return false;
        };
        while (!tile_asked()) {
            ASSERT_LT(std::chrono::steady_clock::now(), asked_by) << "no tile was asked for";
            std::this_thread::sleep_for(5ms);
        }

        // The view closes with its backend still open: only the view's own stop can end the reads.
        const auto start = std::chrono::steady_clock::now();
        auto closing = std::async(std::launch::async, [&] { assembler.reset(); });
        const bool ended = closing.wait_for(5s) == std::future_status::ready;
        if (!ended)
            server.reset(); // frees the reads, so the close and the test end
        closing.get();
        ASSERT_TRUE(ended) << "closing the view waited for the server";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(backend->stop_is_requested());
    }
}

} // namespace
} // namespace zelvane
