// A test whose program files go to a share directory of its own, removed when the test ends.
#pragma once

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelvane::test {

// ZELVANE_SHARE names `share`, a folder inside `dir` that does not exist yet.
class ShareDirFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path share = dir / "share";
    ScopedEnv env{"ZELVANE_SHARE", share.string()};
};

} // namespace zelvane::test
