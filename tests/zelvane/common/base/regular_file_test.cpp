// Opening only regular files of a bounded size: pipes, devices, folders, links and oversize files are refused before
// a byte is read, and the open never waits.
#include "zelvane/common/base/regular_file.h"

#include "support/named_pipe.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using Refusal = RegularFile::Refusal;

// Each case opens one path with a size bound and a link policy, then checks the refusal, the error
// text and what read_all leaves in a buffer, so every kind of refusal is seen from the outside the
// same way.
TEST(RegularFileTest, OnlyRegularFilesWithinTheirBoundOpen) {
    test::TempDir dir;
    test::write_file_bytes(dir / "file", "twelve bytes");
    fs::create_directory(dir / "folder");
    test::NamedPipe pipe(dir / "pipe");
    fs::create_symlink(dir / "file", dir / "link");
    // The link leads to a device, which is refused as not regular even with NO_LIMIT, so the
    // refusal does not come from size.
    fs::create_symlink("/dev/zero", dir / "device");
    test::write_file_bytes(dir / "sparse", "");
    // The empty file grows to 6ULL << 30 = 6442450944 bytes, far past its case's bound of 16 << 20
    // = 16777216, without that many bytes being written.
    fs::resize_file(dir / "sparse", 6ULL << 30);
    struct Case {
        const char *name;
        uint64_t max_bytes;
        Links links;
        Refusal refusal;
        const char *error; // after the path
    };
    const Case cases[] = {
        {"file", 12, Links::REFUSE, Refusal::NONE, ""},
        {"file", 11, Links::REFUSE, Refusal::TOO_LARGE,
         " holds 12 bytes, more than the 11 bytes that such a file can hold"},
        {"missing", 100, Links::FOLLOW, Refusal::MISSING, " does not exist"},
        {"missing/below", 100, Links::FOLLOW, Refusal::MISSING, " does not exist"},
        {"folder", 100, Links::FOLLOW, Refusal::NOT_REGULAR, " is a folder, not a regular file"},
        {"pipe", 100, Links::FOLLOW, Refusal::NOT_REGULAR, " is a named pipe, not a regular file"},
        {"link", 100, Links::FOLLOW, Refusal::NONE, ""},
        {"link", 100, Links::REFUSE, Refusal::NOT_REGULAR, " is a symbolic link, not a regular file"},
        {"device", RegularFile::NO_LIMIT, Links::FOLLOW, Refusal::NOT_REGULAR, " is a device, not a regular file"},
        {"sparse", 16 << 20, Links::REFUSE, Refusal::TOO_LARGE,
         " holds 6442450944 bytes, more than the 16777216 bytes that such a file can hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == Links::REFUSE ? " without links" : ""));
        const fs::path path = dir / c.name;
        // Each open is made through pipe.finish, whose result must be present before the file is
        // inspected.
        auto opened = pipe.finish([&] { return RegularFile(path, c.max_bytes, c.links); });
        ASSERT_TRUE(opened);
        const RegularFile &file = *opened;
        EXPECT_EQ(file.refusal(), c.refusal);
        EXPECT_EQ(file.is_open(), c.refusal == Refusal::NONE);
        // On a refusal the error is the full path followed by the case's suffix; on success it is
        // empty.
        EXPECT_EQ(file.error(), c.refusal == Refusal::NONE ? std::string() : path.string() + c.error);
        // Brace initialisation makes one element of value 9, not nine elements: read_all must
        // clear it on a refusal and replace it with exactly the file's twelve bytes on success.
        std::vector<uint8_t> bytes{9};
        EXPECT_EQ(file.read_all(bytes), file.is_open());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), file.is_open() ? "twelve bytes" : "");
    }
}

TEST(RegularFileTest, MovingHandsOverTheOpenFile) {
    test::TempDir dir;
    test::write_file_bytes(dir / "file", "abc");
    RegularFile first(dir / "file");
    RegularFile second(dir / "missing");
    // The refused second takes over first's open file, size and empty refusal.
    second = std::move(first);
    EXPECT_TRUE(second.is_open());
    EXPECT_EQ(second.size(), 3u);
    EXPECT_EQ(second.refusal(), Refusal::NONE);
    const RegularFile third(std::move(second));
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(third.read_all(bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
}

} // namespace
} // namespace zelvane
