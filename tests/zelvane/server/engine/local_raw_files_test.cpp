// The DOWNLOAD step over files already in the downloads folder: names from links, MD5 sums, stops.
#include "zelvane/server/engine/local_raw_files.h"

#include "zelvane/common/hashing.h"

#include "zelvane/common/loggers.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

TEST(LocalRawFiles, NamesComeFromTheLinksLastPartAndNeverLeaveTheFolder) {
    EXPECT_EQ(raw_file_name("https://archive.test/a/b/blc_guppi.0000.raw"), "blc_guppi.0000.raw");
    EXPECT_EQ(raw_file_name("C:\\data\\x.raw"), "x.raw");
    EXPECT_EQ(raw_file_name("plain.raw"), "plain.raw");
    for (const char *bad : {"", "https://archive.test/a/", "https://archive.test/..", "a/."})
        EXPECT_THROW(raw_file_name(bad), std::invalid_argument) << bad;
}

TEST(LocalRawFiles, FilesAreCheckedAgainstTheCatalogueAndAStopEndsTheCheck) {
    test::ensure_engine_loggers();
    test::TempDir dir;
    test::write_file_bytes(dir / "a.raw", "abc");
    EXPECT_EQ(md5_file_hex((dir / "a.raw").string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_file_hex((dir / "missing.raw").string()), "");

    JobParams params(false);
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->download_link = "https://archive.test/a.raw";
    file->md5_sum = "900150983cd24fb0d6963f7d28e17f72";
    params.files.insert(file);
    struct Case {
        const char *name;
        std::string md5;
        StopReason stop;
        int result;
    };
    const Case cases[] = {
        {"matching", "900150983cd24fb0d6963f7d28e17f72", StopReason::CONTINUE, FETCH_COMPLETE},
        {"no sum in the catalogue", "", StopReason::CONTINUE, FETCH_COMPLETE},
        {"another sum", "00000000000000000000000000000000", StopReason::CONTINUE, FETCH_FAILED},
        {"stopped by the user", "", StopReason::USER_REQUEST, FETCH_STOPPED},
        {"stopped by the switch", "", StopReason::PREVENT_SWITCH, FETCH_PREVENTED},
        {"stopped by the throttle", "", StopReason::THROTTLE_SWITCH, FETCH_THROTTLED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        file->md5_sum = c.md5;
        std::vector<JobStage> stages;
        std::string message;
        const FetchContext context{params,
                                   dir.path().string(),
                                   [&] { return c.stop; },
                                   [&](JobStage stage) { stages.push_back(stage); },
                                   [&](const std::string &text) { message = text; },
                                   nullptr,
                                   get_logger("Engine")};
        EXPECT_EQ(LocalRawFiles().fetch(context), c.result);
        EXPECT_EQ(stages, std::vector<JobStage>{JobStage::DOWNLOAD});
        EXPECT_EQ(message.empty(), c.result != FETCH_FAILED);
    }
    const FetchContext low_disk{params,
                                dir.path().string(),
                                [] { return StopReason::LOW_DISK_SPACE; },
                                [](JobStage) {},
                                [](const std::string &) {},
                                nullptr,
                                get_logger("Engine")};
    try {
        LocalRawFiles().fetch(low_disk);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "low disk space during download");
    }
}

} // namespace
} // namespace zelvane
