// The real GUPPI recordings that some tests read are kept outside the repository (ZELVANE_SHARED_DATA_DIR, a CMake
// setting). Where they are absent, a test that needs them is skipped with a message that names the folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zelvane::test {

// True when every sample recording is in `dir`.
inline bool sample_files_present(const std::string &dir) {
    for (const char *name : {"baseband_sample_puppi.raw", "baseband_sample_blc.raw", "baseband_sample_vegas.raw"}) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(std::filesystem::path(dir) / name, error))
            return false;
    }
    return true;
}

} // namespace zelvane::test

// In a test body or SetUp: skips the test when the sample recordings are absent.
#define SKIP_WITHOUT_SAMPLE_FILES()                                                                                    \
    if (!::zelvane::test::sample_files_present(ZELVANE_SHARED_DATA_DIR))                                               \
    GTEST_SKIP() << "The sample recordings are not in " << ZELVANE_SHARED_DATA_DIR                                     \
                 << "; point the CMake setting ZELVANE_SHARED_DATA_DIR at them to run this test"
