// The cloud account of the download tests: storage emulator and function stub, the Engine's loggers, a logged-in
// anonymous login, and a logger whose messages the test reads.
#pragma once

#include "support/cloud_test_environment.h"
#include "support/message_sink.h"
#include "zelvane/common/base/loggers.h"

#include <spdlog/spdlog.h>

namespace zelvane::test {

template <class Suite> class DownloadCloudSuite : public CloudSuite<Suite> {
protected:
    static void SetUpTestSuite() { CloudSuite<Suite>::start({true, false}); }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CloudSuite<Suite>::SetUp());
        clear_loggers();
        engine_logger_names();
        create_loggers();
        login = CloudSuite<Suite>::environment->logged_in();
        logger = std::make_shared<spdlog::logger>("Engine", sink);
        logger->set_level(spdlog::level::trace);
    }
    // The stub answers every invocation with success again, as for a suite that never changed it.
    void TearDown() override {
        CloudSuite<Suite>::environment->stub().set_function_handler([](const std::string &, const std::string &) {
            return StubResponse{200, {}, R"({"status":"success"})"};
        });
        login.reset();
        clear_loggers();
    }

    std::shared_ptr<AnonAwsAuthenticator> login;
    std::shared_ptr<MessageSink> sink = std::make_shared<MessageSink>();
    std::shared_ptr<spdlog::logger> logger;
};

} // namespace zelvane::test
