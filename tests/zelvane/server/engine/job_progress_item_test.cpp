// The cloud form of a job's progress: the item's attributes and the job parameters' map.
#include "zelvane/server/engine/job_progress_item.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

// job_progress_item turns the parameters and the job's figures into the nested attribute map that
// is written to the cloud table.
TEST(JobProgressItem, DefaultParametersAndTwoFilesInTheSetsOrder) {
    JobParams params(false);
    params.uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    params.collection_id = "0123456789abcdef0123456789abcdef";
    // The 1510 file is inserted first, but the set orders entries by object and then frequency, so
    // the 1500 file comes first in the list.
    for (const double centre : {1510.0, 1500.0}) {
        auto file = std::make_shared<OpenDataArchiveFile>();
        file->object = "OBJ";
        file->center_frequency = centre;
        file->download_link = "https://archive.test/raw/f" + std::to_string(static_cast<int>(centre)) + ".raw";
        // The sums differ by file, 'b' for 1510 and 'a' for 1500, so finding 'b' at files[1]
        // confirms that the 1510 file is second.
        file->md5_sum = std::string(32, centre > 1505 ? 'b' : 'a');
        params.files.insert(file);
    }
    // The arguments are the parameters, the state, the stage, an empty error text, the start time
    // and the duration.
    const AttributeMap item = job_progress_item(params, JobState::RUNNING, JobStage::DOWNLOAD, "", 1700000000, 42);
    EXPECT_EQ(item.at("uuid").as_string(), params.uuid);
    EXPECT_EQ(item.at("state").as_string(), "RUNNING");
    EXPECT_EQ(item.at("stage").as_string(), "DOWNLOAD");
    EXPECT_EQ(item.at("error_msg").as_string(), "");
    // Numbers are stored as text, so as_number returns the decimal string and not a value.
    EXPECT_EQ(item.at("start_time").as_number(), "1700000000");
    EXPECT_EQ(item.at("duration").as_number(), "42");
    const AttributeMap &map = item.at("job_params").as_map();
    // desired_bin_size is written with six decimals, so the default of 10 becomes "10.000000".
    EXPECT_EQ(map.at("desired_bin_size").as_number(), "10.000000");
    EXPECT_EQ(map.at("limit_num_ffts").as_number(), "0");
    EXPECT_FALSE(map.at("force_clean").as_bool());
    EXPECT_FALSE(map.at("swap_iq").as_bool());
    EXPECT_EQ(map.at("uuid").as_string(), params.uuid);
    // An empty collection_id and a null metadata pointer are left out of the map entirely, not
    // stored as empty values.
    EXPECT_EQ(map.count("collection_id"), 0u);
    EXPECT_EQ(map.count("metadata"), 0u);
    const AttributeList &files = map.at("files").as_list();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].as_map().at("download_link").as_string(), "https://archive.test/raw/f1500.raw");
    EXPECT_EQ(files[1].as_map().at("md5_sum").as_string(), std::string(32, 'b'));
}

} // namespace
} // namespace zelvane
