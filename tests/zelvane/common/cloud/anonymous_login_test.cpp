/*
 * Runs start_anonymous_login twice, without and then with alpha logging. Each round checks that
 * the login succeeds, that only the alpha round adds a second sink to the AwsBackend logger, and
 * that only the alpha round raises alpha_logging_flag.
 */
#include "zelvane/common/cloud/anonymous_login.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/cloud_test_environment.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/base/program_globals.h"

namespace zelvane {
namespace {

TEST(AnonymousLogin, StartsTheLoginAndAttachesLogUploadOnlyWhenAsked) {
    std::string error;
    std::unique_ptr<test::CloudTestEnvironment> environment(
        test::CloudTestEnvironment::start(ZELVANE_SOURCE_DIR, {false, false}, error));
    ASSERT_NE(environment, nullptr) << error;
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "alpha logs" : "no alpha logs");
        // The loggers are rebuilt and the global flag is lowered in each round, so each round's
        // counts come only from its own call.
        clear_loggers();
        add_explorer_logger_names();
        create_loggers();
        alpha_logging_flag = false;
        auto login = start_anonymous_login("Zelvane Public", alpha, environment->settings());
        EXPECT_EQ(login->get_name(), "Zelvane Public");
        EXPECT_EQ(login->wait_for_login(std::chrono::seconds(20)), LOGGED_IN);
        EXPECT_EQ(login->get_username(), "anonymous");
        EXPECT_EQ(get_logger("AwsBackend")->sinks().size(), alpha ? 2u : 1u);
        EXPECT_EQ(alpha_logging_flag.load(), alpha);
    }
    clear_loggers();
}

} // namespace
} // namespace zelvane
