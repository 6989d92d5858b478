// A job started from the next collection: raw files chosen from the catalogue become a published collection.
#include "zelvane/server/app/catalogue/zel_central.h"

#include "zelvane/server/engine/job/collection_preparation.h"
#include "zelvane/server/engine/job/engine_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvane {
namespace {

using namespace std::chrono_literals;

TEST(ZelCentralJobTest, TheNextCollectionBecomesAPublishedCollection) {
    test::TempDir dir;
    test::EngineConfig config(dir / "share");
    test::LogCapture log({"ZelCentral", "Engine"});
    // Two recordings in one band, back to back, and one in another band; all already downloaded.
    auto files = std::make_shared<ODAFileSet>(test::write_job_files(config.downloads(), test::standard_job_files()));
    for (const auto &f : *files) {
        f->bandwidth = 4.0; // four 1 MHz channels
        f->duration = 0.04;
        f->bounds();
    }
    ZelCentral central(nullptr, test::test_engine_options());
    central.job_params() = test::job_params(false);
    EXPECT_FALSE(central.start_job()) << "nothing chosen yet";

    central.populate_oda_objects(files);
    const auto object = central.objects()->at(0);
    central.select_object(object);
    auto first = *object->files->begin();
    auto second = *std::next(object->files->begin());
    ASSERT_EQ(central.add_to_next_collection(first), nullptr);
    ASSERT_TRUE(second->allowed) << "the next recording in the band";
    ASSERT_EQ(central.add_to_next_collection(second), nullptr);

    ASSERT_TRUE(central.start_job());
    ASSERT_TRUE(central.engine().wait_until_idle(60s));
    EXPECT_EQ(central.engine().state(), JobState::COMPLETED) << central.engine().status().error_text() << log.text();
    JobParams params = test::job_params(false);
    params.files = central.next_collection().files();
    const std::string id = job_collection_id(params);
    EXPECT_THAT(test::published_problems(config.published(), id, false), ::testing::IsEmpty());

    // The same files in the next grouping are marked as lying in the downloads folder.
    central.populate_oda_objects(
        std::make_shared<ODAFileSet>(test::job_file_entries(config.downloads(), test::standard_job_files())));
    const auto objects = central.objects();
    for (const auto &f : *objects->at(0)->files) {
        EXPECT_TRUE(f->downloaded) << f->download_link;
    }
}

} // namespace
} // namespace zelvane
