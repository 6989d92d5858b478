// Defaults of the job parameters, the IQ default taken from the configuration.
#include "zelvane/server/engine/job_params.h"

#include "support/temp_dir.h"
#include "zelvane/common/base/loggers.h"
#include "zelvane/common/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelvane {
namespace {

// The default JobParams constructor reads the IQ default from the installed Config, so the loggers
// and a Config instance must be in place before any JobParams is built.
TEST(JobParamsTest, DefaultsFollowTheConfiguredIqDefault) {
    engine_logger_names();
    create_loggers();
    test::TempDir share;
    // ZELVANE_SHARE points the configuration at the scratch folder; the final 1 makes setenv
    // overwrite a value that is already set.
    ASSERT_EQ(::setenv("ZELVANE_SHARE", share.path().c_str(), 1), 0);
    Config::create_instance();
    // Both values of the setting are tried, so a default fixed in JobParams itself could not pass.
    for (const bool iq_default : {true, false}) {
        Config::update([&](ConfigStruct &c) { c.server_engine_iq_default = iq_default; });
        const JobParams p;
        EXPECT_EQ(p.enable_iq, iq_default);
        EXPECT_FALSE(p.swap_iq);
        EXPECT_FALSE(p.inv_chan_order);
        EXPECT_FALSE(p.download_only);
        EXPECT_FALSE(p.force_clean);
        // desired_bin_size defaults to 10 and limit_num_ffts to 0.
        EXPECT_EQ(p.desired_bin_size, 10.0f);
        EXPECT_EQ(p.limit_num_ffts, 0u);
        EXPECT_TRUE(p.files.empty());
        EXPECT_TRUE(p.uuid.empty());
        EXPECT_TRUE(p.collection_id.empty());
        EXPECT_EQ(p.metadata, nullptr);
    }
    Config::release_instance();
    ::unsetenv("ZELVANE_SHARE");
    // Once the instance is released, default construction throws runtime_error; the bool
    // constructor used in the next test takes the IQ flag directly and needs no configuration.
    EXPECT_THROW(JobParams(), std::runtime_error) << "no configuration installed";
}

TEST(JobParamsTest, CopiesShareFilesAndDescription) {
    // The bool argument sets enable_iq without reading any configuration.
    JobParams p(false);
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->object = "Voyager";
    p.files.insert(file);
    // files holds shared pointers, so copying the parameters copies the pointers, and both copies
    // reach one OpenDataArchiveFile.
    JobParams copy = p;
    copy.files.begin()->get()->allowed = true;
    EXPECT_TRUE(file->allowed) << "the same record, not a duplicate";
    EXPECT_TRUE(JobParams(true).enable_iq);
}

} // namespace
} // namespace zelvane
