// The fonts built into the programs and their writing into the share directory.
#include "zelvane/common/config/embedded_fonts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Copies the embedded span into a std::string so it can be compared with file contents and sliced
// with substr; the length is passed explicitly, so the zero bytes at the start of a TrueType file
// are kept.
std::string bytes_of(EmbeddedFont font) {
    const auto bytes = embedded_font_bytes(font);
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// Font Awesome files are read from the source tree's node packages and the Cousine files from a
// system path, so both must be present for the test to run.
const fs::path FONT_AWESOME = fs::path(ZELVANE_SOURCE_DIR) / "node_modules/@fortawesome/fontawesome-free/webfonts";
const fs::path CROSCORE = "/usr/share/fonts/truetype/croscore";

// Pairs each embedded font with the file it must match byte for byte and the name write_font_files
// gives it.
struct FontFile {
    EmbeddedFont font;
    fs::path source;
    const char *name; // as written into the share directory by default
};

// The third entry, fa-solid-900.ttf, is also the third failure that
// ReportsEveryFileItCouldNotWrite expects, so this order follows the order of write_font_files'
// reports.
const FontFile FONTS[] = {
    {EmbeddedFont::COUSINE_REGULAR, CROSCORE / "Cousine-Regular.ttf", "Cousine-Regular.ttf"},
    {EmbeddedFont::COUSINE_BOLD, CROSCORE / "Cousine-Bold.ttf", "Cousine-Bold.ttf"},
    {EmbeddedFont::FA_SOLID, FONT_AWESOME / "fa-solid-900.ttf", "fa-solid-900.ttf"},
    {EmbeddedFont::FA_BRANDS, FONT_AWESOME / "fa-brands-400.ttf", "fa-brands-400.ttf"},
    {EmbeddedFont::FA_REGULAR, FONT_AWESOME / "fa-regular-400.ttf", "fa-regular-400.ttf"},
};

TEST(EmbeddedFonts, CarryThePackagedFontFiles) {
    for (const FontFile &f : FONTS) {
        const std::string expected = test::read_file_bytes(f.source);
        // Guards against a vacuous pass where an unread source and an empty embedded font would
        // compare equal.
        ASSERT_FALSE(expected.empty()) << f.source;
        EXPECT_EQ(bytes_of(f.font), expected) << f.name;
        // TrueType files begin with the sfnt version 1.0.
        EXPECT_EQ(bytes_of(f.font).substr(0, 4), std::string("\0\1\0\0", 4)) << f.name;
    }
    // The three Font Awesome sizes are pinned, so replacing those files fails here even when the
    // source copies were replaced too.
    EXPECT_EQ(embedded_font_bytes(EmbeddedFont::FA_SOLID).size(), 420332u);
    EXPECT_EQ(embedded_font_bytes(EmbeddedFont::FA_BRANDS).size(), 209128u);
    EXPECT_EQ(embedded_font_bytes(EmbeddedFont::FA_REGULAR).size(), 67860u);
}

TEST(WriteFontFiles, WritesAllFiveUnderTheirNames) {
    test::TempDir share;
    // A damaged copy of our own font is repaired.
    test::write_file_bytes(share / "Cousine-Regular.ttf", "truncated");
    // Passing the default Cousine names sends both Cousine fonts to their usual files; an empty
    // result means no write failed.
    EXPECT_TRUE(write_font_files(share.path(), "Cousine-Regular.ttf", "Cousine-Bold.ttf").empty());
    for (const FontFile &f : FONTS) {
        EXPECT_EQ(test::read_file_bytes(share / f.name), bytes_of(f.font)) << f.name;
    }
    // The write goes through a .tmp sibling, which must be gone afterwards.
    EXPECT_FALSE(fs::exists(share / "Cousine-Regular.ttf.tmp"));
}

TEST(WriteFontFiles, RewritesOnlyFilesThatDiffer) {
    test::TempDir share;
    ASSERT_TRUE(write_font_files(share.path(), "Cousine-Regular.ttf", "Cousine-Bold.ttf").empty());
    // Same size, one byte changed: must be repaired.
    std::string damaged = bytes_of(EmbeddedFont::FA_BRANDS);
    // One byte changed at offset 1000 keeps the size the same, so a check by size alone would miss
    // it.
    damaged[1000] ^= 0x5a;
    test::write_file_bytes(share / "fa-brands-400.ttf", damaged);
    // The inode and modification time of an intact file are taken before the second call;
    // replacing the file by rename would change the inode, and rewriting it in place would change
    // the time.
    const auto untouched_time = fs::last_write_time(share / "fa-solid-900.ttf");
    const auto inode = [](const fs::path &path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_ino;
    };
    const auto untouched_inode = inode(share / "fa-solid-900.ttf");

    ASSERT_TRUE(write_font_files(share.path(), "Cousine-Regular.ttf", "Cousine-Bold.ttf").empty());
    EXPECT_EQ(test::read_file_bytes(share / "fa-brands-400.ttf"), bytes_of(EmbeddedFont::FA_BRANDS));
    EXPECT_EQ(inode(share / "fa-solid-900.ttf"), untouched_inode);
    EXPECT_EQ(fs::last_write_time(share / "fa-solid-900.ttf"), untouched_time);
}

TEST(WriteFontFiles, LeavesAFontOfTheUsersOwnAlone) {
    test::TempDir share;
    test::write_file_bytes(share / "Mine.ttf", "the user's font");
    const fs::path absolute_bold = share / "elsewhere" / "Bold.ttf";
    fs::create_directory(share / "elsewhere");
    // Mine.ttf already exists, so the regular font slot belongs to the user's file; the bold name
    // is an absolute path into a directory that holds no file yet.
    EXPECT_TRUE(write_font_files(share.path(), "Mine.ttf", absolute_bold.string()).empty());
    EXPECT_EQ(test::read_file_bytes(share / "Mine.ttf"), "the user's font");
    // Where no such file exists yet, the embedded font is written under that name (absolute names included).
    EXPECT_EQ(test::read_file_bytes(absolute_bold), bytes_of(EmbeddedFont::COUSINE_BOLD));
    // With a custom regular name, nothing is written under the default Cousine-Regular.ttf.
    EXPECT_FALSE(fs::exists(share / "Cousine-Regular.ttf"));
}

TEST(WriteFontFiles, ReportsEveryFileItCouldNotWrite) {
    test::TempDir dir;
    // The target directory does not exist, so each of the five writes fails and gets its own
    // message.
    const std::vector<std::string> failures =
        write_font_files(dir / "missing", "Cousine-Regular.ttf", "Cousine-Bold.ttf");
    ASSERT_EQ(failures.size(), 5u);
    EXPECT_NE(failures[2].find("fa-solid-900.ttf"), std::string::npos) << failures[2];
}

} // namespace
} // namespace zelvane
