// The DOWNLOAD step over files already in the downloads folder: names from links, MD5 sums, stops.
#include "zelvane/server/engine/local_raw_files.h"

#include "zelvane/common/base/hashing.h"

#include "zelvane/common/base/loggers.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace zelvane {
namespace {

// raw_file_name keeps the text after the last slash or backslash, so a web link, a Windows path
// and a bare name all work. An empty link, a trailing slash, "." or ".." would leave a name that
// is the folder or its parent, and these throw invalid_argument.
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
    // md5_file_hex gives the lower-case hex sum of a file's bytes, here the three bytes abc, and
    // an empty string, not an exception, for a file that is absent.
    EXPECT_EQ(md5_file_hex((dir / "a.raw").string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_file_hex((dir / "missing.raw").string()), "");

    // One catalogue entry whose link ends in a.raw, so the fetch looks for a.raw in the temporary
    // folder; each case changes only its sum and size.
    JobParams params(false);
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->download_link = "https://archive.test/a.raw";
    file->md5_sum = "900150983cd24fb0d6963f7d28e17f72";
    params.files.insert(file);
    struct Case {
        const char *name;
        std::string md5;
        uint64_t size; // the catalogue's
        StopReason stop;
        int result;
        std::string message;
    };
    // A matching sum completes. With no sum, the catalogue size decides. Another sum fails with
    // both sums named. Each of the three stop reasons gives its own FETCH code and no message.
    const Case cases[] = {
        {"matching", "900150983cd24fb0d6963f7d28e17f72", 3, StopReason::CONTINUE, FETCH_COMPLETE, ""},
        {"no sum in the catalogue, its size", "", 3, StopReason::CONTINUE, FETCH_COMPLETE, ""},
        {"no sum in the catalogue, another size", "", 4, StopReason::CONTINUE, FETCH_FAILED,
         "The raw file a.raw has 3 bytes, but the catalogue gives 4 bytes."},
        {"another sum", "00000000000000000000000000000000", 3, StopReason::CONTINUE, FETCH_FAILED,
         "The raw file a.raw had an unexpected MD5 sum: 900150983cd24fb0d6963f7d28e17f72 vs "
         "00000000000000000000000000000000."},
        {"stopped by the user", "", 3, StopReason::USER_REQUEST, FETCH_STOPPED, ""},
        {"stopped by the switch", "", 3, StopReason::PREVENT_SWITCH, FETCH_PREVENTED, ""},
        {"stopped by the throttle", "", 3, StopReason::THROTTLE_SWITCH, FETCH_THROTTLED, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        file->md5_sum = c.md5;
        file->size_bytes = c.size;
        // stages and message are declared inside the loop, so each case sees only its own
        // callbacks.
        std::vector<JobStage> stages;
        std::string message;
        test::LogCapture log({"Engine"});
        // The context fields are the parameters, the downloads folder, a stop poll, a stage
        // callback, a message sink, a null pointer and the logger.
        const FetchContext context{params,
                                   dir.path().string(),
                                   [&] { return c.stop; },
                                   [&](JobStage stage) { stages.push_back(stage); },
                                   [&](const std::string &text) { message = text; },
                                   nullptr,
                                   get_logger("Engine")};
        EXPECT_EQ(LocalRawFiles().fetch(context), c.result);
        // Every run reports the DOWNLOAD stage exactly once, including the runs that a stop ends.
        EXPECT_EQ(stages, std::vector<JobStage>{JobStage::DOWNLOAD});
        EXPECT_EQ(message, c.message);
        // The warning for a file without a published sum appears only when that file is accepted
        // on its size; a size mismatch or a stop leaves it out.
        EXPECT_EQ(log.count("warning", "a.raw has no published MD5 sum; accepted on its size of 3 bytes"),
                  c.md5.empty() && c.result == FETCH_COMPLETE ? 1 : 0);
    }
    // LOW_DISK_SPACE gets no result code: fetch throws runtime_error with this text instead.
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

// The check goes on past the first bad file; every wrong sum and every absent file gets its own
// paragraph, joined by blank lines, in the set's order.
TEST(LocalRawFiles, EveryMissingOrDamagedFileIsNamed) {
    test::ensure_engine_loggers();
    test::TempDir dir;
    JobParams params(false);
    const auto add = [&](const std::string &name, const std::string &bytes, const std::string &md5) {
        if (!bytes.empty())
            test::write_file_bytes(dir / name, bytes);
        auto file = std::make_shared<OpenDataArchiveFile>();
        file->download_link = "https://archive.test/" + name;
        file->md5_sum = md5;
        // All entries share the default object, frequency and start, so the index, taken from the
        // set's size at insertion, decides their order: a, b, c, d.
        file->index = params.files.size();
        params.files.insert(file);
    };
    add("a.raw", "abc", "00000000000000000000000000000000");
    // b.raw gets no bytes, so add writes no file, and it must be reported as not in the folder
    // rather than as a wrong sum.
    add("b.raw", "", "900150983cd24fb0d6963f7d28e17f72");
    // c.raw matches its sum and adds nothing to the message.
    add("c.raw", "abc", "900150983cd24fb0d6963f7d28e17f72");
    // d.raw's real sum is computed in the expected text below, not written out.
    add("d.raw", "abd", "00000000000000000000000000000000");
    std::string message;
    const FetchContext context{params,
                               dir.path().string(),
                               [] { return StopReason::CONTINUE; },
                               [](JobStage) {},
                               [&](const std::string &text) { message = text; },
                               nullptr,
                               get_logger("Engine")};
    EXPECT_EQ(LocalRawFiles().fetch(context), FETCH_FAILED);
    EXPECT_EQ(message, "The raw file a.raw had an unexpected MD5 sum: 900150983cd24fb0d6963f7d28e17f72 vs "
                       "00000000000000000000000000000000.\n\n"
                       "The raw file b.raw is not in the downloads folder " +
                           dir.path().string() +
                           ". Working without downloads, every file of the job must be there.\n\n"
                           "The raw file d.raw had an unexpected MD5 sum: " +
                           md5_file_hex((dir / "d.raw").string()) + " vs 00000000000000000000000000000000.");
}

} // namespace
} // namespace zelvane
